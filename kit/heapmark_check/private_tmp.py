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
    every run) over /tmp, with each entry that the real /tmp had when the
    run started bound back at its place: the run sees every file and directory it could see before (its
    own directory, the checker, the programs, a path its environment names)
    and writes into them as before; only what it makes at the top of /tmp
    is its own. No process is added: the command's small tool private-tmp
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
    the places for the real /tmp's entries, a few hundred on a busy
    machine, are made once, not for every run.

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
        binds = slot.mount_points(_tmp_kinds())
        private, cwd = job.private_tmp, job.cwd
        # A checker that is not there fails to start as it would without the
        # tool, with the error heapmark-check reports as "cannot run".
        if self.helper and shutil.which(job.argv[0], path=env.get("PATH", os.defpath)):
            return [self.helper, private, cwd] + [path for bind in binds for path in bind] + ["--"] + job.argv, None
        return job.argv, lambda: _enter(private, binds, cwd)

    def _new_slot(self, beside):
        # Beside the runs' directories, a name of one length for each.
        self.made += 1
        slot = _Slot(os.path.join(beside, "tmp.{:06d}".format(self.made)))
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
        for relative in _entries(job.private_tmp, slot.points):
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


def _entries(private, points):
    """The names of what a run made at the top of its /tmp: not the places
    made for the real /tmp's entries."""
    try:
        return sorted(name for name in os.listdir(private) if name not in points)
    except OSError:
        return []


class _Slot:
    """A directory that stands for /tmp during a run, and the places made in
    it for the real /tmp's entries: name -> what the entry was (a directory,
    another file, or a symbolic link and its target)."""

    def __init__(self, path):
        self.path = path
        self.points = {}

    def mount_points(self, now):
        """(entry of the real /tmp, its place here) for each entry there is
        now (_tmp_kinds): a place made for each new one, a symbolic link
        copied; the place of an entry gone or changed since the last run is
        taken away (with what a run may have left in it where its bind
        failed)."""
        for name in [name for name, kind in self.points.items() if now.get(name) != kind]:
            target = os.path.join(self.path, name)
            try:
                if self.points[name] == "dir":
                    shutil.rmtree(target)
                else:
                    os.remove(target)
            except OSError:
                pass
            del self.points[name]
        binds = []
        for name in sorted(now):
            source, target, kind = os.path.join("/tmp", name), os.path.join(self.path, name), now[name]
            if name not in self.points:
                try:
                    if isinstance(kind, tuple):
                        os.symlink(kind[1], target)
                    elif kind == "dir":
                        os.mkdir(target)
                    else:
                        open(target, "a").close()
                except OSError:
                    continue  # out of reach: the run does without it
                self.points[name] = kind
            if not isinstance(kind, tuple):
                binds.append((source, target))
        return binds


def _tmp_kinds():
    """{name: "dir", "file" or ("link", target)} of the real /tmp's entries:
    read from the directory's own listing, not a stat of each."""
    kinds = {}
    try:
        entries = list(os.scandir("/tmp"))
    except OSError:
        return kinds
    for entry in entries:
        try:
            if entry.is_symlink():
                kinds[entry.name] = ("link", os.readlink(entry.path))
            else:
                kinds[entry.name] = "dir" if entry.is_dir(follow_symlinks=False) else "file"
        except OSError:
            pass  # gone already
    return kinds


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
