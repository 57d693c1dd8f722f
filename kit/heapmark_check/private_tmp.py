"""A /tmp of each run's own (PrivateTmp): where the kernel allows, a mount
namespace whose /tmp is the run's, the real /tmp's entries bound back in it;
else the entries a run adds to the real /tmp, taken away after it."""

import ctypes
import os
import re
import shutil
import subprocess


# Set for the tests of the fallback only: no mount namespace even where the kernel allows one.
NO_NAMESPACE_VARIABLE = "HEAPMARK_CHECK_NO_NAMESPACE"
CLONE_NEWNS = 0x00020000
CLONE_NEWUSER = 0x10000000
MS_BIND = 0x1000
MS_REC = 0x4000
MS_PRIVATE = 0x40000
# A run's files outside its directory are named in a note, up to this many.
NOTED_FILES = 8


class PrivateTmp:
    """A /tmp of each run's own, so that what a checker writes there (the
    heap checker's dump of a leak, /tmp/NAME.PID._main_-end.heap, whatever
    TMPDIR says) goes with the run: into --keep, or away with the workdir.

    Where the kernel allows a mount namespace (as root, or through a user
    namespace that maps the user to itself), the run's own process enters
    one before it becomes the checker and binds a directory of the run's
    own (tmp.NNNNNN beside the runs' directories, a path of one length for
    every run) over /tmp. In it each entry that the real /tmp had when the
    run started is a symbolic link to that entry, seen through one bind of
    the real /tmp (tmp.real beside them); the entry that holds
    heapmark-check's own directory is bound at its place, so that the runs'
    paths are what they were. The run sees every file and directory it could
    see before (its own directory, the checker, the programs, a path its
    environment names) and writes into them as before; only what it makes
    at the top of /tmp is its own. Three mounts make it, however many
    entries /tmp holds: the namespace costs a run the same on a busy
    machine's /tmp as on an empty one. No process is added: the command's small tool private-tmp
    (kit/private_tmp.cpp) does that and then becomes the checker by exec, so
    the run's status, process group and pid are the checker's own, its
    environment and arguments are as they were (so a fault's run and its
    twin's still differ by the fault alone), and a timeout or an interrupt
    ends its group as before. A wrapper such as bwrap would fork a monitor of
    its own and turn a signal's end into exit status 128+N, which the judge
    tells apart from the signal. A copy without the tool (the source tree's)
    does the same in Python between fork and exec, which costs a fork of
    the command's own process on every run. Those directories are used
    again, one run after another, once what a run made there is taken in:
    the links to the real /tmp's entries, a few hundred on a busy machine,
    are made once, and then for a new entry only.

    Where no namespace is allowed (or HEAPMARK_CHECK_NO_NAMESPACE is set,
    for the tests), /tmp is listed before each run and after it, and a new
    entry of the user's whose name holds the run's pid as a number of its
    own (NAME.PID.heap, vgcore.PID) is moved into the run's directory for
    /tmp as if the run had written it there. A new entry without the pid is left alone: on a shared
    machine it may be anyone's, and moving another program's file is worse
    than leaving one of ours."""

    def __init__(self, keep, helper=None):
        self.keep = keep
        self.helper = helper if helper and os.access(helper, os.X_OK) else None
        self.namespace = None  # decided on the first run: whether mount namespaces work here
        self.written = []  # (job name, path under /tmp, where it was kept or None)
        # The runs' /tmp directories not in use. A run takes one and gives it
        # back, emptied of what the run made, when its last job has ended;
        # the next run finds the places for the real /tmp's entries made.
        self.free = []
        self.made = 0
        self.held = {}  # id(run) -> the _Slot its jobs use

    def prepare(self, job, env):
        """(argv, preexec_fn) that start the job's process in its own /tmp:
        the job's argv behind the private-tmp tool, or as it is with a
        function to call between fork and exec, or as it is alone."""
        if job.run is None or not job.run.program.checked:
            # A compile, or one of heapmark's programs without the checker:
            # nothing of a checker's runs to be written.
            return job.argv, None
        slot = self.held.get(id(job.run))
        if slot is None:
            slot = self.free.pop() if self.free else self._new_slot(os.path.dirname(job.cwd))
            self.held[id(job.run)] = slot
        job.private_tmp = slot.path
        if self.namespace is None:
            self.namespace = not os.environ.get(NO_NAMESPACE_VARIABLE) and _namespace_works(
                job.private_tmp, self.helper)
        if not self.namespace:
            job.tmp_before = _tmp_entries()
            return job.argv, None
        binds = slot.mount_points(_tmp_entries())
        private, cwd = job.private_tmp, job.cwd
        # A checker that is not there fails to start as it would without the
        # tool, with the error heapmark-check reports as "cannot run".
        if self.helper and shutil.which(job.argv[0], path=env.get("PATH", os.defpath)):
            return [self.helper, private, cwd] + [path for bind in binds for path in bind] + ["--"] + job.argv, None
        return job.argv, lambda: _enter(private, binds, cwd)

    def _new_slot(self, beside):
        # Beside the runs' directories, a name of one length for each, and
        # the place where each run's namespace shows the real /tmp.
        self.made += 1
        real = os.path.join(beside, "tmp.real")
        os.makedirs(real, exist_ok=True)
        slot = _Slot(os.path.join(beside, "tmp.{:06d}".format(self.made)), real, _own_entry(beside))
        os.makedirs(slot.path, exist_ok=True)
        return slot

    def collect(self, job):
        """Without a namespace: moves what the ended job wrote to /tmp into
        its directory for /tmp."""
        if job.private_tmp is None:
            return
        if not self.namespace and job.pid is not None:
            own = re.compile(r"(?<![0-9]){}(?![0-9])".format(job.pid))
            for name in sorted(_tmp_entries() - job.tmp_before):
                path = os.path.join("/tmp", name)
                try:
                    if own.search(name) and os.lstat(path).st_uid == os.geteuid():
                        shutil.move(path, os.path.join(job.private_tmp, name))
                except OSError:
                    pass

    def finish(self, job):
        """Takes in what the run (its last job) wrote to /tmp: into --keep as
        KEEP/NAME.tmp/..., or away; its /tmp is free for the next run."""
        if job.private_tmp is None:
            return
        slot = self.held.pop(id(job.run))
        for relative in slot.made_by_run():
            path = os.path.join(job.private_tmp, relative)
            kept = None
            try:
                if self.keep:
                    kept = os.path.join(self.keep, job.name + ".tmp", relative)
                    os.makedirs(os.path.dirname(kept), exist_ok=True)
                    shutil.move(path, kept)
                elif os.path.isdir(path) and not os.path.islink(path):
                    shutil.rmtree(path)
                else:
                    os.remove(path)
            except OSError:
                kept = None
            self.written.append((job.name, os.path.join("/tmp", relative), kept))
        self.free.append(slot)

    def notes(self):
        """The note that names what the runs wrote outside their own
        directories, if they wrote anything."""
        if not self.written:
            return []
        where = "a /tmp of each run's own" if self.namespace else \
            "/tmp (no mount namespace here: the files whose names hold a run's pid)"
        shown = ["{} on {} ({})".format(path, name, "kept as " + kept if kept else "removed")
                 for name, path, kept in self.written[:NOTED_FILES]]
        if len(self.written) > NOTED_FILES:
            shown.append("{} more".format(len(self.written) - NOTED_FILES))
        note = "the checker wrote outside its run's directory, into {}: {}".format(where, "; ".join(shown))
        if not self.keep:
            note += "; --keep DIR keeps such files"
        return [note]


