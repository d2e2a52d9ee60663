"""A process's CPU time (all its threads) from its CPU clock, to the
nanosecond, where /proc's figures count whole clock ticks."""

import ctypes
import time

_libc = ctypes.CDLL("libc.so.6", use_errno=True)


def cpu_clock(pid):
    """The CPU clock of the process pid (its id for time.clock_gettime)."""
    clock = ctypes.c_int()
    if _libc.clock_getcpuclockid(pid, ctypes.byref(clock)) != 0:
        raise OSError(ctypes.get_errno(), "no CPU clock for process %d" % pid)
    return clock.value


def cpu_seconds(pid):
    """The CPU time the process pid has used, in seconds."""
    return time.clock_gettime(cpu_clock(pid))
