#!/usr/bin/env python3
"""Runs the README's heapmark-check example (the command under "Check your
own checker") with a build's heapmark-check, and prints its output, or
writes it into the README between the block's marker comments. The README
shows what the command prints here; tests/kit/test_command.py (MemcheckTest)
runs it again and fails where the README's copy differs but for the seconds.

  readme_example.py [--build DIR]                 print the output
  readme_example.py [--build DIR] --write README  rewrite the README's copy

DIR is the build whose heapmark-check runs the command, build/release of the
source tree by default; it must build the faults (HEAPMARK_FAULTS=ON).
"""

import argparse
import pathlib
import shlex
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
SECTION = "## Check your own checker"
COMMAND = "./build/release/heapmark-check"
MARKERS = ("<!-- heapmark-check output: checked by tests/kit/test_command.py (MemcheckTest) -->",
           "<!-- end of heapmark-check output -->")


def example_command(text):
    """The example's command as words: the first line of the first shell
    block of the section."""
    section = text[text.index(SECTION):]
    command = section[section.index("```sh\n") + 6:]
    return shlex.split(command[:command.index("\n")])


def run(words, build):
    if words[0] != COMMAND:
        raise SystemExit("readme_example.py: the README's example does not start with {}".format(COMMAND))
    program = build / "heapmark-check"
    if not program.exists():
        raise SystemExit("readme_example.py: {} is not built (cmake --build --preset release)".format(program))
    result = subprocess.run([str(program)] + words[1:], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, universal_newlines=True)
    if result.returncode != 0:
        raise SystemExit("readme_example.py: the example exits {}, not 0:\n{}{}".format(
            result.returncode, result.stdout, result.stderr))
    return result.stdout


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=pathlib.Path, default=ROOT / "build" / "release")
    parser.add_argument("--write", type=pathlib.Path, metavar="README")
    args = parser.parse_args(argv[1:])
    readme = args.write or ROOT / "README.md"
    text = readme.read_text()
    output = run(example_command(text), args.build)
    if not args.write:
        sys.stdout.write(output)
        return 0
    begin, end = MARKERS
    head, rest = text.split(begin + "\n", 1)
    _, tail = rest.split(end + "\n", 1)
    readme.write_text(head + begin + "\n```text\n" + output + "```\n" + end + "\n" + tail)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
