#!/usr/bin/python3
"""Commits of three engines in a mesh beside three etcd members, side by side.

Three OrvexCoreEngine processes on loopback (plaintext Raft), formed into a
mesh through the administration API, take SetClientRouting on the leader (a
change committed before the answer: one route of a 48-byte address); three
etcd 3.4 members (Debian's etcd-server) take KV.Put of a 16-byte key and a
48-byte value on their leader. Both are called by the same python3-grpcio
client over the same kind of connection (a unix socket), with 1, 8 and 32
callers for 10 s each, in rounds; the servers of both sides are pinned to the
same CPUs and measured back to back, each side started fresh for each round
and stopped before the other runs.

Reported per caller count, over all rounds: commits per second (and the
median, lowest and highest of each round's engine against that round's etcd), p50 and p99
of one commit, and the CPU time the three servers used per commit (user and
system, from /proc). With --threads, each load is followed by where that CPU
time and the servers' context switches went, per commit, by thread name
(summed over the three servers, from /proc/<pid>/task).

  mesh_vs_etcd.py --engine build/engine/OrvexCoreEngine [--cpus 10-14]
                  [--client-cpus 8-9] [--seconds 10] [--rounds 3]
                  [--callers 1,8,32] [--etcd /usr/bin/etcd] [--sides engine,etcd]
                  [--threads] [--busy none|nice|idle]

Both sides are set alike: the same CPUs, the same client, and durable
commits (etcd as Debian starts it, its log synced before an entry counts;
each engine's Raft log synced before the library hears it is stored), each
member's data folder under BENCH_DIR (or the system's temporary folder; put
it on the disk to be judged, not in memory). --busy starts one busy loop
pinned to each server CPU for the whole run, beside both sides alike: at
nice 19 ("nice") or under SCHED_IDLE ("idle"), as a loaded host would.

--engine may be given more than once as LABEL=PROGRAM (two builds measured in
the same run, each round taking every side in turn); the table then has a row
per build and caller count, each beside the same etcd. --sides names the
labels ("engine" for an --engine without one) and "etcd".

Not run by ctest: it takes minutes and wants quiet CPUs.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import grpc

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))

from api_client import Api  # noqa: E402
import owned_processes  # noqa: E402
from free_ports import free_port  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except OSError:
            pass
    return total / TICKS


def thread_counts(pids):
    """Per thread name: [cpu seconds, voluntary, involuntary context switches], over the pids' threads."""
    counts = {}
    for pid in pids:
        try:
            tids = os.listdir("/proc/%d/task" % pid)
        except OSError:
            continue
        for tid in tids:
            try:
                with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                    raw = f.read()
                with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                    status = dict(line.split(":", 1) for line in f if ":" in line)
            except OSError:
                continue  # the thread ended meanwhile
            name = raw[raw.index("(") + 1:raw.rindex(")")]
            fields = raw.rsplit(")", 1)[1].split()
            row = counts.setdefault(name, [0.0, 0, 0])
            row[0] += (int(fields[11]) + int(fields[12])) / TICKS
            row[1] += int(status["voluntary_ctxt_switches"])
            row[2] += int(status["nonvoluntary_ctxt_switches"])
    return counts


def print_threads(before, after, commits):
    """Per thread name, what the load added, per commit, the busiest first."""
    rows = []
    for name, (cpu, voluntary, involuntary) in after.items():
        was = before.get(name, [0.0, 0, 0])
        rows.append((cpu - was[0], voluntary - was[1], involuntary - was[2], name))
    rows.sort(reverse=True)
    n = max(commits, 1)
    total = [sum(r[i] for r in rows) for i in range(3)]
    print("    %-16s %12s %10s %10s" % ("threads", "CPU us", "switches", "preempted"))
    for cpu, voluntary, involuntary, name in rows:
        if cpu > 0 or voluntary >= n // 10:
            print("    %-16s %12.1f %10.2f %10.2f" % (name, 1e6 * cpu / n, voluntary / n, involuntary / n))
    print("    %-16s %12.1f %10.2f %10.2f   (per commit)" % ("all", 1e6 * total[0] / n, total[1] / n, total[2] / n))


def stop_all(processes):
    """SIGTERM, then SIGKILL for whatever has not ended 30 s later."""
    for p in processes:
        p.terminate()
    for p in processes:
        try:
            p.wait(30)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def wait(condition, limit, what):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            if condition():
                return
        except Exception:  # noqa: BLE001 - not ready yet
            pass
        time.sleep(0.1)
    raise SystemExit("gave up waiting for " + what)


