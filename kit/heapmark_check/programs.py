"""The programs heapmark-check runs: where this copy finds them (its layout,
a data file that the build writes beside the command or in its data
directory), or how it builds them with a user's compiler (--build)."""

import collections
import json
import os
import shlex
import shutil
import sys

from .statuses import EXIT_CANNOT_RUN, Stop, Usage
from .runner import Job

LAYOUT_FILE = "heapmark_check_layout.json"
# A copy with no layout file is the source tree's: the sources for --build,
# and no builds.
SOURCE_TREE = {"version": "1.0.0", "sources": "../../src", "kit": ".."}


class Layout:
    """Where one copy of heapmark-check finds its files: paths absolute, or
    relative to the layout file's directory (the package's, for the source
    tree's copy). Builds are templates holding {id} where a fault's or a
    probe's name goes."""

    KEYS = ("clean", "fault", "twin", "probe", "probe_twin", "neutral", "sources", "kit", "private_tmp")

    def __init__(self, values, base):
        self.version = values.get("version", "")
        self.paths = {key: values.get(key) for key in self.KEYS}
        self.base = base

    @classmethod
    def load(cls, path):
        """The layout of a layout file; the source tree's without one."""
        if path is None:
            return cls(SOURCE_TREE, os.path.dirname(os.path.abspath(__file__)))
        with open(path) as file:
            return cls(json.load(file), os.path.dirname(os.path.abspath(path)))

    def path(self, key, name=None):
        value = self.paths.get(key)
        if value is None:
            return None
        if name is not None:
            value = value.replace("{id}", name)
        return os.path.normpath(os.path.join(self.base, value))

    def faults_module(self):
        """The fault definitions (kit/faults.py), imported from the kit's directory."""
        sys.path.insert(0, self.path("kit"))
        try:
            import faults
        finally:
            sys.path.pop(0)
        return faults


class Programs:
    """Paths of the builds one command runs: the clean program, the faults,
    the faults' own twins and the probes and their twins, by name, and the
    neutral control; `says`, the lines they print of their own when they
    cannot do their fault."""

    def __init__(self, clean, faults, twins, probes=None, probe_twins=None, neutral=None):
        self.clean = clean
        self.neutral = neutral
        self.faults = faults
        self.twins = twins
        self.probes = probes or {}
        self.probe_twins = probe_twins or {}
        self.says = ()


# Where the builds lie in a directory of them: --programs DIR's, and those
# --build makes. intact/ is as long as faults/, and probe-intact/ as
# probe-faults/: a checker that counts
# instructions counts those spent reading the program's path, and a fault's
# count must differ from its twin's by the fault alone; so is busier/, the
# neutral control's.
PLACES = {"clean": "clean/heapmark", "fault": "faults/{id}/heapmark", "twin": "intact/{id}/heapmark",
          "probe": "probe-faults/{id}/heapmark", "probe_twin": "probe-intact/{id}/heapmark",
          "neutral": "busier/heapmark"}


def programs_in(layout, fault_ids, twin_ids, probe_names):
    return Programs(layout.path("clean"),
                    {name: layout.path("fault", name) for name in fault_ids},
                    {name: layout.path("twin", name) for name in twin_ids},
                    {name: layout.path("probe", name) for name in probe_names},
                    {name: layout.path("probe_twin", name) for name in probe_names},
                    layout.path("neutral"))


def installed_programs(layout, fault_ids, twin_ids, probe_names, programs_dir=None):
    """The builds that come with this copy, or those under --programs DIR."""
    if programs_dir:
        layout = Layout(PLACES, os.path.abspath(programs_dir))
        if not os.path.isfile(layout.path("clean")):
            raise Usage("--programs {}: it holds no clean/heapmark".format(programs_dir))
    elif layout.path("clean") is None:
        raise Stop(EXIT_CANNOT_RUN, "this heapmark-check, the source tree's, has no builds to run: give --build,"
                   " or run build/PRESET/heapmark-check of a build made with HEAPMARK_FAULTS=ON")
    elif not os.path.isfile(layout.path("clean")):
        raise Stop(EXIT_CANNOT_RUN, "the clean program's build is not where it should be: {}".format(
            layout.path("clean")))
    return programs_in(layout, fault_ids, twin_ids, probe_names)


def build_programs(command, layout, faults, fault_ids, twin_ids, probe_names, workdir, runner):
    """Compiles the clean program, each fault, its twin and the probes named
    from the sources with the user's compiler and flags."""
    argv = shlex.split(command)
    if not argv:
        raise Usage("--build: no compiler given")
    if not shutil.which(argv[0]):
        raise Stop(EXIT_CANNOT_RUN, "--build: the compiler `{}` was not found".format(argv[0]))
    try:
        with open(os.path.join(layout.path("sources"), "main.cpp")) as file:
            source = file.read()
    except OSError as error:
        raise Stop(EXIT_CANNOT_RUN, "--build: the program's source is not here: {}".format(error))
    texts = collections.OrderedDict()  # (kind of build, name) -> (what, source text)
    texts[("clean", None)] = ("the clean program", source)
    try:
        texts[("neutral", None)] = ("the neutral control", faults.neutral_source(source))
        for name in fault_ids:
            texts[("fault", name)] = ("the fault `{}`".format(name), faults.faulty_source(source, name))
        for name in twin_ids:
            texts[("twin", name)] = ("the twin of `{}`".format(name), faults.twin_source(source, name))
        for name in probe_names:
            texts[("probe", name)] = ("the probe `{}`".format(name), faults.probe_source(source, name))
            texts[("probe_twin", name)] = ("the twin of the probe `{}`".format(name),
                                           faults.probe_source(source, name, twin=True))
    except SystemExit as error:
        raise Stop(EXIT_CANNOT_RUN, "--build: {}".format(error))
    places = Layout(PLACES, workdir)
    queue = collections.deque()
    for (kind, name), (what, text) in texts.items():
        directory = os.path.dirname(places.path(kind, name))
        os.makedirs(directory)
        # Each is main.cpp, and the program heapmark, so that a checker names
        # them alike.
        with open(os.path.join(directory, "main.cpp"), "w") as file:
            file.write(text)
        # A fault that needs a thread library or a switch gets it, and its twin alike.
        flags = faults.build_flags(name, argv) if kind in ("fault", "twin") else []
        job = Job(what, argv + flags + ["main.cpp", "-o", "heapmark"], directory, os.path.join(directory, "compile"),
                  600)
        queue.append(job)
    order = list(queue)
    failed = []
    runner.run(queue, lambda job: failed.append(job) if job.status != 0 else None)
    if failed:
        failed.sort(key=order.index)
        job = failed[0]
        reason = str(job.error) if job.error else "status {}".format(job.status)
        text = (job.output("err") + job.output("out")).decode("utf-8", "replace").rstrip("\n")
        others = "" if len(failed) == 1 else " (and {} more of the {} builds)".format(len(failed) - 1, len(order))
        raise Stop(EXIT_CANNOT_RUN, "--build `{}` could not build {} ({}){}:".format(command, job.name, reason, others),
                   text)
    return programs_in(places, fault_ids, twin_ids, probe_names)
