"""What a checker writes outside its run's directory: a heap checker's dump
in /tmp, whatever TMPDIR says. heapmark-check leaves none of it behind: it
keeps it with --keep, and names it in a note."""

import glob
import json
import os
import re
import shutil
import subprocess
import time
import unittest

from support import Case, support_command

WRITER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tmp_writer.sh")
# A throwaway user for the runs of a user who is not root.
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
NOTE = re.compile(r"heapmark-check: the checker wrote outside its run's directory, into (?P<where>"
                  r"a /tmp of each run's own"
                  r"|/tmp \(no mount namespace here: the files whose names hold a run's pid\)): (?P<files>.*)")


def namespaces_allowed(prefix=()):
    """Whether this user may make a mount namespace here (through a user
    namespace when it is not root), which heapmark-check uses when it can."""
    for unshare in (["unshare", "--mount", "true"], ["unshare", "--user", "--mount", "true"]):
        try:
            made = subprocess.run(list(prefix) + unshare, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if made.returncode == 0:
                return True
        except OSError:
            pass
    return False


class PrivateTmpTest(Case):
    """A checker's file in /tmp: gone after the command, named in its note,
    kept with --keep; with a mount namespace and without one (the fallback,
    forced by HEAPMARK_CHECK_NO_NAMESPACE), as root and as another user."""

    def setUp(self):
        super().setUp()
        self.counter = 0

    def token(self):
        # Names that no other test, nor another copy of this one, writes.
        self.counter += 1
        return "{}-{}".format(os.getpid(), self.counter)

    def dumps(self, token):
        return glob.glob("/tmp/heapmark-fixture-dump.{}.*".format(token))

    def check_as(self, prefix, token, *options, env=None):
        argv = list(prefix) + [support_command()] + list(options) + [
            "--only", "leak,double-free", "--", WRITER, token]
        run = subprocess.run(argv, cwd=self.scratch.cwd, env=self.env(env), stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
        run.out = run.stdout.decode()
        run.err = run.stderr.decode()
        return run

    def cases(self):
        """(what, prefix, environment, whether a namespace is expected, why
        it cannot run here or None)."""
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            other = "not root, or no setpriv (Debian package util-linux): no runs as another user"
        elif not self.reachable_by_nobody():
            other = "the user nobody cannot reach the command or the scratch directory (TMPDIR)"
        else:
            other = None
        fallback = {"HEAPMARK_CHECK_NO_NAMESPACE": "1"}
        return [("this user", (), {}, namespaces_allowed(), None),
                ("this user, forced fallback", (), fallback, False, None),
                ("another user", NOBODY, {}, not other and namespaces_allowed(NOBODY), other),
                ("another user, forced fallback", NOBODY, fallback, False, other)]

    def reachable_by_nobody(self):
        """Whether the throwaway user can run the command and write in the
        scratch directory (a TMPDIR under /root cannot be reached)."""
        self.open_scratch()
        for test in (["-x", support_command()], ["-x", WRITER], ["-w", self.scratch.cwd]):
            if subprocess.run(NOBODY + ["test"] + test).returncode != 0:
                return False
        return True

    def open_scratch(self):
        # The other user writes in the scratch directories too.
        for path in (self.scratch.dir, self.scratch.tmp, self.scratch.cwd):
            os.chmod(path, 0o777)

    def run_paused(self, argv, signal, env, meanwhile):
        """(exit status, standard error) of the command, whose checker makes
        SIGNAL.started and waits for SIGNAL.go: meanwhile() is called in
        between."""
        command = subprocess.Popen(argv, cwd=self.scratch.cwd, env=self.env(dict(env, SIGNAL=signal)),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            while not os.path.exists(signal + ".started") and command.poll() is None:
                time.sleep(0.05)
            meanwhile()
            open(signal + ".go", "w").close()
            _, err = command.communicate(timeout=600)
        finally:
            if command.poll() is None:
                command.kill()
                command.wait()
        return command.returncode, err.decode()

    def test_dump_removed_and_named(self):
        self.open_scratch()
        for what, prefix, env, namespace, cannot in self.cases():
            with self.subTest(what):
                if cannot:
                    self.skipTest(cannot)
                token = self.token()
                run = self.check_as(prefix, token, env=env)
                self.assertStatus(run, 3)
                self.assertEqual(self.dumps(token), [], "the checker's dump is left in /tmp")
                note = NOTE.search(run.err)
                self.assertIsNotNone(note, run.err)
                self.assertEqual(note.group("where").startswith("a /tmp of each run's own"), namespace, run.err)
                self.assertRegex(note.group("files"), r"^/tmp/heapmark-fixture-dump\.{}\.[0-9]+ on leak\.1 \(removed\);"
                                 r" --keep DIR keeps such files$".format(re.escape(token)))
                self.assertNothingLeft()

    def test_dump_kept(self):
        self.open_scratch()
        for what, prefix, env, namespace, cannot in self.cases():
            with self.subTest(what):
                if cannot:
                    self.skipTest(cannot)
                token = self.token()
                keep = os.path.join(self.scratch.dir, "kept-" + token)
                run = self.check_as(prefix, token, "--keep", keep, "--format", "json", env=env)
                self.assertStatus(run, 3)
                self.assertEqual(self.dumps(token), [], "the checker's dump is left in /tmp")
                kept = glob.glob(os.path.join(keep, "leak.1.tmp", "heapmark-fixture-dump.{}.*".format(token)))
                self.assertEqual(len(kept), 1, os.listdir(keep))
                with open(kept[0]) as file:
                    self.assertEqual(file.read(), "the dump of {}\n".format(token))
                # The double-free run wrote nothing there; its own files are kept as ever.
                self.assertFalse(os.path.exists(os.path.join(keep, "double-free.1.tmp")))
                with open(os.path.join(keep, "double-free.1.status")) as file:
                    self.assertEqual(file.read(), "signal SIGABRT\n")
                name = os.path.basename(kept[0])
                said = "/tmp/{} on leak.1 (kept as {})".format(name, kept[0])
                self.assertIn(said, run.err)
                self.assertIn(said, " ".join(json.loads(run.out)["notes"]))
                self.assertEqual(namespace, "a /tmp of each run's own" in run.err, run.err)
                self.assertNothingLeft()

    def test_a_copy_without_its_tool(self):
        # A copy of the command whose layout names no private-tmp tool (as
        # the source tree's names none) makes the run's /tmp itself, in
        # Python between fork and exec, with the same result.
        if not namespaces_allowed():
            self.skipTest("no mount namespace for this user here: the copy without the tool would fall back alike")
        copy = os.path.join(self.scratch.dir, "copy")
        os.mkdir(copy)
        command = os.path.realpath(support_command())
        with open(os.path.join(os.path.dirname(command), "heapmark_check_layout.json")) as file:
            layout = json.load(file)
        self.assertTrue(os.access(layout.pop("private_tmp"), os.X_OK))
        with open(os.path.join(copy, "heapmark_check_layout.json"), "w") as file:
            json.dump(layout, file)
        shutil.copy(command, copy)
        # A token of its own: a dump this test failed to remove matches no other test's.
        token = "copy-" + self.token()
        self.addCleanup(lambda: [os.remove(path) for path in self.dumps(token)])
        run = subprocess.run([os.path.join(copy, os.path.basename(command)), "--only", "leak,double-free", "--",
                              WRITER, token], cwd=self.scratch.cwd, env=self.env(), stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
        self.assertEqual(run.returncode, 3, run.stderr.decode())
        self.assertEqual(self.dumps(token), [], "the checker's dump is left in /tmp")
        note = NOTE.search(run.stderr.decode())
        self.assertIsNotNone(note, run.stderr.decode())
        self.assertTrue(note.group("where").startswith("a /tmp of each run's own"), note.group(0))
        self.assertNothingLeft()

    def test_report_command_sees_the_dump(self):
        # A report command reads what the run wrote to its /tmp, as a heap
        # checker's own reader reads its dump: it runs in the run's /tmp.
        if not namespaces_allowed():
            self.skipTest("no mount namespace for this user here: the fallback moves the dump before the report")
        token = self.token()
        keep = os.path.join(self.scratch.dir, "kept")
        reader = "sh -c 'cat /tmp/heapmark-fixture-dump.{}.* 2>/dev/null; :'".format(token)
        run = self.run_check("--keep", keep, "--only", "leak,double-free", "--report-with", reader, "--", WRITER, token)
        self.assertStatus(run, 0)
        with open(os.path.join(keep, "leak.1.report")) as file:
            self.assertEqual(file.read(), "the dump of {}\n".format(token))
        self.assertFalse(os.path.exists(os.path.join(keep, "double-free.1.report")))
        self.assertEqual(self.dumps(token), [])
        self.assertIn("on leak.1 (kept as {}".format(os.path.join(keep, "leak.1.tmp")), run.err)
        self.assertNothingLeft()

    def test_an_entry_gone_before_the_report_is_not_the_runs(self):
        # An entry of the real /tmp when a run starts, gone when its report
        # command starts (another program's pipe, say): the place made for it
        # in the run's /tmp is no file of the run's. The first run waits
        # until the test has removed the entry.
        if not namespaces_allowed():
            self.skipTest("no mount namespace for this user here: no place is made for the real /tmp's entries")
        token = self.token()
        gone = os.path.join("/tmp", "heapmark-fixture-gone." + token)
        os.mkdir(gone)
        self.addCleanup(shutil.rmtree, gone, True)
        signal = os.path.join(self.scratch.dir, "signal")
        checker = ["sh", "-c", 'touch "$SIGNAL.started"; while [ ! -e "$SIGNAL.go" ]; do sleep 0.05; done; exec "$0"',
                   "{}"]
        argv = [support_command(), "-j", "1", "--only", "leak", "--report-with", "true", "--"] + checker
        status, err = self.run_paused(argv, signal, {}, lambda: os.rmdir(gone))
        self.assertEqual(status, 3, err)
        self.assertNotIn("outside its run's directory", err)
        self.assertNothingLeft()

    def test_runs_one_after_another_in_one_tmp(self):
        # With one run at a time each run's /tmp is the last one's directory
        # again: it must hold nothing a run before made there, and it must
        # show the real /tmp as it is when the run starts, an entry made
        # since the first run included (the first run waits until the test
        # has made it).
        if not namespaces_allowed():
            self.skipTest("no mount namespace for this user here: the runs' files are moved by pid instead")
        token = self.token()
        late = os.path.join("/tmp", "heapmark-fixture-late." + token)
        self.addCleanup(shutil.rmtree, late, True)
        signal, shared = os.path.join(self.scratch.dir, "signal"), os.path.join(self.scratch.dir, "shared")
        script = ('if [ -e "/tmp/heapmark-fixture-each.$TOKEN" ]; then left=stale; else left=fresh; fi; '
                  'if [ -f "/tmp/heapmark-fixture-late.$TOKEN/inner" ]; then seen=late; else seen=early; fi; '
                  'echo "$left $seen" >>"$SHARED"; echo mine >"/tmp/heapmark-fixture-each.$TOKEN"; '
                  'if [ ! -e "$SIGNAL.started" ]; then touch "$SIGNAL.started"; '
                  'while [ ! -e "$SIGNAL.go" ]; do sleep 0.05; done; fi; exec "$0"')
        argv = [support_command(), "-j", "1", "--only", "leak", "--", "sh", "-c", script, "{}"]

        def make_late():
            os.mkdir(late)
            open(os.path.join(late, "inner"), "w").close()

        status, err = self.run_paused(argv, signal, {"SHARED": shared, "TOKEN": token}, make_late)
        self.assertEqual(status, 3, err)
        with open(shared) as file:
            # The clean program's three runs, the neutral control's two and the fault's.
            self.assertEqual(file.read().splitlines(), ["fresh early"] + ["fresh late"] * 5)
        self.assertEqual(glob.glob("/tmp/heapmark-fixture-each.{}*".format(token)), [])
        note = NOTE.search(err)
        self.assertIsNotNone(note, err)
        self.assertEqual(note.group("files").count("/tmp/heapmark-fixture-each.{} on ".format(token)), 6,
                         note.group("files"))
        self.assertNothingLeft()

    def test_run_sees_the_real_tmp(self):
        # In its own /tmp a run still reads and writes what was there before:
        # here a file of the test's, named by the environment, appended to.
        shared = os.path.join(self.scratch.dir, "shared")
        with open(shared, "w") as file:
            file.write("before\n")
        checker = ["sh", "-c", 'cat "$SHARED" >/dev/null && echo run >>"$SHARED" && exec "$0"', "{}"]
        run = self.run_check("-j", "1", "--only", "leak", "--", *checker, env={"SHARED": shared})
        self.assertStatus(run, 3)
        with open(shared) as file:
            # Every run under the checker: the clean program's three, the neutral control's two and the fault's.
            self.assertEqual(file.read().split(), ["before"] + ["run"] * 6)
        self.assertNotIn("outside its run's directory", run.err)
        self.assertNothingLeft()

    def test_the_same_mounts_whatever_tmp_holds(self):
        # A run's /tmp costs the same mounts on a busy /tmp as on a quiet
        # one; through it a run reads and writes inside an entry of the real
        # /tmp (not heapmark-check's own) as before.
        if not namespaces_allowed():
            self.skipTest("no mount namespace for this user here: no /tmp of a run's own to count")
        token = self.token()
        entries = [os.path.join("/tmp", "heapmark-fixture-many.{}.{}".format(token, number)) for number in range(200)]
        for path in entries:
            self.addCleanup(shutil.rmtree, path, True)
        os.mkdir(entries[0])
        shared = os.path.join(entries[0], "shared")
        with open(shared, "w") as file:
            file.write("before\n")
        checker = ["sh", "-c", 'cat "$SHARED" >/dev/null && echo run >>"$SHARED" && grep -c . /proc/self/mountinfo >&2'
                   ' && exec "$0"', "{}"]
        counts = []
        for made in (1, len(entries)):
            for path in entries[1:made]:
                os.mkdir(path)
            keep = os.path.join(self.scratch.dir, "kept-{}".format(made))
            run = self.run_check("--keep", keep, "-j", "1", "--only", "leak", "--", *checker, env={"SHARED": shared})
            self.assertStatus(run, 3)
            self.assertNotIn("outside its run's directory", run.err)
            with open(os.path.join(keep, "control.1.err")) as file:
                counts.append(int(file.read().split()[0]))
        self.assertEqual(counts[0], counts[1], "the run's mounts with 1 and with {} entries of the test's in"
                         " /tmp".format(len(entries)))
        with open(shared) as file:
            # The clean program's three runs, the neutral control's two and the fault's, each time.
            self.assertEqual(file.read().split(), ["before"] + ["run"] * 12)
        self.assertNothingLeft()


if __name__ == "__main__":
    unittest.main()
