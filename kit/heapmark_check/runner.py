"""Running child processes: each in a process group of its own, up to a
number at once, with a timeout each; a signal to heapmark-check ends every
group it started. heapmark-check is the subreaper of everything they start,
so that a process that leaves its group (setsid) and outlives its parent
becomes its child, not init's: it is found, told to its run, and ended."""

import collections
import ctypes
import errno
import os
import re
import selectors
import shutil
import signal
import subprocess
import time

from . import run_output

# How long a process of a run's group may outlive the run before it counts as left behind.
LEFT_BEHIND_GRACE = 1.0
# How often lingering groups, and children without a pidfd, are looked at.
POLL_SECONDS = 0.01


class Interrupted(Exception):
    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


class Job:
    """One child process: a checker run, a report command or a compile."""

    def __init__(self, name, argv, cwd, log, timeout):
        self.name = name
        self.argv = argv
        self.cwd = cwd
        self.log = log  # path prefix: LOG.out, LOG.err
        self.timeout = timeout
        self.status = None  # int, "signal NAME", "timeout", or None when it could not start
        self.error = None  # why it could not start
        self.seconds = 0.0
        self.started = None  # time.monotonic() at its start, and at its end
        self.ended = None
        self.left_behind = 0
        self.left_outside = []  # the names of those left behind that had left the run's process group
        self.settled = False  # whether the runner is done with it: ended, and nothing of its left
        self.then = None  # called with the job when it ends; may return a job to run next
        self.run = None  # the Run it belongs to, if any
        # A directory that stands for /tmp during the job (PrivateTmp), or
        # None: a compile needs none.
        self.private_tmp = None
        self.tmp_before = None  # without a namespace, the names in the real /tmp when it started
        self.pid = None
        self.kept = {}  # "out", "err" -> what is kept of it, read once the job has ended

    def output(self, which):
        """What the job wrote to standard output ("out") or error ("err"),
        as the judge reads it (run_output.Output): bounded, whatever its size."""
        if which not in self.kept:
            self.kept[which] = run_output.read_file(self.log + "." + which)
        return self.kept[which]


def group_members(pgid):
    """Processes of the group that are still alive (zombies are on their way out)."""
    try:
        # Most groups are empty when their first process ends: one call says
        # so, where a look through /proc takes a millisecond or more.
        os.killpg(pgid, 0)
    except ProcessLookupError:
        return []
    except OSError:
        pass
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/" + entry + "/stat", "rb") as file:
                stat = file.read()
        except OSError:
            continue
        fields = stat[stat.rfind(b")") + 2:].split()
        if len(fields) > 2 and int(fields[2]) == pgid and fields[0] != b"Z":
            members.append(int(entry))
    return members


PR_SET_CHILD_SUBREAPER = 36


def become_subreaper():
    """Makes this process the parent of each orphan among its descendants,
    where init would take it: a process that detached (setsid, a double
    fork) cannot get away unseen. False where the kernel will not."""
    try:
        libc = _libc()
        libc.prctl.argtypes = (ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong)
        return libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
    except (OSError, AttributeError):
        return False


class _Process:
    __slots__ = ("ppid", "pgid", "state", "name")

    def __init__(self, ppid, pgid, state, name):
        self.ppid = ppid
        self.pgid = pgid
        self.state = state
        self.name = name


def _process(pid):
    """A process's parent, state and name; None where it is gone."""
    try:
        with open("/proc/{}/stat".format(pid), "rb") as file:
            stat = file.read()
    except OSError:
        return None
    fields = stat[stat.rfind(b")") + 2:].split()
    name = stat[stat.find(b"(") + 1:stat.rfind(b")")].decode("utf-8", "backslashreplace")
    if len(fields) < 3:
        return None
    return _Process(int(fields[1]), int(fields[2]), fields[0].decode("ascii", "replace"), name)


def _pids():
    return {int(entry) for entry in os.listdir("/proc") if entry.isdigit()}