def _tmp_entries():
    try:
        return set(os.listdir("/tmp"))
    except OSError:
        return set()


def _libc():
    return ctypes.CDLL(None, use_errno=True)


def _call(result, what):
    if result != 0:
        number = ctypes.get_errno()
        raise OSError(number, "{}: {}".format(what, os.strerror(number)))


def _enter(private, binds, cwd):
    """In the child, between fork and exec: a mount namespace whose /tmp is
    `private`, with `binds` of the real /tmp in it. Without the right to
    make one as it is, through a user namespace that maps the user and group
    to themselves."""
    libc = _libc()
    libc.mount.argtypes = (ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_void_p)
    if libc.unshare(CLONE_NEWNS) != 0:
        uid, gid = os.geteuid(), os.getegid()
        _call(libc.unshare(CLONE_NEWUSER | CLONE_NEWNS), "unshare")
        for name, text in (("setgroups", "deny"), ("uid_map", "{0} {0} 1".format(uid)),
                           ("gid_map", "{0} {0} 1".format(gid))):
            with open("/proc/self/" + name, "w") as file:
                file.write(text)
    # Nothing mounted here reaches the machine's own namespace.
    _call(libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None), "mount --make-rprivate /")
    # An entry that went away since it was listed is left out (the run's
    # own directory, which heapmark-check keeps, cannot go).
    for source, target in binds:
        libc.mount(os.fsencode(source), os.fsencode(target), None, MS_BIND | MS_REC, None)
    _call(libc.mount(os.fsencode(private), b"/tmp", None, MS_BIND | MS_REC, None), "bind over /tmp")
    # The working directory is looked up again, in the new /tmp.
    os.chdir(cwd)


