"""Running child processes: each in a process group of its own, up to a
number at once, with a timeout each; a signal to heapmark-check ends every
group it started. heapmark-check is the subreaper of everything they start,
so that a process that leaves its group (setsid) and outlives its parent
becomes its child, not init's: it is found, told to its run, and ended."""

import collections
import ctypes
import errno
import os
import selectors
import signal
import subprocess
import time

from . import run_output
# The C library as the private /tmp calls it, for prctl.
from .private_tmp import PrivateTmp, _libc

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