class Engines:
    """Three engines on loopback, formed into a mesh; SetClientRouting on the leader."""

    name = "engine"

    def __init__(self, program, cpus, folder, started, name="engine"):
        self.name = name
        self.folder = folder
        # The caller's list, so that a start that fails can stop what it started.
        self.processes = started
        self.sockets = []
        rpc_ports = [free_port(socket.SOCK_STREAM) for _ in range(3)]
        for i in range(3):
            data = os.path.join(folder, "core%d" % (i + 1))
            os.makedirs(data)
            with open(os.path.join(data, "audio_mixing_engine.ini"), "w") as ini:
                ini.write("[system_config]\nrpc_port = %d\nignore_master_clock = true\n" % rpc_ports[i])
            with open(os.path.join(data, "intramesh.ini"), "w") as ini:
                ini.write("[intramesh]\nenabled = true\nraft_endpoint = 127.0.0.1:%d\nraft_server_id = %d\n"
                          "device_name = core%d\n" % (free_port(socket.SOCK_STREAM), i + 1, i + 1))
            log = open(os.path.join(data, "engine.log"), "w")
            self.processes.append(owned_processes.popen(
                ["taskset", "-c", cpus, program, "--data-dir", data, "--no-startup-delay"],
                stdout=log, stderr=subprocess.STDOUT))
            self.sockets.append(os.path.join(data, "grpc.sock"))
        apis = []
        for path in self.sockets:
            wait(lambda: os.path.exists(path), 60, path)
            apis.append(Api(path, ready_timeout=60))
        for api in apis:
            # Each Raft node runs and leads a cluster of its own.
            wait(lambda: api.invoke("IntermeshConfigurationService", "GetIntermeshNodeStatus").leader_id != 0,
                 60, "the Raft node of each engine")
        devices = [{"name": "core%d" % (i + 1), "grpc_endpoint": "127.0.0.1:%d" % rpc_ports[i]} for i in (1, 2)]
        apis[0].invoke("IntermeshConfigurationService", "AddIntermeshDevice", {"devices": devices}, timeout=60)
        for api in apis:
            wait(lambda: (lambda s: s.members == 3 and s.leader_id == 1)(
                api.invoke("IntermeshConfigurationService", "GetIntermeshNodeStatus")), 60, "the mesh of three")
        for api in apis:
            api.channel.close()
        self.target = "unix:" + self.sockets[0]
        schema = Api(self.sockets[0])
        self.request_class = schema.factory.GetPrototype(
            schema.pool.FindMessageTypeByName("audio_worker.SetClientRoutingRequest"))
        self.answer_class = schema.factory.GetPrototype(
            schema.pool.FindMessageTypeByName("audio_worker.IntermeshActionResponse"))
        self.success = schema.pool.FindEnumTypeByName("audio_worker.AudioActionStatus").values_by_name[
            "AUDIO_ACTION_STATUS_SUCCESS"].number
        schema.channel.close()
        self.method = "/audio_worker.IntermeshConfigurationService/SetClientRouting"

    def pids(self):
        return [p.pid for p in self.processes]

    def request(self, n):
        request = self.request_class()
        request.routing.revision = 1
        # A 48-byte address that differs with every change.
        request.routing.routes[1].public_web_url = ("https://core1.example.net/%021d" % n)[:48]
        return request.SerializeToString()

    def ok(self, answer):
        return self.answer_class.FromString(answer).status == self.success

    def stop(self):
        stop_all(self.processes)


