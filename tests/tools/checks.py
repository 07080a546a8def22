"""What the monitor's Python tests share: checks that are counted, and waiting for a condition.

    from checks import check, failures, on_deadline, wait_for

`failures` is the one list every check adds to; `on_deadline(finish)` names
the script's clean-up, which a wait that runs out calls before it ends the
test with finish()'s status.
"""
import time

failures = []
_finish = None


def on_deadline(finish):
    global _finish
    _finish = finish


def check(ok, what):
    print(("ok     " if ok else "FAILED ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def wait_for(what, predicate, timeout=40.0, every=0.1):
    """Polls until predicate() gives something true; fails the test at the deadline."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            check(False, what + " (not within %g s)" % timeout)
            raise SystemExit(_finish() if _finish else 1)
        time.sleep(every)
