"""The copies of generated text that the docs keep between marker comments,
checked against or rewritten from what a script prints now
(tools/heapmark_tools/checker_table.py, tools/heapmark_tools/fault_matrix.py)."""

import difflib
import pathlib
import sys


def check_or_write(mode, paths, blocks, script):
    """mode is --check or --write; blocks are (what, (begin, end), render)
    for each kind of block the script makes, render printing its text. A file
    must hold at least one of them. Returns the exit status: 1 where a copy
    differs (with a diff) or a file holds none."""
    rendered = {}
    status = 0
    for name in paths:
        path = pathlib.Path(name)
        text = path.read_text()
        found = [block for block in blocks if block[1][0] in text]
        if not found:
            print("{}: no {} between marker comments".format(path, " or ".join(what for what, _, _ in blocks)))
            status = 1
        for what, (begin, end), render in found:
            if what not in rendered:
                rendered[what] = render()
            wanted = rendered[what]
            head, rest = text.split(begin + "\n", 1)
            have, tail = rest.split(end + "\n", 1)
            if mode == "--write":
                text = head + begin + "\n" + wanted + end + "\n" + tail
            elif have != wanted:
                sys.stdout.writelines(difflib.unified_diff(have.splitlines(True), wanted.splitlines(True),
                                                           str(path), "tests/checkers/*.test"))
                print("{}'s {} differs from the case files; rewrite it with:\n"
                      "  python3 tests/docs/{} --write {}".format(path, what, script, path))
                status = 1
        if mode == "--write":
            path.write_text(text)
    return status
