"""The files a checker writes: its report, read where {report} names it
(collect_reports), and the files no report read, inside the runs'
directories or where its arguments name them, for the note that tells
how to have them read (unread_note)."""

import collections
import os
import re

from . import run_output


def collect_reports(prefix):
    """Every file whose path starts with the prefix, in name order, each
    ending with a newline: read as one output (run_output.read_files)."""
    directory = os.path.dirname(prefix)
    paths = []
    for root, dirs, files in os.walk(directory):
        dirs.sort()
        paths += [os.path.join(root, name) for name in sorted(files) if os.path.join(root, name).startswith(prefix)]
    return run_output.read_files(paths, newline=True)


def unread_in_directory(run):
    """The files a run left in its working directory that no report reads:
    all but those that begin with its {report} prefix, which the session
    reads (or the report command is given)."""
    found = []
    cwd = run.job.cwd
    for root, dirs, files in os.walk(cwd):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(root, name)
            if not path.startswith(run.report_prefix):
                found.append(os.path.relpath(path, cwd))
    return found


# An expansion in a file name that a checker makes per run (valgrind's %p,
# %q{VAR}): the argument's fixed parts name the files.
NAME_PATTERN = re.compile(r"%q\{[^}]*\}|%.")


def named_by_arguments(args, workdir, since):
    """{argument: [path...]}: the files outside the session's directory that
    an argument (an option's value, an assignment's, or the argument itself)
    names and that were written since `since` (a time.time()): the file
    itself, or those whose names begin with it (a prefix) or fit its
    per-run pattern (/dir/vg.%p). `args`: (argument, the run's directory,
    the program) of each run's arguments; a relative path is the run's."""
    found = {}
    seen = set()
    for arg, cwd, program in args:
        value = arg.split("=", 1)[1] if "=" in arg else arg
        if os.sep not in value or value == program:
            continue
        path = os.path.normpath(os.path.join(cwd, value))
        if path.startswith(workdir + os.sep) or path in seen:
            continue
        seen.add(path)
        directory, name = os.path.split(path)
        if not name:
            continue
        fits = re.compile("".join(".+" if NAME_PATTERN.fullmatch(part) else re.escape(part)
                                  for part in re.split("(" + NAME_PATTERN.pattern + ")", name) if part))
        try:
            entries = sorted(os.listdir(directory))
        except OSError:
            continue
        for entry in entries:
            full = os.path.join(directory, entry)
            try:
                written = os.path.isfile(full) and os.path.getmtime(full) >= since
            except OSError:
                written = False
            if written and fits.match(entry):
                found.setdefault(arg, []).append(full)
    return found


def unread_note(session):
    """A note naming the files the checker's runs wrote that no report read,
    and how to have them read; None where there are none."""
    local = set()
    # Each argument once: every run's are alike but for the program and the
    # run's directory, inside the session's.
    args = collections.OrderedDict()
    for program in session.programs.values():
        if not program.checked:
            continue
        for run in program.runs:
            if run.job.status is None:
                continue
            local.update(unread_in_directory(run))
            for arg in run.job.argv[1:]:
                args.setdefault((arg, run.job.cwd, run.path), None)
    outside = named_by_arguments(args, session.workdir, session.began - 1)
    if not local and not outside:
        return None
    where = []
    if local:
        where.append("{} in the runs' directories".format(", ".join(sorted(local))))
    for arg, paths in outside.items():
        where.append("{} file{} named by its argument {} ({}{})".format(
            len(paths), "" if len(paths) == 1 else "s", arg, ", ".join(paths[:2]), ", ..." if len(paths) > 2 else ""))
    return ("the checker wrote files that heapmark-check did not read: {}. To have its report read, name it with"
            " {{report}} in the checker's arguments (every file whose path begins with it is read), or turn it into"
            " text with --report-with 'COMMAND {{report}}...'").format("; ".join(where))