class Etcd:
    """Three etcd members on loopback; KV.Put on the leader."""

    name = "etcd"

    def __init__(self, program, cpus, folder, started):
        peers = [free_port(socket.SOCK_STREAM) for _ in range(3)]
        cluster = ",".join("m%d=http://127.0.0.1:%d" % (i + 1, peers[i]) for i in range(3))
        self.processes = started
        self.sockets = []
        for i in range(3):
            data = os.path.join(folder, "m%d" % (i + 1))
            os.makedirs(data)
            # etcd takes a unix socket as "unix://<path>:<port>": the socket
            # file is named so, in the member's working folder.
            client = "m%d:%d" % (i + 1, i + 1)
            self.sockets.append(os.path.join(folder, client))
            log = open(os.path.join(folder, "m%d.log" % (i + 1)), "w")
            self.processes.append(owned_processes.popen(
                ["taskset", "-c", cpus, program, "--name", "m%d" % (i + 1), "--data-dir", data,
                 "--listen-client-urls", "unix://" + client, "--advertise-client-urls", "unix://" + client,
                 "--listen-peer-urls", "http://127.0.0.1:%d" % peers[i],
                 "--initial-advertise-peer-urls", "http://127.0.0.1:%d" % peers[i],
                 "--initial-cluster", cluster, "--initial-cluster-state", "new",
                 "--initial-cluster-token", "bench-%d" % os.getpid()],
                stdout=log, stderr=subprocess.STDOUT, cwd=folder))
        endpoints = ",".join("unix://" + s for s in self.sockets)
        status = {}

        def leader_known():
            out = subprocess.run(["etcdctl", "--endpoints=" + endpoints, "endpoint", "status", "-w", "json"],
                                 capture_output=True, text=True, timeout=10).stdout
            status["members"] = json.loads(out)
            return len(status["members"]) == 3 and all(m["Status"]["leader"] != 0 for m in status["members"])

        wait(leader_known, 60, "the etcd leader")
        leader = [m for m in status["members"] if m["Status"]["header"]["member_id"] == m["Status"]["leader"]]
        self.target = "unix:" + leader[0]["Endpoint"][len("unix://"):]
        self.method = "/etcdserverpb.KV/Put"

    def pids(self):
        return [p.pid for p in self.processes]

    @staticmethod
    def request(n):
        key = b"bench/key/%06d" % (n % 1000000)
        value = (b"v%047d" % n)[:48]
        return b"\x0a" + bytes([len(key)]) + key + b"\x12" + bytes([len(value)]) + value

    @staticmethod
    def ok(answer):
        return True  # a refused Put ends in a gRPC status, not in an answer

    def stop(self):
        stop_all(self.processes)


def load(side, callers, seconds, threads=False):
    """callers threads calling for the given time: (commits, latencies in s, cpu seconds, failures);
    with threads, also where the servers' CPU time and context switches went."""
    channel = grpc.insecure_channel(side.target)
    grpc.channel_ready_future(channel).result(timeout=30)
    call = channel.unary_unary(side.method, request_serializer=None, response_deserializer=None)
    for n in range(20):  # warm the connection and the path
        side.ok(call(side.request(n), timeout=30))
    lock = threading.Lock()
    latencies = []
    failures = [0]
    counter = iter(range(100, 1 << 62))
    start_gate = threading.Event()
    stop_at = [0.0]

    def caller():
        mine = []
        bad = 0
        start_gate.wait()
        while True:
            before = time.perf_counter()
            if before >= stop_at[0]:
                break
            try:
                good = side.ok(call(side.request(next(counter)), timeout=30))
            except grpc.RpcError:
                good = False
            after = time.perf_counter()
            if good and after <= stop_at[0]:
                mine.append(after - before)
            elif not good:
                bad += 1
        with lock:
            latencies.extend(mine)
            failures[0] += bad

    callers_threads = [threading.Thread(target=caller) for _ in range(callers)]
    for t in callers_threads:
        t.start()
    cpu_before = cpu_seconds(side.pids())
    threads_before = thread_counts(side.pids()) if threads else None
    stop_at[0] = time.perf_counter() + seconds
    start_gate.set()
    for t in callers_threads:
        t.join()
    cpu = cpu_seconds(side.pids()) - cpu_before
    if threads:
        print_threads(threads_before, thread_counts(side.pids()), len(latencies))
    channel.close()
    return len(latencies), latencies, cpu, failures[0]


def start_busy_loops(cpus, kind):
    """One busy loop pinned to each of the CPUs, at nice 19 or under SCHED_IDLE."""
    lower = ["nice", "-n", "19"] if kind == "nice" else ["chrt", "--idle", "0"]
    return [owned_processes.popen(["taskset", "-c", str(cpu)] + lower + [sys.executable, "-c", "while True: pass"])
            for cpu in cpus]


def cpu_list(text):
    return [c for part in text.split(",") for c in range(int(part.split("-")[0]), int(part.split("-")[-1]) + 1)]


def quantile(values, q):
    values = sorted(values)
    return values[int(q * (len(values) - 1))] if values else float("nan")


