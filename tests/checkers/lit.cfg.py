# lit configuration of heapmark's checker cases (tests/checkers/*.test).
#
# The build writes lit.site.cfg.py beside its tests: the paths of the program,
# the helper libraries and FileCheck, the emulator prefix, the tools it found
# (and the Debian packages of those it did not), and the kind of build. This
# file turns those into lit's features and substitutions.
#
# Substitutions a case can use besides lit's own (%s, %S, %t):
#   %heapmark          the program under test
#   %run               the emulator to run it with; empty natively
#   %{mtrace-start}    the library that switches the C library's trace on
#   %{probe}           the allocation probe (tests/unit/probe.cpp)
#   %{scudo}           Scudo's runtime library, where the build found it (it
#                      lives in clang's directory, not the loader's)
#   %{wine-heap}       tests/checkers/wine_heap.py: the C runtime heap's calls in a
#                      trace of wine's
#   %{check-prefixes}  FileCheck's options for the prefixes of this build:
#                      CHECK; SHARED or STATIC (how the C++ runtime is linked);
#                      LIBSTDCXX or LIBCXX; POOL-IN-PROGRAM where libstdc++'s
#                      emergency pool is linked into the program, else
#                      NO-POOL-IN-PROGRAM
#   %{not-if-pool}     `not` where that pool is linked into the program;
#                      empty elsewhere
#   %{record}          tests/checkers/record.cpp: runs the rest of the line and writes
#                      its status, standard output and standard error to the
#                      transcript named first (a fault case's %t.all)
#   FileCheck          LLVM's FileCheck
#
# Features: one per tool found (valgrind, heaptrack, ...), probe where this
# build has the allocation probe (not a Windows one), windows for a Windows
# program run under wine, shared-runtime or
# static-runtime, libstdc++ or libc++, sanitized, asan, msan, hwasan, and native when
# the program runs on this machine without an emulator, or else the
# emulator's name (qemu-aarch64, qemu-i386, ...).

import os
import re
import sys

# lit hands the test format to its worker processes by module name: the
# package comes from the PYTHONPATH that CMake gives the tests.
from heapmark_tools.checker_case import CheckerCase

config.name = "heapmark"
config.suffixes = [".test"]
config.excludes = ["Inputs", "docs", "unit", "package", "windows"]
# The suite's root is tests/, so that a case is named checkers/NAME.test
# wherever its helpers live.
config.test_source_root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
checkers_dir = os.path.dirname(os.path.abspath(__file__))
# CTest runs cases side by side, and lit keeps a file of test times in the
# directory it runs in; each case gets a directory of its own.
config.test_exec_root = lit_config.params.get("exec_root", config.heapmark_exec_root)

# Tools are named plainly in RUN lines, as a user types them; the ones the
# build found come first on the PATH, so the cases run exactly those.
tool_dirs = []
for paths in config.heapmark_tools.values():
    for path in paths:
        directory = os.path.dirname(path)
        is_program = os.access(path, os.X_OK) and ".so" not in os.path.basename(path)
        if is_program and directory not in tool_dirs:
            tool_dirs.append(directory)
config.environment["PATH"] = os.pathsep.join(tool_dirs + [os.environ.get("PATH", "")])
# A sanitizer's options from the test preset reach the program as they would
# in a shell (lit passes ASan's and UBSan's itself).
for name in ("MSAN_OPTIONS",):
    if name in os.environ:
        config.environment[name] = os.environ[name]

config.available_features.update(config.heapmark_tools.keys())
if config.heapmark_probe:
    config.available_features.add("probe")
if config.heapmark_windows:
    config.available_features.add("windows")
config.available_features.add("static-runtime" if config.heapmark_static_runtime else "shared-runtime")
config.available_features.add("libc++" if config.heapmark_libcxx else "libstdc++")
sanitizers = [s for s in config.heapmark_sanitize.split(",") if s]
if sanitizers:
    config.available_features.add("sanitized")
if "address" in sanitizers:
    config.available_features.add("asan")
if "memory" in sanitizers:
    config.available_features.add("msan")
if "hwaddress" in sanitizers:
    config.available_features.add("hwasan")
# Each compiler option the programs are built with is a feature, so that a
# case whose checker needs one (LeakTracer follows frame pointers) REQUIRES
# it: `# REQUIRES: -fno-omit-frame-pointer`.
config.available_features.update(option for option in config.heapmark_compile_options.split()
                                 if option.startswith("-"))
if not config.heapmark_run_prefix:
    config.available_features.add("native")
else:
    # The emulator by name (qemu-i386, ...), for what one emulator gets wrong.
    emulator = os.path.basename(config.heapmark_run_prefix[0])
    config.available_features.add(emulator[:-len("-static")] if emulator.endswith("-static") else emulator)

pool_linked_in = config.heapmark_static_runtime and not config.heapmark_libcxx


def substitution(name, value):
    config.substitutions.append((re.escape(name), value.replace("\\", "\\\\")))


substitution("%heapmark", config.heapmark_program)
substitution("%run", " ".join(config.heapmark_run_prefix))
substitution("%{mtrace-start}", config.heapmark_mtrace_start)
substitution("%{probe}", config.heapmark_probe)
if "scudo" in config.heapmark_tools:
    substitution("%{scudo}", config.heapmark_tools["scudo"][0])
prefixes = ["CHECK", "STATIC" if config.heapmark_static_runtime else "SHARED",
            "LIBCXX" if config.heapmark_libcxx else "LIBSTDCXX",
            "POOL-IN-PROGRAM" if pool_linked_in else "NO-POOL-IN-PROGRAM"]
substitution("%{check-prefixes}", "--allow-unused-prefixes --check-prefixes=" + ",".join(prefixes))
substitution("%{wine-heap}", sys.executable + " " + os.path.join(checkers_dir, "wine_heap.py"))
substitution("%{record}", config.heapmark_record)
substitution("%{not-if-pool}", "not" if pool_linked_in else "")
config.substitutions.append((r"(?<![\w/.-])FileCheck(?![\w/.-])", config.heapmark_filecheck))

config.test_format = CheckerCase(
    missing_packages=config.heapmark_missing,
    not_looked_for=config.heapmark_not_looked_for,
    not_looked_for_reason=config.heapmark_not_looked_for_reason,
    run_prefix=config.heapmark_run_prefix,
    faults=config.heapmark_faults,
    clean_program=config.heapmark_program,
    twins=config.heapmark_twins,
    neutral_program=config.heapmark_neutral,
    recorded=config.heapmark_recorded,
    runtime_kind=("libc++-" if config.heapmark_libcxx else "") + (
        "static" if config.heapmark_static_runtime else "shared"),
    prefixes=prefixes[1:],
    compile_options=config.heapmark_compile_options,
)