def _own_entry(directory):
    """The entry of /tmp that holds `directory` (heapmark-check's own), or
    None where it is elsewhere."""
    parts = os.path.realpath(directory).split(os.sep)
    return parts[2] if len(parts) > 2 and parts[:2] == ["", "tmp"] else None


class _Slot:
    """A directory that stands for /tmp during a run, and the places made in
    it for the real /tmp's entries: a symbolic link to each, by the place
    `real` where the run's namespace shows the real /tmp; for `own`, the
    entry that holds heapmark-check's own directory, a directory that the
    entry is bound on."""

    def __init__(self, path, real, own):
        self.path = path
        self.real = real
        self.own = own
        self.points = set()

    def mount_points(self, now):
        """The binds that make a run's /tmp, in order: the real /tmp at
        `real`, and the own entry at its place. A link is made for each
        entry of `now` (the real /tmp's names) that has none yet, and taken
        away for each entry gone."""
        for name in self.points - now - {self.own}:
            try:
                os.remove(os.path.join(self.path, name))
            except OSError:
                pass
            self.points.discard(name)
        for name in sorted(now - self.points - {self.own}):
            try:
                os.symlink(os.path.join(self.real, name), os.path.join(self.path, name))
            except OSError:
                continue  # out of reach: the run does without it
            self.points.add(name)
        binds = [("/tmp", self.real)]
        if self.own is not None:
            if self.own not in self.points:
                os.makedirs(os.path.join(self.path, self.own), exist_ok=True)
                self.points.add(self.own)
            binds.append((os.path.join("/tmp", self.own), os.path.join(self.path, self.own)))
        return binds

    def made_by_run(self):
        """The names of what a run made at the top of its /tmp: all but the
        places, each of which is still the link (or the directory) made.
        A place that a run took away or replaced is made again for the
        next."""
        made = []
        try:
            entries = list(os.scandir(self.path))
        except OSError:
            return made
        present = set()
        for entry in entries:
            name = entry.name
            if name in self.points and (entry.is_dir(follow_symlinks=False) if name == self.own
                                        else entry.is_symlink()):
                present.add(name)
            else:
                made.append(name)
        self.points &= present
        return sorted(made)


def _namespace_works(private, helper=None):
    """Whether a child can make a run's mount namespace here: tried once, in
    a scratch directory, by a child that ends at once."""
    scratch = os.path.join(private, "probe")
    os.mkdir(scratch)
    if helper:
        try:
            return subprocess.run([helper, scratch, "/", "--", "true"], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
        finally:
            os.rmdir(scratch)
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            _enter(scratch, [], "/")
            code = 0
        except BaseException:
            pass
        os._exit(code)
    _, status = os.waitpid(pid, 0)
    os.rmdir(scratch)
    return os.waitstatus_to_exitcode(status) == 0