def start(make, attempts=3):
    """A side started in a fresh folder: (side, folder). A start that fails (a
    port chosen free was taken meanwhile) stops what it started and is tried again."""
    for attempt in range(attempts):
        folder = tempfile.mkdtemp(prefix="mesh-vs-etcd-", dir=os.environ.get("BENCH_DIR"))
        started = []
        try:
            return make(folder, started), folder
        except BaseException as error:  # noqa: BLE001 - reported, then tried again unless interrupted
            stop_all(started)
            shutil.rmtree(folder, ignore_errors=True)
            if isinstance(error, KeyboardInterrupt):
                raise
            print("a start failed (%s); %s" % (error, "trying again" if attempt + 1 < attempts else "giving up"),
                  flush=True)
    raise SystemExit("the side did not start")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--engine", required=True, action="append",
                        help="[LABEL=]PROGRAM; more than one to measure builds side by side")
    parser.add_argument("--etcd", default="/usr/bin/etcd")
    parser.add_argument("--cpus", default="10-14")
    parser.add_argument("--client-cpus", default="8-9")
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--callers", default="1,8,32")
    parser.add_argument("--sides", help="the sides to measure (one alone while profiling); every one by default")
    parser.add_argument("--busy", choices=("none", "nice", "idle"), default="none",
                        help="a busy loop pinned to each server CPU, at nice 19 or SCHED_IDLE, for the whole run")
    parser.add_argument("--threads", action="store_true",
                        help="after each load, the servers' CPU time and context switches per commit by thread name")
    args = parser.parse_args()
    # A SIGTERM stops the servers and removes their folders as an interrupt does.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    callers = [int(c) for c in args.callers.split(",")]
    os.sched_setaffinity(0, set(cpu_list(args.client_cpus)))
    engines = {}
    for text in args.engine:
        label, _, program = text.rpartition("=")
        engines[label or "engine"] = os.path.abspath(program)
    makers = {label: (lambda program, label: lambda f, started: Engines(program, args.cpus, f, started, label))(
        program, label) for label, program in engines.items()}
    makers["etcd"] = lambda f, started: Etcd(args.etcd, args.cpus, f, started)
    sides = args.sides.split(",") if args.sides else list(makers)
    totals = {(side, c): {"commits": 0, "lat": [], "cpu": 0.0, "failed": 0, "time": 0.0, "rounds": []}
              for side in makers for c in callers}
    loops = start_busy_loops(cpu_list(args.cpus), args.busy) if args.busy != "none" else []
    try:
        measure(args, callers, makers, sides, totals)
    finally:
        for loop in loops:
            owned_processes.stop(loop)
    report(engines, callers, totals)


def measure(args, callers, makers, sides, totals):
    for round_ in range(args.rounds):
        for make in (makers[name] for name in sides):
            side, folder = start(make)
            try:
                for c in callers:
                    commits, lat, cpu, failed = load(side, c, args.seconds, args.threads)
                    t = totals[(side.name, c)]
                    t["commits"] += commits
                    t["lat"] += lat
                    t["cpu"] += cpu
                    t["failed"] += failed
                    t["time"] += args.seconds
                    t["rounds"].append(commits)
                    print("round %d %-8s %2d callers: %7.0f commits/s p50 %.2f ms cpu/commit %.2f ms failed %d" % (
                        round_ + 1, side.name, c, commits / args.seconds, 1000 * quantile(lat, 0.5),
                        1000 * cpu / max(commits, 1), failed), flush=True)
            finally:
                side.stop()
                shutil.rmtree(folder, ignore_errors=True)


def report(engines, callers, totals):
    print()
    print("| engine | callers | engine commits/s | etcd commits/s | engine/etcd | median of rounds (range) "
          "| p50 engine / etcd | p99 engine / etcd | CPU per commit engine / etcd | failed engine / etcd |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for label, c in ((label, c) for label in engines for c in callers):
        e = totals[(label, c)]
        d = totals[("etcd", c)]
        er = e["commits"] / e["time"] if e["time"] else 0
        dr = d["commits"] / d["time"] if d["time"] else 0
        # Each round's engine against the same round's etcd: a host whose load
        # moves between rounds moves both sides of a round alike.
        ratios = sorted(a / b for a, b in zip(e["rounds"], d["rounds"]) if b)
        spread = "%.2f (%.2f-%.2f)" % (statistics.median(ratios), ratios[0], ratios[-1]) if ratios else "-"
        print("| %s | %d | %.0f | %.0f | %.2f | %s | %.2f / %.2f ms | %.2f / %.2f ms | %.2f / %.2f ms | %d / %d |" % (
            label, c, er, dr, er / dr if dr else float("nan"), spread,
            1000 * quantile(e["lat"], 0.5), 1000 * quantile(d["lat"], 0.5),
            1000 * quantile(e["lat"], 0.99), 1000 * quantile(d["lat"], 0.99),
            1000 * e["cpu"] / max(e["commits"], 1), 1000 * d["cpu"] / max(d["commits"], 1),
            e["failed"], d["failed"]))


if __name__ == "__main__":
    main()