class Descendants:
    """The processes that descend from this one. A process is read when it
    is first seen, and again only while it is one of ours: one seen outside
    our tree never joins it, since only a descendant is reparented to a
    subreaper. So a look costs a listing of /proc and a read of the new
    processes and of ours, not of every process on the machine."""

    def __init__(self, fresh=False):
        self.me = os.getpid()
        self.foreign = set() if fresh else _pids() - {self.me}
        self.ours = {}  # pid -> _Process

    def scan(self):
        now = _pids()
        # A pid gone from the listing may come back as another process.
        self.foreign &= now
        seen = {}
        for pid in now - self.foreign - {self.me}:
            process = _process(pid)
            if process is not None:
                seen[pid] = process
        ours = {}

        def owned(pid):
            chain = []
            while pid not in ours and pid != self.me:
                process = seen.get(pid)
                if process is None or pid in chain:
                    # Outside our tree, where the chain reaches a process
                    # known to be; else undecided (a parent that ended as it
                    # was read, its child on its way to us): read again.
                    if pid in self.foreign or pid <= 1:
                        self.foreign.update(chain)
                    return False
                chain.append(pid)
                pid = process.ppid
            for link in chain:
                ours[link] = seen[link]
            return True

        for pid in seen:
            owned(pid)
        self.ours = ours
        return ours

    def tree(self, root):
        """The live processes of ours under `root`, and itself."""
        children = collections.defaultdict(list)
        for pid, process in self.ours.items():
            children[process.ppid].append(pid)
        found, todo = [], [root]
        while todo:
            pid = todo.pop()
            if pid in self.ours and self.ours[pid].state != "Z":
                found.append(pid)
            todo += children.get(pid, [])
        return found


def _run_directory(pid):
    """The run a process belongs to, by the TMPDIR each run's processes are
    given (its own directory), or else by its working directory."""
    try:
        with open("/proc/{}/environ".format(pid), "rb") as file:
            for item in file.read().split(b"\0"):
                if item.startswith(b"TMPDIR="):
                    return os.fsdecode(item[len(b"TMPDIR="):]), False
    except OSError:
        pass
    # Without it (a daemon that cleared its environment), the directory it
    # works in, where it did not leave it.
    try:
        return os.readlink("/proc/{}/cwd".format(pid)), True
    except OSError:
        return None, False


def kill_group(pgid):
    try:
        os.killpg(pgid, signal.SIGKILL)
    except OSError:
        pass


def status_of(returncode):
    if returncode < 0:
        try:
            return "signal " + signal.Signals(-returncode).name
        except ValueError:
            return "signal {}".format(-returncode)
    return returncode


