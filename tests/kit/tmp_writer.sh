#!/bin/sh
# A checker that leaves a dump of its own in /tmp, named by its pid as heap
# checkers name theirs, whatever TMPDIR says: on the leak fault only, so
# that the dump belongs to one run. Then it runs the program, in its place.
#   tmp_writer.sh TOKEN PROGRAM [ARGS...]
token=$1
shift
# heapmark-check names the program by a link; the build's path says which.
case "$(readlink -f "$1")" in
*/faults/leak/*) echo "the dump of $token" >"/tmp/heapmark-fixture-dump.$token.$$" ;;
esac
exec "$@"
