"""The CMake presets (CMakePresets.json and cmake/presets/*.json), written
from one small source, cmake/presets/configurations.json: each
configuration once, with what its test and package presets add.

For each configuration of a family the source names, CMake needs a
configure preset, a build preset, a test preset unless the source says it
has no tests ("test": null), a package preset where it names one, and a
workflow preset that runs them in that order, the tests last; every one of
them repeats the configuration's name. A `target` entry is a pair of
configurations built for another architecture and run under its emulator:
linux-TARGET, with the program's faults, and linux-TARGET-static, with the
C++ runtime linked statically.

  tools/run presets --check [--root DIR]    exits 1, naming each file that differs
  tools/run presets --write [--root DIR]    writes them all again

--root: the tree whose files (and source) are meant, by default this one.
"""

import argparse
import json
import pathlib
import sys

from heapmark_tools import generated_blocks

ROOT = pathlib.Path(__file__).resolve().parents[2]
SOURCE = ROOT / "cmake" / "presets" / "configurations.json"
COMMAND = "tools/run presets --write"


def expanded(entry):
    """The configurations of one entry of a family."""
    if "target" not in entry:
        return [entry]
    name = "linux-" + entry["target"]
    toolchain = "${sourceDir}/cmake/toolchains/" + name + ".cmake"
    run = "run under {}; the tests stay host programs".format(entry["emulator"])
    inherits = ["base", "strict", "gcc"]
    return [
        {"name": name, "displayName": "{}, {}".format(entry["system"], run), "inherits": inherits,
         "cacheVariables": {"CMAKE_BUILD_TYPE": "Release", "HEAPMARK_TARGET_TOOLCHAIN": toolchain,
                            "HEAPMARK_FAULTS": "ON"}},
        {"name": name + "-static", "displayName": "{}, C++ runtime linked statically, {}".format(entry["system"], run),
         "inherits": inherits,
         "cacheVariables": {"CMAKE_BUILD_TYPE": "Release", "HEAPMARK_TARGET_TOOLCHAIN": toolchain,
                            "HEAPMARK_STATIC_RUNTIME": "ON"}},
    ]


def family_document(version, configurations):
    kinds = {"configurePresets": [], "buildPresets": [], "testPresets": [], "packagePresets": [],
             "workflowPresets": []}
    for configuration in configurations:
        configure = {key: value for key, value in configuration.items() if key not in ("test", "package")}
        name = configure["name"]
        kinds["configurePresets"].append(configure)
        kinds["buildPresets"].append({"name": name, "configurePreset": name})
        steps = [{"type": "configure", "name": name}, {"type": "build", "name": name}]
        if configuration.get("package") is not None:
            kinds["packagePresets"].append(dict({"name": name, "configurePreset": name}, **configuration["package"]))
            steps.append({"type": "package", "name": name})
        if "test" not in configuration or configuration["test"] is not None:
            kinds["testPresets"].append(dict({"name": name, "inherits": ["base"], "configurePreset": name},
                                             **(configuration.get("test") or {})))
            steps.append({"type": "test", "name": name})
        kinds["workflowPresets"].append({"name": name, "steps": steps})
    document = {"version": version, "include": ["base.json"]}
    document.update((kind, presets) for kind, presets in kinds.items() if presets)
    return document


def documents(source, root=ROOT):
    """{path: text} of every presets file the source makes."""
    version = source["version"]
    files = {root / "CMakePresets.json": {
        "version": version, "cmakeMinimumRequired": source["cmakeMinimumRequired"],
        "include": ["cmake/presets/{}.json".format(family["name"]) for family in source["families"]]}}
    files[root / "cmake" / "presets" / "base.json"] = dict({"version": version}, **source["hidden"])
    for family in source["families"]:
        configurations = [configuration for entry in family["presets"] for configuration in expanded(entry)]
        files[root / "cmake" / "presets" / (family["name"] + ".json")] = family_document(version, configurations)
    return {path: json.dumps(document, indent=2) + "\n" for path, document in files.items()}


def main(argv):
    parser = argparse.ArgumentParser(prog="tools/run presets", description=__doc__.split("\n\n")[0])
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument("--check", action="store_true")
    mode.add_argument("--write", action="store_true")
    parser.add_argument("--root", type=pathlib.Path, default=ROOT)
    options = parser.parse_args(argv)
    source = options.root / SOURCE.relative_to(ROOT)
    try:
        wanted = documents(json.loads(source.read_text()), options.root)
    except (OSError, ValueError, KeyError) as error:
        print("{}: cannot be read: {!r}".format(source, error))
        return 1
    return generated_blocks.settle(wanted, options.write, source, COMMAND)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
