#!/usr/bin/env bash
# `cmake --install` for systems other than Debian: into a scratch DESTDIR,
# exactly the program, its manual page, the licence and the documentation,
# with every relative link of the README leading to an installed page; and
# into another prefix chosen only at install time, where the manual page
# still tells the truth about where the documentation is.
#
# install_test.sh CMAKE BUILD_DIR WORK_DIR PREFIX BINDIR MANDIR DOCDIR
set -uo pipefail

if (($# != 7)); then
    echo "usage: $0 CMAKE BUILD_DIR WORK_DIR PREFIX BINDIR MANDIR DOCDIR" >&2
    exit 2
fi
cmake=$1 build=$2 work=$3 prefix=$4 bindir=$5 mandir=$6 docdir=$7

# shellcheck source=tests/package/checks.sh
source "$(dirname "$0")/checks.sh"

rm -rf "$work"
mkdir -p "$work"
echo "--- DESTDIR=$work/destdir cmake --install $build"
if ! DESTDIR=$work/destdir "$cmake" --install "$build"; then
    echo "FAIL: cmake --install failed"
    exit 1
fi

root=$work/destdir$prefix
expected=$(sort <<END
$bindir/heapmark
$docdir/LICENSE
$(documentation_files "$docdir")
$mandir/man1/heapmark.1
END
)
installed=$(cd "$root" && find . ! -type d | sed 's|^\./||' | sort)
[[ $installed == "$expected" ]] ||
    fail "installed files differ (< expected, > installed): $(diff <(echo "$expected") <(echo "$installed") | grep '^[<>]' | paste -sd ' ')"

if [[ -x $root/$bindir/heapmark ]]; then
    check_run "$root/$bindir/heapmark" "$work"
fi

echo "--- the README's links"
check_readme_links "$root/$docdir/README.md"
grep -q '^MIT License$' "$root/$docdir/LICENSE" 2>/dev/null || fail "the installed LICENSE is not the MIT licence"

# The page is configured before anyone chooses the prefix: it must name the
# documentation by where it is under the prefix, and no prefix at all.
elsewhere=$work/elsewhere
echo "--- cmake --install $build --prefix $elsewhere"
if "$cmake" --install "$build" --prefix "$elsewhere" >/dev/null; then
    page=$elsewhere/$mandir/man1/heapmark.1
    [[ -f $elsewhere/$docdir/docs/checkers.md ]] || fail "no $docdir/docs/checkers.md under $elsewhere"
    if [[ -f $page ]]; then
        text=$(MANWIDTH=200 LC_ALL=C.UTF-8 MAN_DISABLE_SECCOMP=1 man -l "$page" 2>&1 | tr -s ' \n' '  ')
        sentence="docs/checkers.md, one of the pages that the README.md installed with heapmark's documentation links to, in $docdir under the installation prefix."
        [[ " $text" == *" $sentence"* ]] ||
            fail "the page does not point to docs/checkers.md in $docdir under the installation prefix: $(grep -o '[^.]*checkers\.md[^.]*' <<<"$text")"
        # Only the configured prefix could have been written into the page,
        # and it is not where the files went.
        ! grep -nF "$prefix/" "$page" || fail "the page names the configured prefix $prefix"
    else
        fail "no manual page under $elsewhere"
    fi
else
    fail "cmake --install --prefix $elsewhere failed"
fi

finish_checks ""
