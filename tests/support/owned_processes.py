"""No process a test starts outlives it: the Python side of OwnedProcesses.h.

popen() starts a peer (an engine, GStreamer, ffmpeg, baresip ...) that leads a
process group of its own and gets SIGKILL when this process dies, by any end;
stop() ends it with its whole group. Every process started from here carries
the mark ORVEX_TEST_OWNER: a client script run by a C++ suite keeps the
suite's mark (whose sweeper kills whatever is left once the suite is gone); a
script ctest runs itself marks its own and sweeps what carries it at its end.
"""

import atexit
import ctypes
import os
import signal
import subprocess
import threading
import time

OWNER = "ORVEX_TEST_OWNER"
_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)

_own_mark = OWNER not in os.environ
if _own_mark:
    os.environ[OWNER] = str(os.getpid())


def _tie(parent):
    def tie():
        # Between fork and exec: SIGKILL when the parent dies, unless it
        # already has.
        _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)
        if os.getppid() != parent:
            os._exit(126)
    return tie


def popen(args, **kwargs):
    """subprocess.Popen(args, **kwargs), the child in a process group of its own and
    tied to this process. PR_SET_PDEATHSIG fires when the forking thread ends, so only
    a child of the main thread is tied; the sweep covers the others."""
    tie = None
    if threading.current_thread() is threading.main_thread():
        tie = _tie(os.getpid())
    return subprocess.Popen(args, process_group=0, preexec_fn=tie, **kwargs)


def stop(process, timeout=10):
    """SIGTERM to the process's group, SIGKILL to it after timeout seconds; the exit code."""
    if process.poll() is None:
        _signal_group(process, signal.SIGTERM)
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            pass
    _signal_group(process, signal.SIGKILL)
    return process.wait()


def _signal_group(process, number):
    try:
        os.killpg(process.pid, number)
    except OSError:
        pass


def sweep():
    """Kills every process carrying this process's mark (but itself); how many."""
    mark = ("\0%s=%s\0" % (OWNER, os.environ.get(OWNER, ""))).encode()
    me = os.getpid()
    killed = 0
    for _ in range(50):
        found = []
        for name in os.listdir("/proc"):
            if not name.isdigit() or int(name) == me:
                continue
            try:
                with open("/proc/%s/environ" % name, "rb") as f:
                    env = b"\0" + f.read()
            except OSError:
                continue
            if mark in env or env.endswith(mark[:-1]):
                found.append(int(name))
        if not found:
            break
        for pid in found:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        killed += len(found)
        time.sleep(0.02)
    return killed


if _own_mark:
    atexit.register(sweep)
