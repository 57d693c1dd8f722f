#!/usr/bin/env bash
# The Debian package heapmark-check, as a user meets it: installed with
# heapmark into a scratch root with a dpkg database of its own (the system's
# is only read), its files listed, its manual page found and clean, and the
# installed command run from there on the installed builds, with memcheck,
# with no checker at all, with a checker that does not exist, and with
# --build on the installed sources. Then lintian, and the removal.
#
# kit_package_test.sh WORK_DIR PACKAGES_DIR VERSION DEPENDS...
#   PACKAGES_DIR: where the package test's cpack put the packages
#   DEPENDS: the packages the command and the builds need besides heapmark
#
# Nothing outside WORK_DIR is changed.
set -uo pipefail

if (($# < 4)); then
    echo "usage: $0 WORK_DIR PACKAGES_DIR VERSION DEPENDS..." >&2
    exit 2
fi
work=$(realpath -m "$1") packages=$2 version=$3
shift 3
depends=("$@")

# shellcheck source=tests/package/checks.sh
source "$(dirname "$0")/checks.sh"
require_tools dpkg:dpkg dpkg-deb:dpkg man:man-db groff:groff-base mandoc:mandoc valgrind:valgrind lintian:lintian
finish() { finish_checks "files kept in $work"; }

arch=$(dpkg --print-architecture)
program_deb=$packages/heapmark_${version}_$arch.deb
kit_deb=$packages/heapmark-check_${version}_$arch.deb
kit_dbgsym=$packages/heapmark-check-dbgsym_${version}_$arch.ddeb
for file in "$program_deb" "$kit_deb" "$kit_dbgsym"; do
    if [[ ! -f $file ]]; then
        fail "no $file: the package test makes it"
        finish
    fi
done

rm -rf "$work"
scratch_root "$work"
mkdir -p "$work/tmp"
tree_before=$(cd "$root" && find . -mindepth 1 -printf '%y %p\n' | sort)

echo "--- dpkg --install heapmark-check before heapmark"
if dpkg_scratch --install "$kit_deb" >"$work/refused.log" 2>&1; then
    fail "dpkg installed heapmark-check without heapmark, which it depends on"
fi
dpkg_scratch --purge heapmark-check >/dev/null 2>&1

echo "--- dpkg --install heapmark heapmark-check heapmark-check-dbgsym"
for file in "$program_deb" "$kit_deb" "$kit_dbgsym"; do
    dpkg_scratch --install "$file" || fail "dpkg could not install $file"
done
[[ $(status_of heapmark-check) == "install ok installed" ]] || fail "heapmark-check is not installed"
deps=$(dpkg-deb --field "$kit_deb" Depends | tr ',' '\n' | sed 's/^ *//; s/[ (].*//' | sort | paste -sd ' ')
[[ $deps == "heapmark libc6 libgcc-s1 libstdc++6 python3" ]] || fail "Depends: $(dpkg-deb --field "$kit_deb" Depends)"

echo "--- dpkg --listfiles heapmark-check"
kit_files /usr/ >"$work/kit_files" || fail "kit/faults.py names no twins or no probes"
expected=$( {
    echo /usr/bin/heapmark-check
    cat "$work/kit_files"
    echo /usr/share/doc/heapmark-check/changelog.Debian.gz
    echo /usr/share/doc/heapmark-check/copyright
    echo /usr/share/lintian/overrides/heapmark-check
    echo /usr/share/man/man1/heapmark-check.1.gz
} | sort)
listed=$(dpkg_scratch --listfiles heapmark-check | while read -r path; do
    [[ -d $root$path && ! -L $root$path ]] || echo "$path"
done | sort)
[[ $listed == "$expected" ]] ||
    fail "the package's files differ (< expected, > listed): $(diff <(echo "$expected") <(echo "$listed") | grep '^[<>]' | paste -sd ' ')"
# The builds are stripped; their debugging information is in -dbgsym.
sections=$(LC_ALL=C readelf -S -W "$root/usr/lib/heapmark/faults/leak/heapmark" | grep -oE ' \.(symtab|debug_[a-z]+) ' | paste -sd ' ')
[[ -z $sections ]] || fail "the installed leak build is not stripped: it has $sections"

echo "--- man heapmark-check"
man_env=(env MANPATH="$root/usr/share/man" MANWIDTH=80 LC_ALL=C.UTF-8 MAN_DISABLE_SECCOMP=1)
found=$("${man_env[@]}" man --where heapmark-check 2>&1)
[[ $found == "$root/usr/share/man/man1/heapmark-check.1.gz" ]] || fail "man --where heapmark-check found '$found'"
"${man_env[@]}" man --warnings=all heapmark-check >"$work/man.txt" 2>"$work/man.err" || fail "man heapmark-check failed"
[[ ! -s $work/man.err ]] || fail "man heapmark-check warns: $(cat "$work/man.err")"
zcat "$root/usr/share/man/man1/heapmark-check.1.gz" >"$work/heapmark-check.1"
if ! out=$(groff -ww -z -man "$work/heapmark-check.1" 2>&1) || [[ -n $out ]]; then fail "groff warns: $out"; fi
if ! out=$(mandoc -T lint -W style "$work/heapmark-check.1" 2>&1) || [[ -n $out ]]; then fail "mandoc reports: $out"; fi
for status in 0 1 2 3 4 64; do
    grep -qE "^ {7}$status( |\$)" <<<"$(sed -n '/^EXIT STATUS$/,/^[A-Z]/p' "$work/man.txt")" || fail "the page has no exit status $status"
done

# The installed command, run from the scratch root on the builds there.
check() { # EXPECTED-STATUS NAME ARGS...
    local expected=$1 name=$2 status
    shift 2
    (cd "$work/tmp" && TMPDIR=$work/tmp "$root/usr/bin/heapmark-check" "$@" >"$work/$name.out" 2>"$work/$name.err")
    status=$?
    ((status == expected)) || fail "heapmark-check $*: exit $status, expected $expected: $(cat "$work/$name.out" "$work/$name.err")"
}
verdict() { awk -v id="$2" '$1 == id { print $2 }' "$work/$1.out"; }

echo "--- heapmark-check --expect leak -- valgrind --leak-check=full --error-exitcode=1"
check 0 memcheck --expect leak -- valgrind --leak-check=full --error-exitcode=1
cat "$work/memcheck.out"
for id in leak double-free overflow-read uninitialised-read; do
    [[ $(verdict memcheck "$id") == caught ]] || fail "memcheck: $id is $(verdict memcheck "$id"), not caught"
done

echo "--- heapmark-check -- env"
check 3 env -- env
grep -q "the checker reacted to no fault: is it running?" "$work/env.err" || fail "env: $(cat "$work/env.err")"

echo "--- heapmark-check -- heapmark-no-such-checker"
started=$SECONDS
check 4 missing -- heapmark-no-such-checker
((SECONDS - started <= 5)) || fail "a checker that does not exist took $((SECONDS - started)) s to refuse"
grep -q "was not found" "$work/missing.err" || fail "missing checker: $(cat "$work/missing.err")"

if command -v g++ >/dev/null; then
    echo "--- heapmark-check --build 'g++ -O2' (the installed sources)"
    check 0 build --build 'g++ -O2' --only leak,overflow-read --expect leak,overflow-read -- \
        valgrind --leak-check=full --error-exitcode=1
else
    echo "--build not checked: no g++"
fi
if command -v clang++ >/dev/null; then
    echo "--- heapmark-check --build 'clang++ -O1 -g -fsanitize=address' -- env"
    check 0 asan --build 'clang++ -O1 -g -fsanitize=address' --expect overflow-write -- env ASAN_OPTIONS=detect_leaks=0
    cat "$work/asan.out"
fi
left=$(find "$work/tmp" -mindepth 1 | paste -sd ' ')
[[ -z $left ]] || fail "the command left files behind: $left"
pycache=$(find "$root" -name __pycache__ | paste -sd ' ')
[[ -z $pycache ]] || fail "the command wrote into the installed tree: $pycache"

echo "--- lintian"
lintian --fail-on error,warning --display-info "$kit_deb" "$kit_dbgsym" || fail "lintian reports errors or warnings"

echo "--- dpkg --purge"
dpkg_scratch --purge heapmark-check-dbgsym heapmark-check heapmark || fail "dpkg could not remove the packages"
tree_after=$(cd "$root" && find . -mindepth 1 -printf '%y %p\n' | sort)
[[ $tree_after == "$tree_before" ]] ||
    fail "removing the packages left the scratch root changed: $(diff <(echo "$tree_before") <(echo "$tree_after") | paste -sd ' ')"
finish
