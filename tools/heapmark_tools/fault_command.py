#!/usr/bin/env python3
"""A checker case's fault command (its `# FAULT-STEP:` lines) as the
heapmark-check command line that runs the same checker the same way:

  %{record} %t.all CHECKER ARGS %heapmark   CHECKER ARGS {}
  %{record} %t.all %heapmark                env {} (no checker)
  %run                                      nothing (natively)
  %{probe}, %{mtrace-start}                 this build's paths
  %t (a path of the run's own: %t.json,     {report} (a fresh prefix per run)
      HEAPPROFILE=%t, prof_prefix:%t)
  rm -f %t...  before the run               nothing: {report} is fresh
  mkdir -p %t.d  before the run             sh -c 'mkdir -p "$0" && exec "$@"' {report}.d CHECKER ...
  cat %t.X ... >> %t.all  after it          nothing: heapmark-check appends the
                                            files under {report} in name order
  REPORTER %t.X >> %t.all  after it         --report-with 'REPORTER {report}.X'
                                            (more than one step: sh -c 'STEP; STEP';
                                            %heapmark there: {}, the program)
  a step that reads only the transcript     nothing: it rewrites or sums up the
  (grep, sed on %t.all)                     checker's own words, which the
                                            generic judge reads whole
  a second %{record} and a diff with it     nothing: the case's cross-check of
                                            two spellings of one setting

Anything else cannot be translated (Untranslatable, with why).

  fault_command.py CASE.test [--probe PATH] [--mtrace-start PATH]
                                            print the command line
"""

import re
import shlex
import sys

TRANSCRIPT = "%t.all"


def quote(word):
    """A word as a shell reads it back, quoted only where it must be, so that
    {} and {report} stay readable."""
    if word and re.fullmatch(r"[\w@%+=:,./{}-]+", word):
        return word
    if "'" in word and not re.search(r'["$`\\]', word):
        return '"' + word + '"'
    return shlex.quote(word)


class Untranslatable(Exception):
    pass


class Translation:
    def __init__(self, checker, report_with, notes):
        self.checker = checker  # argv after `--`, with {} and {report}
        self.report_with = report_with  # a command line, or None
        self.notes = notes  # (step, what became of it)

    def options(self):
        return ["--report-with", self.report_with] if self.report_with else []

    def command_line(self):
        return " ".join(quote(word) for word in ["heapmark-check"] + self.options() + ["--"] + self.checker)


def steps(text):
    return [match.group(1).strip() for match in re.finditer(r"^# FAULT-STEP:(.*)$", text, re.MULTILINE)]


def own_paths(words):
    """The run's own paths (%t and what follows it) that a step's words name."""
    return [word for word in words if "%t" in word]


def substitute(word, substitutions):
    for name, value in substitutions:
        word = word.replace(name, value)
    if "%t" in word:
        word = re.sub(r"%t(?![\w])", "{report}", word)
    if re.search(r"%[\w{]", word):
        raise Untranslatable("`{}` names a substitution heapmark-check has no counterpart for".format(word))
    return word


def reads_only_transcript(words, transcript):
    """A step that takes nothing but the recorded transcript and writes it
    again (or appends to it): what it adds is the checker's words again."""
    paths = [re.sub(r"^.*?(%t[\w.*-]*).*$", r"\1", word) for word in own_paths(words)]
    return bool(paths) and set(paths) <= {transcript, TRANSCRIPT}


