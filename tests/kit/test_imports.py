"""The shape of heapmark-check's package (kit/heapmark_check), read from its
imports with ast: the modules that run programs sit beside the views, below
the command, and neither reaches the other; the views draw the command's
JSON document, which the runs build; no module imports itself back through
another.

Each module is in one layer, so that a module added must be placed:
  command  the entry (cli), which runs the session and draws its document
  runs     what starts programs, watches them and judges what they did
  views    what draws the document in a format: text, JSON, JUnit, HTML, SVG
  model    what both share: the document, the map's grammar and words, the
           verdicts and statuses; it runs nothing and draws nothing
"""

import ast
import pathlib
import unittest

PACKAGE = pathlib.Path(__file__).resolve().parents[2] / "kit" / "heapmark_check"

LAYERS = {
    "command": {"__init__", "cli"},
    "runs": {"runner", "private_tmp", "programs", "session", "runs", "checker_files", "clean", "faults_run",
             "map_run", "judge", "normalise", "kept", "run_output"},
    "views": {"report", "html", "picture", "sizes_picture", "canvas", "progress", "output"},
    "model": {"document", "map_points", "map_words", "map_json", "verdicts", "statuses", "controls"},
}
# Which layers each layer may import from.
MAY_IMPORT = {
    "command": {"command", "runs", "views", "model"},
    "runs": {"runs", "model"},
    "views": {"views", "model"},
    "model": {"model"},
}


def imports_in(source, name="<module>"):
    """The package's own modules that a module's source imports, by name."""
    tree = ast.parse(source, name)
    found = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom):
            if node.level == 1 and node.module:
                found.add(node.module.split(".")[0])
            elif node.level == 1:
                found.update(alias.name for alias in node.names)
            elif node.level == 0 and (node.module or "").startswith("heapmark_check"):
                rest = node.module.split(".")[1:]
                found.update(rest[:1] if rest else [alias.name for alias in node.names])
        elif isinstance(node, ast.Import):
            for alias in node.names:
                parts = alias.name.split(".")
                if parts[0] == "heapmark_check" and len(parts) > 1:
                    found.add(parts[1])
    return found


def graph(directory=PACKAGE):
    return {path.stem: imports_in(path.read_text(), str(path)) for path in sorted(directory.glob("*.py"))}


def layer_of(module):
    return next((name for name, members in LAYERS.items() if module in members), None)


def problems(imports):
    """What breaks the package's shape: a module in no layer, an import
    across layers that may not meet, an import of no module, and each
    cycle."""
    found = []
    for module, imported in sorted(imports.items()):
        if layer_of(module) is None:
            found.append("{}: in no layer (place it in LAYERS)".format(module))
            continue
        for other in sorted(imported):
            if other not in imports:
                found.append("{} imports {}, which is no module of the package".format(module, other))
            elif layer_of(other) not in MAY_IMPORT[layer_of(module)]:
                found.append("{} ({}) imports {} ({})".format(module, layer_of(module), other, layer_of(other)))
    found += ["a cycle: " + " -> ".join(cycle) for cycle in cycles(imports)]
    return found


def cycles(imports):
    """One cycle through each module that is on one, as a path back to it."""
    found, done = [], set()

    def visit(module, path):
        if module in path:
            cycle = path[path.index(module):] + [module]
            if not done & set(cycle):
                found.append(cycle)
                done.update(cycle)
            return
        for other in sorted(imports.get(module, ())):
            visit(other, path + [module])

    for module in sorted(imports):
        visit(module, [])
    return found


class ImportsTest(unittest.TestCase):
    def test_layers_and_no_cycle(self):
        self.assertEqual(problems(graph()), [])

    def test_every_layer_named_is_there(self):
        # A module renamed or gone leaves no stale name behind in LAYERS.
        modules = set(graph())
        self.assertEqual({name for members in LAYERS.values() for name in members} - modules, set())

    def test_the_rules_catch(self):
        # The reader and the rules on made-up graphs: each fault is found.
        cases = [
            ({"session": {"report"}, "report": set()}, ["session (runs) imports report (views)"]),
            ({"html": {"session"}, "session": set()}, ["html (views) imports session (runs)"]),
            ({"document": {"html"}, "html": set()}, ["document (model) imports html (views)"]),
            ({"runner": {"judge"}, "judge": {"runner"}}, ["a cycle: judge -> runner -> judge"]),
            ({"stray": set()}, ["stray: in no layer (place it in LAYERS)"]),
            ({"cli": {"gone"}}, ["cli imports gone, which is no module of the package"]),
            ({"cli": {"session", "report"}, "session": {"document"}, "report": {"document"}, "document": set()}, []),
        ]
        for imports, expected in cases:
            with self.subTest(imports=imports):
                self.assertEqual(problems(imports), expected)

    def test_imports_read(self):
        source = ("import os\nfrom . import judge, document as documents\nfrom .runner import Job\n"
                  "from heapmark_check import html\nimport heapmark_check.picture\n"
                  "def late():\n    from . import report\n")
        self.assertEqual(imports_in(source), {"judge", "document", "runner", "html", "picture", "report"})


if __name__ == "__main__":
    unittest.main()
