#!/usr/bin/env bash
# `cmake --install` for systems other than Debian: into a scratch DESTDIR,
# exactly the program, its manual page and the README, and the page names the
# README where it was installed.
#
# install_test.sh CMAKE BUILD_DIR WORK_DIR PREFIX BINDIR MANDIR DOCDIR
set -uo pipefail

if (($# != 7)); then
    echo "usage: $0 CMAKE BUILD_DIR WORK_DIR PREFIX BINDIR MANDIR DOCDIR" >&2
    exit 2
fi
cmake=$1 build=$2 work=$3 prefix=$4 bindir=$5 mandir=$6 docdir=$7

# shellcheck source=tests/checks.sh
source "$(dirname "$0")/checks.sh"

rm -rf "$work"
mkdir -p "$work"
echo "--- DESTDIR=$work cmake --install $build"
if ! DESTDIR=$work "$cmake" --install "$build"; then
    echo "FAIL: cmake --install failed"
    exit 1
fi

root=$work$prefix
expected=$(sort <<END
$bindir/heapmark
$docdir/README.md
$mandir/man1/heapmark.1
END
)
installed=$(cd "$root" && find . ! -type d | sed 's|^\./||' | sort)
[[ $installed == "$expected" ]] ||
    fail "installed files differ (< expected, > installed): $(diff <(echo "$expected") <(echo "$installed") | grep '^[<>]' | paste -sd ' ')"

if [[ -x $root/$bindir/heapmark ]]; then
    check_run "$root/$bindir/heapmark" "$work"
fi

if [[ -f $root/$mandir/man1/heapmark.1 ]]; then
    grep -qF "$prefix/$docdir/README.md" "$root/$mandir/man1/heapmark.1" ||
        fail "the manual page does not name the installed README, $prefix/$docdir/README.md"
fi

finish_checks ""
