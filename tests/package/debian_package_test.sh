#!/usr/bin/env bash
# The Debian packages, checked the way a user meets them. Each part is a test
# of its own, so that a missing tool skips only the part that needs it:
#
# debian_package_test.sh package CPACK CPACK_CONFIG WORK_DIR PACKAGE VERSION OTHER_PACKAGE DEPENDS...
#   Makes the package and its -dbgsym package with cpack (into WORK_DIR/out,
#   where the other parts find them), then installs both into a scratch root
#   with a dpkg database of its own (the system's is only read), runs the
#   installed program, finds its manual page with man, and removes them again.
#   OTHER_PACKAGE: the other build of heapmark, which installs the same files
#   DEPENDS: the packages the program's shared libraries come from
# debian_package_test.sh lintian WORK_DIR PACKAGE VERSION
#   lintian on both packages made by the first part.
# debian_package_test.sh symbols WORK_DIR PACKAGE VERSION DEPENDS...
#   heaptrack, massif and DHAT on the installed program: what they show
#   without the -dbgsym package, and that they name main with it.
#
# Nothing outside WORK_DIR is changed.
set -uo pipefail

usage() {
    echo "usage: $0 package CPACK CPACK_CONFIG WORK_DIR PACKAGE VERSION OTHER_PACKAGE DEPENDS..." >&2
    echo "       $0 lintian WORK_DIR PACKAGE VERSION" >&2
    echo "       $0 symbols WORK_DIR PACKAGE VERSION DEPENDS..." >&2
    exit 2
}
(($# >= 1)) || usage
part=$1
shift
case $part in
package)
    (($# >= 7)) || usage
    cpack=$1 config=$2 work=$3 package=$4 version=$5 other=$6
    shift 6
    ;;
lintian)
    (($# == 3)) || usage
    work=$1 package=$2 version=$3
    shift 3
    ;;
symbols)
    (($# >= 4)) || usage
    work=$1 package=$2 version=$3
    shift 3
    ;;
*) usage ;;
esac
depends=("$@")
# The checkers report the program by its absolute path.
work=$(realpath -m "$work")

# shellcheck source=tests/package/checks.sh
source "$(dirname "$0")/checks.sh"
require_tools dpkg:dpkg dpkg-deb:dpkg
finish() { finish_checks "files kept in $work"; }

out=$work/out
deb=$out/${package}_${version}_$(dpkg --print-architecture).deb
# CPack names a debug-symbol package .ddeb; dpkg installs it as any package.
dbgsym=$out/${package}-dbgsym_${version}_$(dpkg --print-architecture).ddeb

install_scratch() { # PACKAGE_FILE NAME
    if ! dpkg_scratch --install "$1"; then
        fail "dpkg could not install $1"
        finish
    fi
    [[ $(status_of "$2") == "install ok installed" ]] || fail "$2 is not installed: '$(status_of "$2")'"
}
# The build ID of an ELF file, which names its debug file.
build_id() { LC_ALL=C readelf -n "$1" 2>/dev/null | sed -n 's/^ *Build ID: \([0-9a-f]*\)$/\1/p'; }

package_part() {
    require_tools dpkg-shlibdeps:dpkg-dev file:file man:man-db readelf:binutils

    rm -rf "$work"
    mkdir -p "$out"
    echo "--- cpack"
    if ! "$cpack" --config "$config" -B "$out" >"$work/cpack.log" 2>&1; then
        cat "$work/cpack.log"
        fail "cpack failed"
        finish
    fi
    local made
    # heapmark-check's packages, where the build makes them, have a test of their own.
    made=$(find "$out" -maxdepth 1 -type f ! -name 'heapmark-check[_-]*' | sort | paste -sd ' ')
    if [[ $made != "$(printf '%s\n' "$dbgsym" "$deb" | sort | paste -sd ' ')" ]]; then
        fail "expected cpack to make exactly $deb and $dbgsym, it made: $made"
        finish
    fi

    echo "--- control fields"
    field() { dpkg-deb --field "$1" "$2"; }
    [[ $(field "$deb" Package) == "$package" ]] || fail "Package: $(field "$deb" Package), expected $package"
    [[ $(field "$deb" Version) == "$version" ]] || fail "Version: $(field "$deb" Version), expected $version"
    # Names only: the minimum versions are dpkg-shlibdeps' to choose.
    local actual_depends expected_depends
    actual_depends=$(field "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/[ (].*//' | sort | paste -sd ' ')
    expected_depends=$(printf '%s\n' "${depends[@]}" | sort | paste -sd ' ')
    [[ $actual_depends == "$expected_depends" ]] ||
        fail "Depends: $(field "$deb" Depends); expected exactly the packages: $expected_depends"
    # The debug file fits one build of the program only.
    local name expected
    for name in "Package:$package-dbgsym" "Version:$version" "Depends:$package (= $version)" \
        "Section:debug" "Auto-Built-Package:debug-symbols"; do
        expected=${name#*:}
        [[ $(field "$dbgsym" "${name%%:*}") == "$expected" ]] ||
            fail "the -dbgsym package's ${name%%:*}: '$(field "$dbgsym" "${name%%:*}")', expected '$expected'"
    done

    scratch_root "$work"
    local tree_before
    tree_before=$(cd "$root" && find . -mindepth 1 -printf '%y %p\n' | sort)

    # A stand-in for the other build: it installs the same command and manual
    # page, so installing this package has to take them over and remove it.
    echo "--- stand-in for $other"
    local stand_in=$work/stand-in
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

    echo "--- dpkg --install $deb $dbgsym"
    install_scratch "$deb" "$package"
    [[ $(status_of "$other") != *" ok installed" ]] ||
        fail "$other is still installed beside $package, which has the same files"
    install_scratch "$dbgsym" "$package-dbgsym"

    echo "--- the installed program"
    check_run "$root/usr/bin/heapmark" "$work"
    # Stripped, as Debian wants: no symbol table, no debugging information.
    local sections
    sections=$(LC_ALL=C readelf -S -W "$root/usr/bin/heapmark" | grep -oE ' \.(symtab|debug_[a-z]+) ' | paste -sd ' ')
    [[ -z $sections ]] || fail "/usr/bin/heapmark is not stripped: it has $sections"

    echo "--- the debug file"
    local id debug_file
    id=$(build_id "$root/usr/bin/heapmark")
    debug_file=/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
    [[ -n $id ]] || fail "/usr/bin/heapmark has no build ID, by which the checkers find its debug file"
    [[ $(field "$dbgsym" Build-Ids) == "$id" ]] ||
        fail "the -dbgsym package's Build-Ids: '$(field "$dbgsym" Build-Ids)', the program's build ID: $id"
    [[ $(build_id "$root$debug_file") == "$id" ]] || fail "$debug_file is not the debug file of /usr/bin/heapmark"
    # grep -q leaves at its first match: under pipefail, a pipe into it
    # could fail on the writer's SIGPIPE, so it reads the whole output.
    grep -q ' \.debug_info ' <<<"$(LC_ALL=C readelf -S -W "$root$debug_file" 2>/dev/null)" ||
        fail "$debug_file holds no debugging information"

    echo "--- dpkg --listfiles $package $package-dbgsym"
    local docdir=/usr/share/doc/$package
    local expected_files listed_files present_files
    expected_files=$(sort <<EOF
/usr/bin/heapmark
$(documentation_files "$docdir")
$docdir/changelog.Debian.gz
$docdir/copyright
/usr/share/lintian/overrides/$package
/usr/share/man/man1/heapmark.1.gz
EOF
    )
    # The debug package's documentation directory is its program's, as in
    # every Debian debug-symbol package.
    local expected_dbgsym_files="$debug_file
/usr/share/doc/$package-dbgsym"
    listed() {
        dpkg_scratch --listfiles "$1" | while read -r path; do
            [[ -d $root$path && ! -L $root$path ]] || echo "$path"
        done | sort
    }
    listed_files=$(listed "$package")
    [[ $listed_files == "$expected_files" ]] ||
        fail "the package's files differ (< expected, > listed): $(diff <(echo "$expected_files") <(echo "$listed_files") | grep '^[<>]' | paste -sd ' ')"
    listed_files=$(listed "$package-dbgsym")
    [[ $listed_files == "$expected_dbgsym_files" ]] ||
        fail "the -dbgsym package's files differ (< expected, > listed): $(diff <(echo "$expected_dbgsym_files") <(echo "$listed_files") | grep '^[<>]' | paste -sd ' ')"
    [[ $(readlink "$root/usr/share/doc/$package-dbgsym") == "$package" ]] ||
        fail "/usr/share/doc/$package-dbgsym does not lead to $docdir"
    # Nothing else is left in the root, the stand-in's files included.
    present_files=$(cd "$root" && find . ! -type d | sed 's/^\.//' | sort)
    [[ $present_files == "$(sort <<<"$expected_files"$'\n'"$expected_dbgsym_files")" ]] ||
        fail "the scratch root holds other files than the packages list: $(echo "$present_files" | paste -sd ' ')"

    echo "--- documentation"
    check_readme_links "$root$docdir/README.md"
    grep -qx 'License: MIT' "$root$docdir/copyright" 2>/dev/null || fail "$docdir/copyright does not state License: MIT"

    echo "--- man heapmark"
    local man_env=(env MANPATH="$root/usr/share/man" MANWIDTH=80 LC_ALL=C.UTF-8 MAN_DISABLE_SECCOMP=1)
    local found
    found=$("${man_env[@]}" man --where heapmark 2>&1)
    [[ $found == "$root/usr/share/man/man1/heapmark.1.gz" ]] ||
        fail "man --where heapmark found '$found', expected the installed page"
    "${man_env[@]}" man --warnings=all heapmark >"$work/man.txt" 2>"$work/man.err" || fail "man heapmark failed"
    [[ ! -s $work/man.err ]] || fail "man heapmark warns: $(cat "$work/man.err")"
    grep -q '^ *begin app1begin app2$' "$work/man.txt" || fail "the rendered page does not show the 20 bytes of output"
    # The page sends the reader to the checker table and to the debug
    # package: both must be what this package installs and is called.
    local page_doc
    page_doc=$(grep -oE '/usr/[^ ]*\.md' "$work/man.txt" | paste -sd ' ')
    [[ $page_doc == "$docdir/docs/checkers.md" && -f $root$page_doc ]] ||
        fail "the page names '$page_doc' for the checker table, not the $docdir/docs/checkers.md the package installs"
    grep -qF "the package $package-dbgsym is installed" <<<"$(tr -s ' \n' '  ' <"$work/man.txt")" ||
        fail "the page does not name the package $package-dbgsym"

    echo "--- dpkg --purge"
    # The debug package depends on its program: dpkg must refuse to remove
    # the program from under it.
    if dpkg_scratch --purge "$package" >/dev/null 2>&1; then
        fail "dpkg removed $package while $package-dbgsym, which depends on it, was installed"
    fi
    dpkg_scratch --purge "$package-dbgsym" "$package" || fail "dpkg could not remove the packages"
    [[ $(status_of "$package") != *" ok installed" ]] || fail "$package is still installed after --purge"
    [[ $(status_of "$package-dbgsym") != *" ok installed" ]] || fail "$package-dbgsym is still installed after --purge"
    local tree_after
    tree_after=$(cd "$root" && find . -mindepth 1 -printf '%y %p\n' | sort)
    [[ $tree_after == "$tree_before" ]] ||
        fail "removing the packages left the scratch root changed: $(diff <(echo "$tree_before") <(echo "$tree_after") | paste -sd ' ')"
    finish
}

lintian_part() {
    require_tools lintian:lintian
    if [[ ! -f $deb || ! -f $dbgsym ]]; then
        fail "no $deb and $dbgsym: the package test makes them"
        finish
    fi
    echo "--- lintian $deb $dbgsym"
    # Overridden tags are left out: shown, they would count as failures.
    lintian --fail-on error,warning --display-info "$deb" "$dbgsym" ||
        fail "lintian reports errors or warnings"
    finish
}

# The checkers find a debug file by the program's build ID under
# /usr/lib/debug/.build-id/ only: valgrind's --extra-debuginfo-path is not
# searched by build ID, and heaptrack has no option for it at all. So they
# run in a mount namespace of their own, where the scratch root's
# /usr/lib/debug is laid over the system's, as installing the package would
# do; outside it nothing changes.
with_debug_files() { # COMMAND...
    local namespace=(unshare --mount --propagation private)
    ((EUID == 0)) || namespace=(unshare --user --map-root-user --mount --propagation private)
    # shellcheck disable=SC2016 # $1 and $@ are the inner bash's, not this script's
    "${namespace[@]}" bash -c 'mount -t overlay heapmark-debug -o "lowerdir=$1/usr/lib/debug:/usr/lib/debug" /usr/lib/debug &&
        shift && exec "$@"' mount "$root" "$@"
}

# The checkers' reports of the installed program, in $work/symbols/REPORT.*:
# heaptrack's allocation sites ("SITE|MODULE" per line), and the 128-byte
# block's frames in massif's peak and in DHAT's program points.
run_checkers() { # REPORT [with-debug-files]
    local report=$work/symbols/$1 run=()
    [[ ${2:-} != with-debug-files ]] || run=(with_debug_files)
    "${run[@]}" heaptrack -o "$report.heaptrack" "$root/usr/bin/heapmark" >"$report.heaptrack.log" 2>&1 ||
        fail "heaptrack failed: $(tail -3 "$report.heaptrack.log")"
    heaptrack_print --file "$report.heaptrack.zst" 2>&1 | awk '
        /^MOST CALLS TO ALLOCATION FUNCTIONS$/ { in_calls = 1; next }
        /^[A-Z ]+$/ { in_calls = 0 }
        in_calls && / calls to allocation functions with .* peak consumption from$/ { getline site; want_module = 1; next }
        in_calls && want_module && /^  in / { sub(/^  in /, ""); print site "|" $0; want_module = 0 }
    ' >"$report.sites"
    "${run[@]}" valgrind --tool=massif --threshold=0 --massif-out-file="$report.massif" \
        "$root/usr/bin/heapmark" >/dev/null 2>"$report.massif.log" || fail "massif failed: $(tail -3 "$report.massif.log")"
    ms_print --threshold=0 "$report.massif" | grep -oE '\(128B\) 0x[0-9A-F]+: .*' | sed -E 's/^\(128B\) 0x[0-9A-F]+: //' >"$report.massif.frames"
    "${run[@]}" valgrind --tool=dhat --soname-synonyms=somalloc=NONE --dhat-out-file="$report.dhat" \
        "$root/usr/bin/heapmark" >/dev/null 2>"$report.dhat.log" || fail "DHAT failed: $(tail -3 "$report.dhat.log")"
    python3 -c '
import json, re, sys
dhat = json.load(open(sys.argv[1]))
for point in dhat["pps"]:
    if point["tb"] == 128:
        for frame in point["fs"]:
            print(re.sub(r"^0x[0-9A-F]+: ", "", dhat["ftbl"][frame]))
' "$report.dhat" >"$report.dhat.frames" || fail "DHAT's report $report.dhat is not what was expected"
}

symbols_part() {
    require_tools heaptrack:heaptrack heaptrack_print:heaptrack valgrind:valgrind ms_print:valgrind \
        python3:python3 unshare:util-linux readelf:binutils
    if [[ ! -f $deb || ! -f $dbgsym ]]; then
        fail "no $deb and $dbgsym: the package test makes them"
        finish
    fi
    scratch_root "$work/symbols"
    mkdir -p "$root/usr/lib/debug"
    # Measured, not guessed: whether this system lets the test lay the debug
    # files over /usr/lib/debug.
    local refused
    if ! refused=$(with_debug_files true 2>&1); then
        echo "skipped: cannot mount the scratch root's debug files over /usr/lib/debug in a mount namespace: $refused"
        exit 77
    fi
    local program=$root/usr/bin/heapmark

    echo "--- without $package-dbgsym"
    install_scratch "$deb" "$package"
    run_checkers stripped
    local report=$work/symbols/stripped
    # heaptrack: the program's allocation site is an address in the program,
    # and no site is main.
    grep -qE "^0x[0-9a-f]+\|$program\$" "$report.sites" ||
        fail "heaptrack shows no allocation site as an address in $program: $(paste -sd ' ' "$report.sites")"
    ! grep -q '^main|' "$report.sites" || fail "heaptrack names main without the debug file"
    # massif and DHAT: the block's frames in the program are ???.
    local tool
    for tool in massif dhat; do
        grep -qxF "??? (in $program)" "$report.$tool.frames" ||
            fail "$tool shows the block's frames as: $(paste -sd '|' "$report.$tool.frames"), expected ??? (in $program)"
        ! grep -q '^main ' "$report.$tool.frames" || fail "$tool names main without the debug file"
    done

    echo "--- with $package-dbgsym"
    install_scratch "$dbgsym" "$package-dbgsym"
    run_checkers debug with-debug-files
    report=$work/symbols/debug
    grep -qxF "main|$program" "$report.sites" ||
        fail "heaptrack shows no allocation site main in $program: $(paste -sd ' ' "$report.sites")"
    for tool in massif dhat; do
        grep -qE '^main \(main\.cpp:[0-9]+\)$' "$report.$tool.frames" ||
            fail "$tool shows the block's frames as: $(paste -sd '|' "$report.$tool.frames"), expected main (main.cpp:LINE)"
        ! grep -qF "??? (in $program)" "$report.$tool.frames" || fail "$tool still shows ??? in $program"
    done
    finish
}

"${part}_part"
