#!/usr/bin/env bash
# Checks the built manual page with both formatters' strictest lint and with
# man itself: no warning, and every section a reader looks for, in order.
# Then renders it with man, groff and mandoc at several widths, where filling,
# adjusting and hyphenating lines differ, and checks that the markers and the
# example command lines come out exactly as the program and a shell see them.
#
# manual_page_test.sh PAGE
set -uo pipefail

if (($# != 1)); then
    echo "usage: $0 PAGE" >&2
    exit 2
fi
page=$1

# shellcheck source=tests/package/checks.sh
source "$(dirname "$0")/checks.sh"
require_tools groff:groff-base mandoc:mandoc man:man-db

echo "--- groff -ww -z -man $page"
groff_out=$(groff -ww -z -man "$page" 2>&1) || fail "groff failed"
[[ -z $groff_out ]] || fail "groff warns: $groff_out"

echo "--- mandoc -T lint -W style $page"
mandoc_out=$(mandoc -T lint -W style "$page" 2>&1) || fail "mandoc lint fails"
[[ -z $mandoc_out ]] || fail "mandoc reports: $mandoc_out"

echo "--- man -l $page"
rendered=$(MANWIDTH=80 LC_ALL=C.UTF-8 MAN_DISABLE_SECCOMP=1 man --warnings=all -l "$page" 2>"$page.man-err") ||
    fail "man -l failed"
[[ ! -s $page.man-err ]] || fail "man warns: $(cat "$page.man-err")"
rm -f "$page.man-err"
headings=$(grep -E '^[A-Z][A-Z ]+$' <<<"$rendered" | paste -sd '|')
expected='NAME|SYNOPSIS|DESCRIPTION|EXIT STATUS|STANDARD OUTPUT|NOTES|SEE ALSO'
[[ $headings == "$expected" ]] || fail "sections are '$headings', expected '$expected'"
grep -q '^ *heapmark - ' <<<"$(grep -A1 '^NAME$' <<<"$rendered")" ||
    fail "NAME does not start with 'heapmark - ', which whatis and apropos read"

# What a reader copies from the page: each must be one rendered line, apart
# from its indentation.
example_lines=(
    'begin app1begin app2'
    "valgrind --leak-check=full --show-leak-kinds=all \\"
    '--errors-for-leak-kinds=all --error-exitcode=1 heapmark'
    "heaptrack -o /tmp/heapmark heapmark && \\"
    'heaptrack_print --file /tmp/heapmark.zst'
    'memusage heapmark'
)
# Filled text: each marker quoted whole on one line, with one space in it
# that neither stretches nor breaks. groff writes that space as a space;
# mandoc writes every unbreakable space as U+00A0 in UTF-8, its one way to
# keep the marker on a line.
lq=$'\u201c' rq=$'\u201d'
quoted_markers() { # RENDERER
    local space=' '
    [[ $1 != mandoc ]] || space=$'\u00a0'
    printf '%s\n' "${lq}begin${space}app1${rq}" "${lq}begin${space}app2${rq}"
}

render() { # RENDERER WIDTH
    case $1 in
    man) MANWIDTH=$2 LC_ALL=C.UTF-8 MAN_DISABLE_SECCOMP=1 man -l "$page" 2>&1 ;;
    groff) LC_ALL=C.UTF-8 groff -man -Tutf8 -P-cbou -rLL="$2"n "$page" 2>&1 ;;
    mandoc) mandoc -Tutf8 -Owidth="$2" "$page" 2>&1 | sed 's/.\x08//g' ;;
    esac
}
for renderer in man groff mandoc; do
    echo "--- $renderer at widths 40 60 80 90 120"
    for width in 40 60 80 90 120; do
        text=$(render "$renderer" "$width")
        lines=$(sed 's/^ *//; s/ *$//' <<<"$text")
        for line in "${example_lines[@]}"; do
            grep -qxF -- "$line" <<<"$lines" ||
                fail "$renderer, $width columns: no line '$line'; $(grep -F -- "${line:0:12}" <<<"$lines" | head -1)"
        done
        while read -r marker; do
            grep -qF -- "$marker" <<<"$text" ||
                fail "$renderer, $width columns: '$marker' is not on one line as written: $(grep -A1 -E 'begin|“‐?$' <<<"$lines" | grep -v 'app1begin' | paste -sd '|')"
        done < <(quoted_markers "$renderer")
        # An opening quote must not be left at the end of a line, hyphenated
        # or not, apart from what it quotes.
        stray=$(grep -nE '“‐?$' <<<"$text")
        [[ -z $stray ]] || fail "$renderer, $width columns: an opening quote ends a line: $stray"
    done
done

finish_checks ""
