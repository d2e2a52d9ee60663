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


def thread_figures(pid):
    """The process's threads summed by name: {name: [threads, CPU seconds,
    voluntary switches, involuntary switches]}, the CPU time from each
    thread's scheduler figures (nanoseconds). A thread gone between the
    listing and its reading is left out."""
    import os

    figures = {}
    root = "/proc/%d/task" % pid
    for tid in os.listdir(root):
        try:
            with open(os.path.join(root, tid, "comm")) as comm:
                name = comm.read().strip()
            with open(os.path.join(root, tid, "schedstat")) as schedstat:
                cpu = int(schedstat.read().split()[0]) / 1e9
            switches = {}
            with open(os.path.join(root, tid, "status")) as status:
                for line in status:
                    key, _, value = line.partition(":")
                    if key in ("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"):
                        switches[key] = int(value)
        except (OSError, ValueError, IndexError):
            continue
        row = figures.setdefault(name, [0, 0.0, 0, 0])
        row[0] += 1
        row[1] += cpu
        row[2] += switches.get("voluntary_ctxt_switches", 0)
        row[3] += switches.get("nonvoluntary_ctxt_switches", 0)
    return figures


def thread_figures_between(before, after):
    """What each thread name spent between two thread_figures readings (the
    threads of the later one), as {name: [threads, CPU seconds, voluntary,
    involuntary]}; a name new since the first counts from zero."""
    out = {}
    for name, (threads, cpu, voluntary, involuntary) in after.items():
        _, cpu0, voluntary0, involuntary0 = before.get(name, [0, 0.0, 0, 0])
        out[name] = [threads, max(0.0, cpu - cpu0), max(0, voluntary - voluntary0), max(0, involuntary - involuntary0)]
    return out
