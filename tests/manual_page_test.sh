#!/usr/bin/env bash
# Checks the built manual page with both formatters' strictest lint and with
# man itself: no warning, and every section a reader looks for, in order.
#
# manual_page_test.sh PAGE
set -uo pipefail

if (($# != 1)); then
    echo "usage: $0 PAGE" >&2
    exit 2
fi
page=$1

# shellcheck source=tests/checks.sh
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
grep -A1 '^NAME$' <<<"$rendered" | grep -q '^ *heapmark - ' ||
    fail "NAME does not start with 'heapmark - ', which whatis and apropos read"

finish_checks ""
