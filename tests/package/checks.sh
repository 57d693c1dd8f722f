# shellcheck shell=bash
# Shared by the shell tests (sourced): a failure count, the skip for a missing
# tool, the check of an installed heapmark's run, and the scratch root the
# package tests install into.

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# Ends the test: status 1 and the count when a check failed.
finish_checks() {
    if ((failures)); then
        echo "$failures check(s) failed${1:+; $1}"
        exit 1
    fi
    echo "all checks passed"
    exit 0
}

# require_tools TOOL:PACKAGE...: skips the test (status 77, which ctest
# counts as skipped) naming the first missing tool and its Debian package.
require_tools() {
    local tool
    for tool in "$@"; do
        if ! command -v "${tool%%:*}" >/dev/null; then
            echo "missing tool: ${tool%%:*} (Debian package ${tool#*:})"
            exit 77
        fi
    done
}

# check_run PROGRAM WORK_DIR: the program writes exactly the 20 bytes, nothing
# on standard error, and exits 0.
check_run() {
    local program=$1 work=$2 status
    "$program" </dev/null >"$work/stdout" 2>"$work/stderr"
    status=$?
    ((status == 0)) || fail "$program exited with status $status"
    printf 'begin app1begin app2' | cmp -s - "$work/stdout" ||
        fail "$program wrote $(od -An -c "$work/stdout" | tr -s ' '), expected exactly 'begin app1begin app2'"
    [[ ! -s $work/stderr ]] || fail "$program wrote to standard error: $(cat -v "$work/stderr")"
}

# documentation_files DOCDIR: heapmark's documentation as installed in
# DOCDIR, by the package and by cmake --install alike.
documentation_files() {
    local name picture
    for name in README.md bench/README.md docs/behaviour.md docs/checkers.md docs/heapmark-check.md \
        docs/map-read.svg docs/map-write.svg docs/report.html docs/sizes.md docs/targets.md docs/testing.md \
        docs/windows.md; do
        echo "$1/$name"
    done
    # A picture by block size for each case the source tree has one of.
    for picture in "$(dirname "${BASH_SOURCE[0]}")"/../../docs/sizes/*.svg; do
        [[ -e $picture ]] && echo "$1/docs/sizes/${picture##*/}"
    done
}

# kit_files PREFIX: the files of heapmark-check's programs and package as
# installed, each path PREFIX followed by lib/heapmark/... or share/...
# (PREFIX empty for paths relative to an install prefix, /usr/ for the
# Debian package). Fails when kit/faults.py names no twins or no probes.
kit_files() {
    local faults_py faults twins probes id name module
    faults_py=$(dirname "${BASH_SOURCE[0]}")/../../kit/faults.py
    faults=$(python3 -B "$faults_py" list | awk '{print $1}')
    twins=$(python3 -B "$faults_py" twins)
    probes=$(python3 -B "$faults_py" probes)
    [[ -n $twins && -n $probes ]] || return 1
    echo "${1}lib/heapmark/clean/heapmark"
    echo "${1}lib/heapmark/busier/heapmark"
    echo "${1}lib/heapmark/private-tmp"
    for id in $faults; do echo "${1}lib/heapmark/faults/$id/heapmark"; done
    for id in $twins; do echo "${1}lib/heapmark/intact/$id/heapmark"; done
    for name in $probes; do
        echo "${1}lib/heapmark/probe-faults/$name/heapmark"
        echo "${1}lib/heapmark/probe-intact/$name/heapmark"
    done
    echo "${1}share/heapmark-check/heapmark_check_layout.json"
    for module in "$(dirname "${BASH_SOURCE[0]}")"/../../kit/heapmark_check/*.py; do
        echo "${1}share/heapmark-check/heapmark_check/$(basename "$module")"
    done
    echo "${1}share/heapmark/faults.py"
    echo "${1}share/heapmark/main.cpp"
    echo "${1}share/doc/heapmark-check/report.html"
}

# check_readme_links README: every relative link of the installed README
# leads to an installed file, as it did in the source tree.
check_readme_links() {
    local readme=$1 link dir
    dir=$(dirname "$readme")
    [[ -f $readme ]] || {
        fail "no README at $readme"
        return
    }
    # Code (fenced blocks and `spans`) holds no links: `operator new[](128)`
    # is a C++ name, not a link to "128".
    # shellcheck disable=SC2016 # the backquotes are Markdown's, for sed, not the shell's
    while read -r link; do
        [[ -f $dir/$link ]] || fail "the installed README links to $link, which is not installed beside it"
    done < <(sed '/^```/,/^```/d; s/`[^`]*`//g' "$readme" | grep -oE '\]\([^):#]+\)' | sed 's/^](//; s/)$//')
}

# scratch_root DIR: an empty root (DIR/root) with a dpkg database of its own
# (DIR/admin, logging to DIR/dpkg.log), which starts with the dependencies
# (the array depends) as the system has them, so that dpkg checks
# them as it would on the real system.
# shellcheck disable=SC2154 # depends is the sourcing test's
scratch_root() {
    root=$1/root admin=$1/admin dpkg_log=$1/dpkg.log
    rm -rf "$root" "$admin"
    mkdir -p "$root" "$admin/info" "$admin/updates" "$admin/triggers"
    dpkg-query --status "${depends[@]}" >"$admin/status" || fail "dependencies not installed on this system"
    dpkg-query --show --showformat='${binary:Package}\n' "${depends[@]}" | while read -r name; do
        : >"$admin/info/$name.list"
    done
}
dpkg_scratch() {
    local force=()
    ((EUID == 0)) || force=(--force-not-root)
    dpkg --instdir="$root" --admindir="$admin" --log="$dpkg_log" "${force[@]}" "$@"
}
status_of() { dpkg-query --admindir="$admin" --show --showformat='${Status}' "$1" 2>/dev/null; }