def translate(text, substitutions=(), run_prefix=()):
    """The case's fault command for heapmark-check. substitutions: (name,
    value) of the build's own paths (%{probe}, %{mtrace-start}); run_prefix:
    the build's emulator, which heapmark-check cannot put before a program
    it starts itself."""
    lines = steps(text)
    if not lines:
        raise Untranslatable("the case has no fault command")
    records = [index for index, line in enumerate(lines) if line.startswith("%{record} ")]
    if not records:
        raise Untranslatable("the fault command does not record the checker's run with %{record}")
    if run_prefix:
        raise Untranslatable("the program runs behind an emulator ({}), which heapmark-check does not put before"
                             " it".format(" ".join(run_prefix)))
    substitutions = list(substitutions) + [("%run ", ""), ("%heapmark", "{}")]
    notes = []
    first = records[0]
    before, record, after = lines[:first], lines[first], lines[first + 1:]

    directories = []
    for line in before:
        words = shlex.split(line)
        if words[:2] in (["rm", "-f"], ["rm", "-rf"]) and all(w.startswith("%t") for w in words[2:]):
            notes.append((line, "dropped: every run's {report} is fresh"))
        elif words[:2] == ["mkdir", "-p"] and len(words) == 3 and words[2].startswith("%t"):
            directories.append(substitute(words[2], substitutions))
            notes.append((line, "the directory made before the checker starts, by sh -c"))
        else:
            raise Untranslatable("`{}` before the checker's run".format(line))

    words = shlex.split(record.replace("%run ", ""))
    transcript = words[1]
    command = [substitute(word, substitutions) for word in words[2:]]
    if "{}" not in command:
        raise Untranslatable("the recorded command does not run %heapmark")
    if command[0] == "{}":
        # The program alone: heapmark-check takes a checker, and env runs
        # the program as it is.
        command = ["env"] + command
    if directories:
        if len(directories) > 1:
            raise Untranslatable("more than one directory made before the run")
        command = ["sh", "-c", 'mkdir -p "$0" && exec "$@"', directories[0]] + command
    notes.append((record, "the checker's run"))

    appended, reporters = [], []
    cross_checked = set()
    for line in after:
        words = shlex.split(line)
        if words[0] == "%{record}":
            cross_checked.add(words[1])
            notes.append((line, "dropped: the case's cross-check of a second run, not what FileCheck reads"))
            continue
        if words[0] == "diff" and set(words[1:]) <= cross_checked | {transcript}:
            notes.append((line, "dropped: the case's cross-check of a second run, not what FileCheck reads"))
            continue
        if reads_only_transcript(words, transcript):
            notes.append((line, "dropped: it rewrites the checker's own words, which heapmark-check reads whole"))
            continue
        if words[0] == "cat" and words[-2:] == [">>", TRANSCRIPT] or \
                words[0] == "cat" and words[-4:] == [">>", TRANSCRIPT, "||", "true"]:
            files = words[1:words.index(">>")]
            if all(f.startswith("%t") for f in files):
                appended.append(line)
                continue
        reporters.append(line)

    report_with = None
    if reporters:
        # The files a reporter step makes for a later cat are its output too.
        script = []
        for line in reporters + appended:
            step = line.replace(">> " + TRANSCRIPT, "").strip()
            words = [substitute(word, substitutions) for word in shlex.split(step)]
            script.append(" ".join(quote(w) if w not in (">", ">>", "||", "|", "2>&1") else w for w in words))
        if len(script) == 1 and not re.search(r"[>|]", script[0]):
            report_with = script[0]
        else:
            report_with = "sh -c " + quote("; ".join(script))
        for line in reporters + appended:
            notes.append((line, "the report, read by --report-with"))
    else:
        for line in appended:
            notes.append((line, "the report files under {report}, which heapmark-check appends"))
    return Translation(command, report_with, notes)


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 64
    substitutions = []
    args = argv[2:]
    while args:
        if args[0] in ("--probe", "--mtrace-start") and len(args) > 1:
            substitutions.append(("%{" + args[0][2:] + "}", args[1]))
            args = args[2:]
        else:
            sys.stderr.write(__doc__)
            return 64
    with open(argv[1], encoding="utf-8") as file:
        text = file.read()
    try:
        translation = translate(text, substitutions)
    except Untranslatable as why:
        print("cannot be translated: {}".format(why))
        return 1
    print(translation.command_line())
    for step, what in translation.notes:
        print("  {}\n    -> {}".format(step, what))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