class Runner:
    """Runs jobs, up to `jobs` at once, each in a process group of its own, so
    that a timeout or an interrupt ends everything it started.

    A job whose process has ended but whose group still has members is not
    waited for in place: it lingers, its members looked at again on each turn
    of the loop, while the other jobs' ends and timeouts (and a signal) are
    seen as they come. Lingering jobs do not count against `jobs`."""

    def __init__(self, jobs, keep=None, private_tmp_helper=None):
        self.jobs = jobs
        self.private_tmp = PrivateTmp(keep, private_tmp_helper)
        self.live = {}  # pid -> _Live
        self.lingering = {}  # pid -> (job, grace deadline)
        self.selector = selectors.DefaultSelector()
        # Every process a run starts stays a descendant of this one, however
        # it detaches; those that leave their run's group are found here.
        self.descendants = Descendants() if become_subreaper() else None
        self.by_directory = {}  # a run's directory -> the job that last started there
        self.detached = {}  # pid of a child of ours that no job started -> its job, or None
        self.unowned = []  # the names of such processes of no run that were ended
        self.killed = set()  # the pids of those it killed, each counted once

    def start(self, job):
        # The run's own directory is its TMPDIR too, so that what a checker
        # leaves there (valgrind's pipes when it is ended) goes with it.
        env = dict(os.environ, TMPDIR=job.cwd)
        argv, enter = self.private_tmp.prepare(job, env)
        started = time.monotonic()
        job.started = started
        try:
            with open(job.log + ".out", "wb") as out, open(job.log + ".err", "wb") as err:
                popen = subprocess.Popen(argv, cwd=job.cwd, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=err, start_new_session=True, preexec_fn=enter)
        except OSError as error:
            job.error = error
            job.status = 127 if error.errno == errno.ENOENT else 126
            return False
        job.pid = popen.pid
        self.by_directory[job.cwd] = job
        pidfd = None
        try:
            pidfd = os.pidfd_open(popen.pid)
            self.selector.register(pidfd, selectors.EVENT_READ, popen.pid)
        except (AttributeError, OSError):
            pidfd = None
        self.live[popen.pid] = _Live(job, popen, started + job.timeout, pidfd)
        return True

    def _reap(self, pid, timed_out):
        """The job of a process that ended or ran out of time, its status set;
        None while members of its group linger."""
        live = self.live.pop(pid)
        job = live.job
        if live.pidfd is not None:
            self.selector.unregister(live.pidfd)
            os.close(live.pidfd)
        if timed_out:
            kill_group(pid)
            live.popen.wait()
            job.status = "timeout"
        else:
            job.status = status_of(live.popen.wait())
        job.ended = time.monotonic()
        job.seconds = job.ended - job.started
        # What the run's processes left, they left as its checker ended:
        # orphans of its tree are this process's children by now.
        self._adopt()
        if timed_out:
            self._end_detached(job)
        if timed_out or not (group_members(pid) or self._detached_of(job)):
            job.settled = True
            self.private_tmp.collect(job)
            return job
        # What the checker left running in its group is ended and said, unless
        # it goes by itself within the grace (a sanitizer's symbolizer whose
        # input just closed).
        self.lingering[pid] = (job, job.ended + LEFT_BEHIND_GRACE)
        return None

    def _settle_lingering(self, now):
        """The lingering jobs whose group has emptied or whose grace is over."""
        settled = []
        if self.lingering:
            self._adopt()
        for pid, (job, grace) in list(self.lingering.items()):
            left = group_members(pid)
            outside = self._detached_of(job)
            if (left or outside) and now < grace:
                continue
            if left:
                job.left_behind = len(left)
                kill_group(pid)
            self._end_detached(job)
            job.settled = True
            del self.lingering[pid]
            self.private_tmp.collect(job)
            settled.append(job)
        return settled

    def run(self, queue, on_done):
        """Runs the jobs of `queue` (a deque); on_done(job) sees each that ends."""
        while queue or self.live or self.lingering:
            while queue and len(self.live) < self.jobs:
                job = queue.popleft()
                with critical():
                    started = self.start(job)
                if not started:
                    self.ended(job, queue, on_done)
            if not self.live and not self.lingering:
                continue
            now = time.monotonic()
            deadlines = [entry.deadline for entry in self.live.values()]
            if self.lingering:
                deadlines.append(now + POLL_SECONDS)
            wait = max(0.0, min(deadlines) - now)
            if any(entry.pidfd is None for entry in self.live.values()):
                time.sleep(min(wait, POLL_SECONDS))
                ended = [pid for pid, entry in self.live.items()
                         if entry.pidfd is None and entry.popen.poll() is not None]
            else:
                ended = [key.data for key, _ in self.selector.select(wait)]
            now = time.monotonic()
            timed_out = [pid for pid, entry in self.live.items() if pid not in ended and entry.deadline <= now]
            finished = []
            for pid, timed in [(pid, False) for pid in ended] + [(pid, True) for pid in timed_out]:
                with critical():
                    job = self._reap(pid, timed)
                if job is not None:
                    finished.append(job)
            with critical():
                finished += self._settle_lingering(now)
            for job in finished:
                self.ended(job, queue, on_done)
        self._sweep()

    def ended(self, job, queue, on_done):
        follow = job.then(job) if job.then and job.error is None else None
        if follow is not None:
            queue.appendleft(follow)
        else:
            # The report command sees what the run wrote to /tmp: taken in after it.
            self.private_tmp.finish(job)
            on_done(job)

    def stop(self):
        """Ends every live or lingering job's process group and waits for them."""
        for pid, live in list(self.live.items()):
            kill_group(pid)
            live.popen.wait()
            self.private_tmp.collect(live.job)
            if live.pidfd is not None:
                self.selector.unregister(live.pidfd)
                os.close(live.pidfd)
        self.live.clear()
        for pid in list(self.lingering):
            kill_group(pid)
        self.lingering.clear()
        self._sweep()

    def _adopt(self):
        """Looks at this process's children that no job started: each is a
        process that left its run's group and outlived its parent. One of a
        run that is over is ended at once; one that went by itself is reaped."""
        if self.descendants is None:
            return
        ours = self.descendants.scan()
        self.killed &= set(ours)
        for pid, process in ours.items():
            if process.ppid != self.descendants.me or pid in self.live:
                continue
            if process.state == "Z":
                self._reap_orphan(pid)
                continue
            if self.detached.get(pid) is None and pid not in self.killed:
                # Looked for again until found: a process in the middle of
                # an exec shows no environment for a moment.
                job = self._owner(pid)
                self.detached[pid] = job
                if job is not None and job.settled:
                    self._end_detached(job)
        for pid in [pid for pid in self.detached if pid not in ours]:
            del self.detached[pid]

    def _owner(self, pid):
        directory, by_cwd = _run_directory(pid)
        if directory is None:
            return None
        if not by_cwd:
            return self.by_directory.get(directory)
        return next((job for cwd, job in self.by_directory.items()
                     if directory == cwd or directory.startswith(cwd + os.sep)), None)

    def _detached_of(self, job, whole=False):
        """The live processes of the job's that left its process group (an
        orphan still in it is the group's, unless `whole`), but those
        already killed."""
        return [pid for root, owner in self.detached.items() if owner is job
                for pid in self.descendants.tree(root)
                if pid not in self.killed and (whole or self.descendants.ours[pid].pgid != job.pid)]

    def _end_detached(self, job, whole=False):
        """Kills what of the job's left its group, and names it on the job;
        and, where `whole`, what of its is still in the group (which the
        group's end counts)."""
        found = self._detached_of(job)
        for pid in found:
            job.left_outside.append(self.descendants.ours[pid].name)
        job.left_behind += len(found)
        self._kill(self._detached_of(job, whole=True) if whole else found)

    def _kill(self, pids):
        for pid in pids:
            self.killed.add(pid)
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        # Those that are this process's children are reaped now: they were
        # sent SIGKILL, so that the wait is short. (Any other is reaped when
        # it comes to this process, its parent killed too.)
        for pid in pids:
            if self.descendants.ours[pid].ppid == self.descendants.me:
                self._reap_orphan(pid, block=True)

    def _reap_orphan(self, pid, block=False):
        self.detached.pop(pid, None)
        try:
            if os.waitpid(pid, 0 if block else os.WNOHANG)[0] == pid:
                self.killed.discard(pid)
        except ChildProcessError:
            self.killed.discard(pid)

    def _sweep(self):
        """Once no run is live: ends whatever of any run is left, the
        processes of no known run among them (named in notes())."""
        if self.descendants is None or self.live or self.lingering:
            return
        # A look at every process, not only the new ones: a pid that came
        # back as another process between two looks is not missed.
        self.descendants = Descendants(fresh=True)
        for turn in range(100):
            self._adopt()
            if not self.detached:
                break
            if turn:
                time.sleep(POLL_SECONDS)  # what was killed is on its way out
            for pid, job in list(self.detached.items()):
                if job is not None:
                    self._end_detached(job, whole=True)
                else:
                    tree = [one for one in self.descendants.tree(pid) if one not in self.killed]
                    self.unowned += [self.descendants.ours[one].name for one in tree]
                    self._kill(tree)

    def notes(self):
        """The note that names processes left behind that no run could be
        told from, if there were any."""
        if not self.unowned:
            return []
        count = len(self.unowned)
        return ["the checker left {} process{} behind outside the runs' process groups, of no run that could be"
                " told: killed ({})".format(count, "" if count == 1 else "es", ", ".join(sorted(set(self.unowned))))]


class _Live:
    __slots__ = ("job", "popen", "deadline", "pidfd")

    def __init__(self, job, popen, deadline, pidfd):
        self.job = job
        self.popen = popen
        self.deadline = deadline
        self.pidfd = pidfd


# A signal that comes while a child is being started or reaped waits until
# the runner knows of the child, so that it ends that child too.
CRITICAL = {"depth": 0, "deferred": []}


class critical:
    def __enter__(self):
        CRITICAL["depth"] += 1

    def __exit__(self, *exc):
        CRITICAL["depth"] -= 1
        if CRITICAL["depth"] == 0 and CRITICAL["deferred"] and exc[0] is None:
            raise Interrupted(CRITICAL["deferred"].pop())


def interrupt(signum, frame):
    if CRITICAL["depth"]:
        CRITICAL["deferred"].append(signum)
        return
    raise Interrupted(signum)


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
