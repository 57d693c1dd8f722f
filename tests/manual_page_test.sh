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

for tool in groff:groff-base mandoc:mandoc man:man-db; do
    if ! command -v "${tool%%:*}" >/dev/null; then
        echo "missing tool: ${tool%%:*} (Debian package ${tool#*:})"
        exit 77
    fi
done

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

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

if ((failures)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all checks passed"
