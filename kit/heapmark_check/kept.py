"""Each run's files in the --keep directory."""

import os
import shutil


def keep_run(keep, run):
    """A run's output, status and report, as files in the --keep directory."""
    base = os.path.join(keep, run.label)
    # Whole, as the checker wrote them: copied, not read into memory.
    for which in ("out", "err"):
        try:
            shutil.copyfile(run.job.log + "." + which, base + "." + which)
        except FileNotFoundError:
            open(base + "." + which, "wb").close()  # a run that never started
    with open(base + ".status", "w") as file:
        file.write("{}\n".format(run.job.status if run.job.error is None else "not started: {}".format(run.job.error)))
    if run.report:
        with open(base + ".report", "wb") as file:
            file.write(run.report)
    # The report command's status decides a verdict too (mtrace's script exits 1 on a leak).
    if run.report_status is not None:
        with open(base + ".report-status", "w") as file:
            file.write("{}\n".format(run.report_status))
