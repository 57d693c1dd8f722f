#!/usr/bin/env python3
"""tests/packages.txt, the Debian packages tests/run installs, against the
packages the build and the scripts name when a tool is missing: every one of
them must be on the list, or a fresh machine gets a test skipped for a
missing tool (which tests/run fails on) rather than the package installed.

Read from: heapmark_find_tool(VARIABLE KIND NAME PACKAGE) in
tests/CMakeLists.txt, `require_tools TOOL:PACKAGE...` in tests/package/*.sh,
and `missing COMMAND WHAT PACKAGE` in bench/run. Each line of the list
holds one package and, after a #, what needs it; no package twice.

  packages_test.py [ROOT]   exits 1, naming each problem, if there is any
"""

import pathlib
import re
import sys


def listed(text):
    """The packages of the list, in order, and the problems of its lines."""
    packages, problems = [], []
    for number, line in enumerate(text.splitlines(), 1):
        words = line.split("#", 1)[0].split()
        if not words:
            continue
        if len(words) > 1 or not re.fullmatch(r"[a-z0-9][a-z0-9+.-]+", words[0]):
            problems.append("tests/packages.txt:{}: not one Debian package name: {}".format(number, line))
            continue
        if words[0] in packages:
            problems.append("tests/packages.txt:{}: {} a second time".format(number, words[0]))
        packages.append(words[0])
    return packages, problems


def named(root):
    """{package: where it is named} for the packages the build and the
    scripts name for a missing tool (a name that CMake or the shell makes up
    from a variable is left out)."""
    found = {}

    def add(package, where):
        if "$" not in package:
            found.setdefault(package, where)

    cmake = (root / "tests" / "CMakeLists.txt").read_text()
    for match in re.finditer(r"heapmark_find_tool\(\s*(\S+)\s+(?:program|library)\s+(\S+)\s+([^\s)]+)", cmake):
        add(match.group(3), "tests/CMakeLists.txt: " + match.group(1))
    for script in sorted((root / "tests" / "package").glob("*.sh")):
        for line in script.read_text().splitlines():
            words = line.split()
            if words[:1] == ["require_tools"]:
                for word in words[1:]:
                    tool, _, package = word.partition(":")
                    if package:
                        add(package, "{}: {}".format(script.relative_to(root), tool))
    bench = (root / "bench" / "run").read_text()
    for match in re.finditer(r"\|\| missing (?:\"[^\"]*\"|\S+) \"[^\"]*\" (\S+)$", bench, re.MULTILINE):
        add(match.group(1), "bench/run")
    return found


def problems(root):
    packages, found = listed((root / "tests" / "packages.txt").read_text())
    names = named(root)
    for package, where in sorted(names.items()):
        if package not in packages:
            found.append("{} names the Debian package {}, which tests/packages.txt lacks".format(where, package))
    return found, len(packages), len(names)


def main(argv):
    root = pathlib.Path(argv[1]) if len(argv) > 1 else pathlib.Path(__file__).resolve().parents[1]
    found, listed_count, named_count = problems(root)
    for problem in found:
        print(problem)
    if found:
        return 1
    print("tests/packages.txt: {} packages, the {} that the build and the scripts name among them".format(
        listed_count, named_count))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
