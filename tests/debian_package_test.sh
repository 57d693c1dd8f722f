#!/usr/bin/env bash
# Makes the Debian package with cpack and checks it the way a user meets it:
# lintian, then installing it into a scratch root with a dpkg database of its
# own (the system's is only read), running the installed program, finding its
# manual page with man, and removing it again. Nothing outside WORK_DIR is
# changed.
#
# debian_package_test.sh CPACK CPACK_CONFIG WORK_DIR PACKAGE VERSION OTHER_PACKAGE DEPENDS...
#   OTHER_PACKAGE: the other build of heapmark, which installs the same files
#   DEPENDS: the packages the program's shared libraries come from
set -uo pipefail

if (($# < 7)); then
    echo "usage: $0 CPACK CPACK_CONFIG WORK_DIR PACKAGE VERSION OTHER_PACKAGE DEPENDS..." >&2
    exit 2
fi
cpack=$1 config=$2 work=$3 package=$4 version=$5 other=$6
shift 6
depends=("$@")

# shellcheck source=tests/checks.sh
source "$(dirname "$0")/checks.sh"
require_tools lintian:lintian dpkg:dpkg dpkg-deb:dpkg dpkg-shlibdeps:dpkg-dev file:file man:man-db
finish() { finish_checks "files kept in $work"; }

rm -rf "$work"
root=$work/root admin=$work/admin
mkdir -p "$work/out" "$root" "$admin/info" "$admin/updates" "$admin/triggers"

echo "--- cpack"
if ! "$cpack" --config "$config" -B "$work/out" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    fail "cpack failed"
    finish
fi
debs=("$work/out/"*.deb)
deb=$work/out/${package}_${version}_$(dpkg --print-architecture).deb
if [[ ${debs[*]} != "$deb" ]]; then
    fail "expected cpack to make exactly $deb, it made: ${debs[*]}"
    finish
fi

echo "--- lintian $deb"
# Overridden tags are left out: shown, they would count as failures.
if ! lintian --fail-on error,warning --display-info "$deb"; then
    fail "lintian reports errors or warnings"
fi

echo "--- control fields"
field() { dpkg-deb --field "$deb" "$1"; }
[[ $(field Package) == "$package" ]] || fail "Package: $(field Package), expected $package"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version), expected $version"
# Names only: the minimum versions are dpkg-shlibdeps' to choose.
actual_depends=$(field Depends | tr ',' '\n' | sed 's/^ *//; s/[ (].*//' | sort | paste -sd ' ')
expected_depends=$(printf '%s\n' "${depends[@]}" | sort | paste -sd ' ')
[[ $actual_depends == "$expected_depends" ]] ||
    fail "Depends: $(field Depends); expected exactly the packages: $expected_depends"

# The scratch database starts with the dependencies as the system has them,
# so that dpkg checks them as it would on the real system.
dpkg-query --status "${depends[@]}" >"$admin/status" || fail "dependencies not installed on this system"
dpkg-query --show --showformat='${binary:Package}\n' "${depends[@]}" | while read -r name; do
    : >"$admin/info/$name.list"
done

dpkg_scratch() {
    local force=()
    ((EUID == 0)) || force=(--force-not-root)
    dpkg --instdir="$root" --admindir="$admin" --log="$work/dpkg.log" "${force[@]}" "$@"
}
status_of() { dpkg-query --admindir="$admin" --show --showformat='${Status}' "$1" 2>/dev/null; }
tree() { (cd "$root" && find . -mindepth 1 -printf '%y %p\n' | sort); }
tree >"$work/tree-before"

# A stand-in for the other build: it installs the same command and manual
# page, so installing this package has to take them over and remove it.
echo "--- stand-in for $other"
stand_in=$work/stand-in
mkdir -p "$stand_in/DEBIAN" "$stand_in/usr/bin" "$stand_in/usr/share/man/man1"
cat >"$stand_in/DEBIAN/control" <<EOF
Package: $other
Version: 0
Architecture: all
Maintainer: heapmark tests <tests@localhost>
Description: stand-in for the other build of heapmark
EOF
printf '#!/bin/sh\nprintf stand-in\n' >"$stand_in/usr/bin/heapmark"
chmod 755 "$stand_in/usr/bin/heapmark"
printf '.TH HEAPMARK 1\n' | gzip -9n >"$stand_in/usr/share/man/man1/heapmark.1.gz"
dpkg-deb --root-owner-group --build "$stand_in" "$work/stand-in.deb" >/dev/null
dpkg_scratch --install "$work/stand-in.deb" || fail "could not install the stand-in for $other"

echo "--- dpkg --install $deb"
if ! dpkg_scratch --install "$deb"; then
    fail "dpkg could not install the package"
    finish
fi
[[ $(status_of "$package") == "install ok installed" ]] ||
    fail "$package is not installed: '$(status_of "$package")'"
[[ $(status_of "$other") != *" ok installed" ]] ||
    fail "$other is still installed beside $package, which has the same files"

echo "--- the installed program"
check_run "$root/usr/bin/heapmark" "$work"

echo "--- dpkg --listfiles $package"
expected_files=$(sort <<EOF
/usr/bin/heapmark
/usr/share/doc/$package/README.md
/usr/share/doc/$package/changelog.Debian.gz
/usr/share/doc/$package/copyright
/usr/share/lintian/overrides/$package
/usr/share/man/man1/heapmark.1.gz
EOF
)
listed_files=$(dpkg_scratch --listfiles "$package" | while read -r path; do
    [[ -d $root$path ]] || echo "$path"
done | sort)
[[ $listed_files == "$expected_files" ]] ||
    fail "the package's files differ (< expected, > listed): $(diff <(echo "$expected_files") <(echo "$listed_files") | grep '^[<>]' | paste -sd ' ')"
# Nothing else is left in the root, the stand-in's files included.
present_files=$(cd "$root" && find . ! -type d | sed 's/^\.//' | sort)
[[ $present_files == "$expected_files" ]] ||
    fail "the scratch root holds other files than the package lists: $(echo "$present_files" | paste -sd ' ')"

echo "--- man heapmark"
man_env=(env MANPATH="$root/usr/share/man" MANWIDTH=80 LC_ALL=C.UTF-8 MAN_DISABLE_SECCOMP=1)
found=$("${man_env[@]}" man --where heapmark 2>&1)
[[ $found == "$root/usr/share/man/man1/heapmark.1.gz" ]] ||
    fail "man --where heapmark found '$found', expected the installed page"
"${man_env[@]}" man --warnings=all heapmark >"$work/man.txt" 2>"$work/man.err" || fail "man heapmark failed"
[[ ! -s $work/man.err ]] || fail "man heapmark warns: $(cat "$work/man.err")"
grep -q '^ *begin app1begin app2$' "$work/man.txt" || fail "the rendered page does not show the 20 bytes of output"
# The page sends the reader to the README for the checker table: it must be
# the README this package installs.
readme=$(grep -o '/usr/[^ ]*README\.md' "$work/man.txt" | head -1)
[[ -n $readme && -f $root$readme ]] || fail "the page names '$readme' as the README, which the package does not install"

echo "--- dpkg --purge $package"
dpkg_scratch --purge "$package" || fail "dpkg could not remove the package"
[[ $(status_of "$package") != *" ok installed" ]] || fail "$package is still installed after --purge"
tree >"$work/tree-after"
diff "$work/tree-before" "$work/tree-after" >/dev/null ||
    fail "removing the package left the scratch root changed: $(diff "$work/tree-before" "$work/tree-after" | paste -sd ' ')"

finish
