"""Running child processes: each in a process group of its own, up to a
number at once, with a timeout each; a signal to heapmark-check ends every
group it started."""

import errno
import os
import selectors
import signal
import subprocess
import time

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
        self.then = None  # called with the job when it ends; may return a job to run next
        self.run = None  # the Run it belongs to, if any

    def output(self, which):
        try:
            with open(self.log + "." + which, "rb") as file:
                return file.read()
        except OSError:
            return b""


def group_members(pgid):
    """Processes of the group that are still alive (zombies are on their way out)."""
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

    def __init__(self, jobs):
        self.jobs = jobs
        self.live = {}  # pid -> _Live
        self.lingering = {}  # pid -> (job, grace deadline)
        self.selector = selectors.DefaultSelector()

    def start(self, job):
        # The run's own directory is its TMPDIR too, so that what a checker
        # leaves there (valgrind's pipes when it is ended) goes with it.
        env = dict(os.environ, TMPDIR=job.cwd)
        started = time.monotonic()
        job.started = started
        try:
            with open(job.log + ".out", "wb") as out, open(job.log + ".err", "wb") as err:
                popen = subprocess.Popen(job.argv, cwd=job.cwd, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=err, start_new_session=True)
        except OSError as error:
            job.error = error
            job.status = 127 if error.errno == errno.ENOENT else 126
            return False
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
        if timed_out or not group_members(pid):
            return job
        # What the checker left running in its group is ended and said, unless
        # it goes by itself within the grace (a sanitizer's symbolizer whose
        # input just closed).
        self.lingering[pid] = (job, job.ended + LEFT_BEHIND_GRACE)
        return None

    def _settle_lingering(self, now):
        """The lingering jobs whose group has emptied or whose grace is over."""
        settled = []
        for pid, (job, grace) in list(self.lingering.items()):
            left = group_members(pid)
            if left and now < grace:
                continue
            if left:
                job.left_behind = len(left)
                kill_group(pid)
            del self.lingering[pid]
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

    def ended(self, job, queue, on_done):
        follow = job.then(job) if job.then and job.error is None else None
        if follow is not None:
            queue.appendleft(follow)
        else:
            on_done(job)

    def stop(self):
        """Ends every live or lingering job's process group and waits for them."""
        for pid, live in list(self.live.items()):
            kill_group(pid)
            live.popen.wait()
            if live.pidfd is not None:
                self.selector.unregister(live.pidfd)
                os.close(live.pidfd)
        self.live.clear()
        for pid in list(self.lingering):
            kill_group(pid)
        self.lingering.clear()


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
