#!/usr/bin/env bash
# Two builds of the Debian packages from one source must be the same files,
# byte for byte, as Debian expects of its packages:
#
# reproducible_test.sh CMAKE CPACK SOURCE_DIR WORK_DIR PRESET CXX_COMPILER
#   Copies SOURCE_DIR twice, to paths of different lengths under WORK_DIR,
#   a second apart and under different umasks, then configures, builds and
#   packages each copy with PRESET's configure, build and package presets
#   (not its tests, which would run this test again) and the compiler
#   CXX_COMPILER, and requires the .deb and .ddeb files the two made to be
#   identical. A third copy, built under umask 077, must make the same
#   .ddeb and a .deb whose members are the same. When they differ,
#   diffoscope's report on them is printed, its first lines on the console
#   and in full in WORK_DIR/diffoscope.txt.
#
# Each copy is a clone of SOURCE_DIR's repository without a checkout, into
# which the working tree's files are copied as they are now, uncommitted
# changes included, build directories and other ignored files left out: the
# test checks the tree it is run from, and each copy still has the history
# that the packages' member times are taken from. SOURCE_DATE_EPOCH is
# removed from the builds' environment, so that the time is that of the last
# commit, as in a build without it.
#
# Nothing outside WORK_DIR is changed; the copies are removed when the
# packages are the same, and kept for a look when they are not.
set -uo pipefail

