#!/usr/bin/env bash
# heapmark-check installed without Debian's packaging: `cmake --install
# --component check` into a scratch DESTDIR, exactly the command, the builds,
# their sources and the manual page (a plain install leaves them out); then
# into another prefix chosen only at install time, where the command still
# finds its builds relative to itself and runs them.
#
# kit_install_test.sh CMAKE BUILD_DIR WORK_DIR PREFIX BINDIR MANDIR
set -uo pipefail

if (($# != 6)); then
    echo "usage: $0 CMAKE BUILD_DIR WORK_DIR PREFIX BINDIR MANDIR" >&2
    exit 2
fi
cmake=$1 build=$2 work=$3 prefix=$4 bindir=$5 mandir=$6

# shellcheck source=tests/package/checks.sh
source "$(dirname "$0")/checks.sh"
require_tools python3:python3

rm -rf "$work"
mkdir -p "$work/tmp"
echo "--- DESTDIR=$work/destdir cmake --install $build --component check"
if ! DESTDIR=$work/destdir "$cmake" --install "$build" --component check >/dev/null; then
    echo "FAIL: cmake --install --component check failed"
    exit 1
fi
kit_files "" >"$work/kit_files" || fail "kit/faults.py names no twins or no probes"
expected=$( {
    echo "$bindir/heapmark-check"
    cat "$work/kit_files"
    echo "$mandir/man1/heapmark-check.1"
} | sort)
installed=$(cd "$work/destdir$prefix" && find . ! -type d | sed 's|^\./||' | sort)
[[ $installed == "$expected" ]] ||
    fail "installed files differ (< expected, > installed): $(diff <(echo "$expected") <(echo "$installed") | grep '^[<>]' | paste -sd ' ')"

elsewhere=$work/elsewhere
echo "--- cmake --install $build --component check --prefix $elsewhere"
if "$cmake" --install "$build" --component check --prefix "$elsewhere" >/dev/null; then
    command=$elsewhere/$bindir/heapmark-check
    (cd "$work/tmp" && TMPDIR=$work/tmp "$command" --only leak,double-free -- env >"$work/env.out" 2>"$work/env.err")
    status=$?
    ((status == 3)) || fail "the installed command with env: exit $status, expected 3: $(cat "$work/env.out" "$work/env.err")"
    grep -qE '^double-free +plain ' "$work/env.out" || fail "the installed command did not run the installed builds: $(cat "$work/env.out")"
    if command -v g++ >/dev/null; then
        (cd "$work/tmp" && TMPDIR=$work/tmp "$command" --build 'g++ -O2' --only leak -- env >"$work/build.out" 2>&1)
        status=$?
        ((status == 3)) || fail "--build with the installed sources: exit $status, expected 3: $(cat "$work/build.out")"
    fi
    left=$(find "$work/tmp" "$elsewhere" -name '__pycache__' -o -path "$work/tmp/*" | paste -sd ' ')
    [[ -z $left ]] || fail "the command left files behind: $left"
else
    fail "cmake --install --component check --prefix $elsewhere failed"
fi
finish_checks ""
