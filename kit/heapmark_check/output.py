"""Where --output's report goes: a path looked at before the first run, so
that one that cannot be written stops the command at once rather than after
every fault has run; and a write that replaces a file whole or not at all."""

import errno
import os
import stat
import sys
import tempfile

from .statuses import Usage

# Linux's full device (character device 1, 7, /dev/full): it takes no
# write, whatever its path.
FULL_DEVICE = (1, 7)


class Target:
    """Where the report is written:

    - `stream`: standard output or error itself, where the path names it
      (/dev/stdout, /proc/self/fd/1, or the very file that standard output
      was sent to): written through it, after what went there before and
      before the table, as `> file` would have it. A file of its own would
      be opened anew at its start and write over the table;
    - `in_place`: a device or a pipe (or a file in a directory that takes
      no new file), opened and written as it is: a rename would put a file
      in the place of the device;
    - otherwise a regular file, replaced whole: the report goes to a
      temporary file beside it, which then takes its name, so that a reader
      (or a second command writing the same path) never sees half of one
      report or a mix of two. A file that was there keeps its mode; a new one
      gets the mode a plain write would give it (0666 less the umask). A
      symbolic link stays one: the file it names is replaced."""

    def __init__(self, path, stream=None, in_place=False, mode=None):
        self.path = path
        self.stream = stream
        self.in_place = in_place
        self.mode = mode

    def write(self, text):
        """Writes the report; OSError where it could not."""
        if self.stream is not None:
            self.stream.write(text)
            self.stream.flush()
            return
        if self.in_place:
            with open(self.path, "w") as file:
                file.write(text)
            return
        directory, name = os.path.split(self.path)
        descriptor, temporary = tempfile.mkstemp(dir=directory, prefix="." + name + ".", suffix=".part")
        try:
            with os.fdopen(descriptor, "w") as file:
                file.write(text)
                file.flush()
                os.fchmod(file.fileno(), self.mode)
                os.fsync(file.fileno())
            os.replace(temporary, self.path)
        except BaseException:
            try:
                os.unlink(temporary)
            except OSError:
                pass
            raise


def _umask():
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def _standard_stream(status):
    """Standard output or error where `status` is the file it goes to."""
    for stream in (sys.stdout, sys.stderr):
        try:
            own = os.fstat(stream.fileno())
        except (OSError, ValueError, AttributeError):
            continue
        if (own.st_dev, own.st_ino) == (status.st_dev, status.st_ino):
            return stream
    return None


def target(path):
    """The Target of --output PATH; a usage error where no report could be
    written there, told before any run."""
    def refuse(why):
        return Usage("--output {}: {}".format(path, why))

    if not path:
        raise Usage("--output: no file named")
    try:
        status = os.stat(path)
    except FileNotFoundError:
        status = None
    except OSError as error:
        raise refuse(error.strerror) from None
    if status is not None:
        stream = _standard_stream(status)
        if stream is not None:
            return Target(path, stream=stream)
        if stat.S_ISDIR(status.st_mode):
            raise refuse("is a directory")
        if not stat.S_ISREG(status.st_mode):
            if stat.S_ISCHR(status.st_mode) and (os.major(status.st_rdev), os.minor(status.st_rdev)) == FULL_DEVICE:
                raise refuse("the full device takes no write (No space left on device)")
            if stat.S_ISSOCK(status.st_mode) or not os.access(path, os.W_OK):
                raise refuse("Permission denied")
            return Target(path, in_place=True)
        if not os.access(path, os.W_OK):
            # A file its owner made read-only is not replaced behind its back.
            raise refuse("Permission denied")
    real = os.path.realpath(path)
    directory = os.path.dirname(real)
    if not os.path.isdir(directory):
        raise refuse("no directory {}".format(directory) if not os.path.exists(directory)
                     else "{} is not a directory".format(directory))
    # The directory must take the temporary file beside the report: tried,
    # as its mode alone does not say (a read-only file system, root).
    try:
        descriptor, probe = tempfile.mkstemp(dir=directory, prefix="." + os.path.basename(real) + ".",
                                             suffix=".part")
        os.close(descriptor)
        os.unlink(probe)
    except OSError as error:
        if status is not None and error.errno in (errno.EACCES, errno.EPERM):
            # The file may be written, its directory not: written in place.
            return Target(real, in_place=True)
        raise refuse("cannot write in {}: {}".format(directory, error.strerror)) from None
    mode = stat.S_IMODE(status.st_mode) if status is not None else 0o666 & ~_umask()
    return Target(real, mode=mode)