if (($# != 6)); then
    echo "usage: $0 CMAKE CPACK SOURCE_DIR WORK_DIR PRESET CXX_COMPILER" >&2
    exit 2
fi
cmake=$1 cpack=$2 source=$3 work=$4 preset=$5 cxx=$6
# diffoscope's report is long: the console gets the start of each package's.
report_lines=40

# shellcheck source=tests/package/checks.sh
source "$(dirname "$0")/checks.sh"
require_tools git:git diffoscope:diffoscope-minimal dpkg-deb:dpkg cmp:diffutils ar:binutils
finish() { finish_checks "files kept in $work"; }

# The top of a checkout of its own: a copy is a clone of its repository.
if ! git -C "$source" rev-parse --verify --quiet HEAD >/dev/null 2>&1 ||
    [[ ! $(git -C "$source" rev-parse --show-toplevel) -ef $source ]]; then
    echo "skipped: $source is not the top of a git checkout with a commit, which the packages' member times are taken from"
    exit 77
fi
epoch=$(git -C "$source" log -1 --format=%ct)

rm -rf "$work"
mkdir -p "$work" || exit 1

# copy_tree DEST: SOURCE_DIR's repository and its working tree's files.
copy_tree() {
    local dest=$1
    git clone --quiet --no-checkout "$source" "$dest" || return
    # Tracked files deleted in the working tree are not copied: the copy is
    # the tree as it is, not as it was committed.
    (cd "$source" && git ls-files -z --cached --others --exclude-standard -- . ':(exclude)build/' |
        while IFS= read -r -d '' file; do
            [[ ! -e $file && ! -L $file ]] || printf '%s\0' "$file"
        done | tar --create --null --no-recursion --files-from=-) |
        # Extracted with the time of the copy (-m), not the files' own times,
        # and with the modes the umask gives, even to root.
        tar --extract -m --no-same-permissions --directory "$dest" || return
    # The index as a checkout's, so that git status in a kept copy shows
    # what the copy changes.
    git -C "$dest" reset --quiet
}

# build NAME COPY_UMASK BUILD_UMASK: copies the source to
# WORK_DIR/NAME/heapmark and makes the packages there, into WORK_DIR/NAME/out.
build() {
    local name=$1 copy_mask=$2 build_mask=$3
    local dir=$work/$name/heapmark log=$work/$name.log
    echo "--- copy (umask $copy_mask) and build (umask $build_mask) $name"
    (
        mkdir -p "$work/$name"
        (umask "$copy_mask" && copy_tree "$dir") || exit 1
        umask "$build_mask"
        cd "$dir" || exit 1
        unset SOURCE_DATE_EPOCH
        "$cmake" --preset "$preset" -DCMAKE_CXX_COMPILER="$cxx" &&
            "$cmake" --build --preset "$preset" &&
            "$cpack" --preset "$preset" -B "$work/$name/out"
    ) >"$log" 2>&1
    local status=$?
    if ((status != 0)); then
        tail -30 "$log"
        fail "the build in $dir failed (status $status); its output: $log"
        finish
    fi
}

# The second copy is at a longer path, made later, and its files have other
# modes, as a checkout made under another umask has. Both are built under
# umask 022, as dpkg-buildpackage sets it. A third is built under umask 077:
# cpack gives the three members of the .deb itself (debian-binary,
# control.tar.gz, data.tar.gz) the modes its umask gives, and that is the
# one difference allowed there.
build 1 0022 0022
sleep 1
build second-copy-at-a-longer-path 0077 0022
build umask-077 0022 0077
out1=$work/1/out
out2=$work/second-copy-at-a-longer-path/out
out3=$work/umask-077/out

echo "--- compare"
packages() { (cd "$1" && find . -maxdepth 1 -type f \( -name '*.deb' -o -name '*.ddeb' \) -printf '%f\n' | sort); }
made=$(packages "$out1")
# Each package comes with its -dbgsym package: heapmark, or heapmark-static,
# and heapmark-check where the build makes it.
debs=$(grep -c '\.deb$' <<<"$made")
if ((debs == 0)) || [[ $(grep -c '\.ddeb$' <<<"$made") != "$debs" ]]; then
    fail "the first build made $(paste -sd ' ' <<<"$made"), not a .ddeb for each .deb"
    finish
fi
for out in "$out2" "$out3"; do
    [[ $(packages "$out") == "$made" ]] ||
        fail "the builds made different files: $(paste -sd ' ' <<<"$made") and, in $out, $(packages "$out" | paste -sd ' ')"
done
((failures == 0)) || finish

# same_members A B: the two packages hold the same members, byte for byte,
# in the same order; the members' own modes may differ.
same_members() {
    local member
    [[ $(ar t "$1") == "$(ar t "$2")" ]] || return 1
    for member in $(ar t "$1"); do
        cmp -s <(ar p "$1" "$member") <(ar p "$2" "$member") || return 1
    done
}

different=() # pairs of packages for diffoscope
while read -r file; do
    if cmp -s "$out1/$file" "$out2/$file"; then
        echo "same: $(sha256sum "$out1/$file" | cut -d' ' -f1)  $file"
    else
        different+=("$out1/$file" "$out2/$file")
        fail "$file differs between the two builds under umask 022"
    fi
    if [[ $file == *.ddeb ]] && ! cmp -s "$out1/$file" "$out3/$file"; then
        different+=("$out1/$file" "$out3/$file")
        fail "$file built under umask 077 differs from the one built under umask 022"
    elif [[ $file == *.deb ]] && ! same_members "$out1/$file" "$out3/$file"; then
        different+=("$out1/$file" "$out3/$file")
        fail "$file built under umask 077 has other members than the one built under umask 022"
    fi
done <<<"$made"

if ((${#different[@]})); then
    report=$work/diffoscope.txt
    : >"$report"
    for ((i = 0; i < ${#different[@]}; i += 2)); do
        diffoscope --text - --no-progress "${different[i]}" "${different[i + 1]}" >"$work/diffoscope.part" 2>&1
        lines=$(wc -l <"$work/diffoscope.part")
        echo "--- diffoscope ${different[i]#"$work"/} ${different[i + 1]#"$work"/} ($lines lines$( ((lines <= report_lines)) || echo ", the first $report_lines"))"
        head -n "$report_lines" "$work/diffoscope.part"
        cat "$work/diffoscope.part" >>"$report"
    done
    rm -f "$work/diffoscope.part"
    echo "--- diffoscope's whole report: $report"
    finish
fi

# The time they agree on is the last commit's, not one that the build made up.
echo "--- member times"
expected_time=$(TZ=UTC date -d "@$epoch" '+%Y-%m-%d %H:%M:%S')
while read -r file; do
    times=$(dpkg-deb --fsys-tarfile "$out1/$file" | TZ=UTC tar --list --verbose --full-time |
        awk '{ print $4 " " $5 }' | sort -u | paste -sd ' ')
    [[ $times == "$expected_time" ]] ||
        fail "$file's members have the times $times, not the last commit's, $expected_time"
done <<<"$made"

((failures)) || rm -rf "$work"/*/heapmark
finish
