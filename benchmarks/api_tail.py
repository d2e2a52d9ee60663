#!/usr/bin/python3
"""The API's latency under concurrent small calls, beside a bare gRPC server
of the same messages: one engine and the bare server (api_tail_bare_server)
on the same CPUs, 1 / 8 / 64 / 256 clients (each its own channel, spread over
a few client processes, or with --load-client the C++ load client, which
costs far less a call, so that on a few client processors the server is the
limit) calling PartyLineService/GetPartyLines (read) or
UpdatePartyLines (change, alternating a line's name) over the TCP port for a
few seconds each; calls per second, p50 and p99 per server, call and client
count, and the engine's figures over the bare server's.

    benchmarks/api_tail.py --engine build/engine/OrvexCoreEngine
        [--bare build/benchmarks/api_tail_bare_server] [--cpus 12] [--client-cpus 13-14]
        [--clients 1,8,64,256] [--calls get,update] [--seconds 5] [--processes 4] [--tls]
        [--addresses 8] [--servers engine,bare] [--load-client build/benchmarks/api_tail_load_client]

The engine serves a TCP port without access control, plain or (--tls, a
self-signed certificate made for the run) TLS, so the figures are the
listener's and the handlers', not a credential check's; it holds a few party
lines, and the bare server answers with the engine's own replies (taken
before the first figure), so both send the same bytes. Each figure of the
engine is followed at once by the bare server's; the server not measured is
stopped (SIGSTOP) meanwhile, so neither's idle threads take the other's CPU.
Each figure line says how many clients made calls in the measured time and
the server's CPU time a call (from its start to the clients' end, over the
calls measured), and ends with the load average of the machine.

The run takes a network namespace of its own (root) whose loopback holds
--addresses client addresses (default 8), each client calling one as its
source and destination address: the engine holds at most 64 connections of
one address, so 256 clients from 127.0.0.1 alone would be mostly refused."""

import argparse
import multiprocessing
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import grpc

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))

import owned_processes  # noqa: E402
from free_ports import free_port  # noqa: E402

SERVICE = "/audio_worker.PartyLineService/"
# The client addresses in the run's network namespace, and the variable that
# tells the script it runs there.
ADDRESS_PREFIX = "10.77.0."
NAMESPACE_VARIABLE = "ORVEX_API_TAIL_NAMESPACE"
# Party lines the engine holds, so a read reply carries a few.
LINES = 4


def varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def field(number, payload):
    """A length-delimited field; an int payload is a varint field."""
    if isinstance(payload, int):
        return varint(number << 3) + varint(payload)
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def party_line(line_id, name):
    return field(1, line_id) + field(2, name.encode())


def add_lines_request():
    return field(1, 1) + b"".join(field(2, party_line(i, "Line %d" % i)) for i in range(1, LINES + 1))


# The change calls alternate between these, so each one changes the line.
UPDATE_REQUESTS = [field(1, 7) + field(2, party_line(1, name)) for name in ("Line 1", "Line 1 (b)")]
CALLS = {"get": ("GetPartyLines", [b""]), "update": ("UpdatePartyLines", UPDATE_REQUESTS)}


def quantile(values, q):
    values = sorted(values)
    return values[int(q * (len(values) - 1))] if values else float("nan")


def open_channel(target, root, options=()):
    if root is None:
        return grpc.insecure_channel(target, list(options))
    return grpc.secure_channel(target, grpc.ssl_channel_credentials(root), list(options))


def raw_call(channel, method):
    return channel.unary_unary(SERVICE + method, request_serializer=lambda x: x, response_deserializer=lambda x: x)


def client_process(targets, first, root, method, requests, threads, seconds, start_at, out):
    """threads clients, each on a channel of its own, client i calling
    targets[i % len(targets)] (i counted from first); their latencies in
    seconds and how many clients made calls in the measured time."""
    latencies = []
    lock = threading.Lock()
    called = [0]

    def client(index):
        options = [("grpc.use_local_subchannel_pool", 1)]
        if root is not None:
            options.append(("grpc.ssl_target_name_override", "localhost"))
        channel = open_channel(targets[index % len(targets)], root, options)
        call = raw_call(channel, method)
        call(requests[0], timeout=30, wait_for_ready=True)
        while time.time() < start_at:
            time.sleep(0.001)
        mine = []
        end = start_at + seconds
        turn = 0
        while True:
            request = requests[turn % len(requests)]
            turn += 1
            began = time.perf_counter()
            call(request, timeout=30)
            mine.append(time.perf_counter() - began)
            if time.time() >= end:
                break
        with lock:
            latencies.extend(mine)
            called[0] += 1
        channel.close()

    workers = [threading.Thread(target=client, args=(first + i,)) for i in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    out.put((latencies, called[0]))


def measure(targets, root, call, clients, seconds, processes, client_cpus):
    method, requests = CALLS[call]
    processes = min(processes, clients)
    share = [clients // processes + (1 if i < clients % processes else 0) for i in range(processes)]
    queue = multiprocessing.Queue()
    start_at = time.time() + 2.0 + clients * 0.02
    children = []
    first = 0
    for threads in share:
        child = multiprocessing.Process(target=client_process,
                                        args=(targets, first, root, method, requests, threads, seconds, start_at,
                                              queue))
        first += threads
        child.start()
        if client_cpus:
            os.sched_setaffinity(child.pid, client_cpus)
        children.append(child)
    latencies = []
    called = 0
    for _ in children:
        theirs, their_called = queue.get(timeout=seconds + 120)
        latencies.extend(theirs)
        called += their_called
    for child in children:
        child.join()
    return (len(latencies) / seconds, quantile(latencies, 0.5) * 1000, quantile(latencies, 0.99) * 1000, called)


def measure_loaded(load_client, targets, root_path, call, clients, seconds, client_cpus):
    """The same figures from the C++ load client (api_tail_load_client), one
    thread a client processor."""
    start_at = time.time() + 2.0 + clients * 0.02
    command = [load_client, call, str(clients), str(seconds), str(int(start_at * 1000)),
               str(max(1, len(client_cpus))), ",".join(targets)]
    if root_path:
        command.append(root_path)
    if client_cpus:
        command = ["taskset", "-c", ",".join(str(cpu) for cpu in sorted(client_cpus))] + command
    done = subprocess.run(command, capture_output=True, text=True, timeout=seconds + 120)
    words = done.stdout.split()
    if done.returncode != 0 or len(words) < 8:
        raise RuntimeError("the load client failed: %s %s" % (done.stdout, done.stderr))
    figures = dict(zip(words[0::2], words[1::2]))
    if int(figures.get("failed", "0")):
        raise RuntimeError("the load client's calls failed: " + done.stdout)
    return (int(figures["calls"]) / seconds, int(figures["p50_us"]) / 1000.0, int(figures["p99_us"]) / 1000.0,
            int(figures["calling"]))


def run_in_namespace(addresses):
    """Runs this script again inside a network namespace of its own whose
    loopback holds the client addresses, each its own source address."""
    name = "orvex-api-tail-%d" % os.getpid()
    subprocess.run(["ip", "netns", "add", name], check=True)
    try:
        subprocess.run(["ip", "-n", name, "link", "set", "lo", "up"], check=True)
        for i in range(addresses):
            subprocess.run(["ip", "-n", name, "addr", "add", "%s%d/32" % (ADDRESS_PREFIX, i + 1), "dev", "lo"],
                           check=True)
        environment = dict(os.environ, **{NAMESPACE_VARIABLE: name})
        return subprocess.run(["ip", "netns", "exec", name, sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
                              env=environment).returncode
    finally:
        subprocess.run(["ip", "netns", "delete", name])


def cpu_list(text):
    out = set()
    for part in text.split(","):
        if "-" in part:
            low, high = part.split("-")
            out.update(range(int(low), int(high) + 1))
        elif part:
            out.add(int(part))
    return out


def cpu_seconds(pid):
    """The CPU time the process (all its threads) has used."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def pause(process, stopped):
    """Stops or continues the process's group, or the process alone when it
    leads no group of its own."""
    number = signal.SIGSTOP if stopped else signal.SIGCONT
    try:
        if os.getpgid(process.pid) == process.pid:
            os.killpg(process.pid, number)
        else:
            os.kill(process.pid, number)
    except OSError:
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--engine", required=True)
    parser.add_argument("--bare", default="")
    parser.add_argument("--cpus", default="12")
    parser.add_argument("--client-cpus", default="13-14")
    parser.add_argument("--clients", default="1,8,64,256")
    parser.add_argument("--calls", default="get,update")
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--processes", type=int, default=4)
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--servers", default="engine,bare", help="which to measure (engine, bare or both)")
    parser.add_argument("--load-client", default="",
                        help="the C++ load client (api_tail_load_client) instead of Python client processes")
    parser.add_argument("--addresses", type=int, default=8,
                        help="client addresses, in a network namespace of the run's own (0: 127.0.0.1 alone)")
    args = parser.parse_args()
    inside = os.environ.get(NAMESPACE_VARIABLE)
    if args.addresses > 0 and not inside:
        return run_in_namespace(args.addresses)
    bare_path = args.bare or os.path.join(os.path.dirname(os.path.abspath(args.engine)), "..", "benchmarks",
                                          "api_tail_bare_server")
    # The library's threads do not survive a fork: the client processes start fresh.
    multiprocessing.set_start_method("spawn")

    folder = tempfile.mkdtemp(prefix="api-tail-", dir=os.environ.get("BENCH_DIR"))
    port = free_port(socket.SOCK_STREAM)
    bare_port = free_port(socket.SOCK_STREAM)
    root = None
    certificate = key = None
    with open(os.path.join(folder, "audio_mixing_engine.ini"), "w") as ini:
        ini.write("[system_config]\nrpc_port = %d\nignore_master_clock = true\n" % port)
        if args.tls:
            certificate, key = os.path.join(folder, "bench.crt"), os.path.join(folder, "bench.key")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                            "-nodes", "-days", "1", "-subj", "/CN=localhost", "-addext",
                            "subjectAltName=DNS:localhost", "-keyout", key, "-out", certificate],
                           check=True, capture_output=True)
            with open(certificate, "rb") as pem:
                root = pem.read()
            ini.write("[certificates]\ncertificate_file = %s\nprivate_key_file = %s\n" % (certificate, key))
    log = open(os.path.join(folder, "engine.log"), "w")
    engine = owned_processes.popen(["taskset", "-c", args.cpus, args.engine, "--data-dir", folder,
                                    "--no-startup-delay"], stdout=log, stderr=subprocess.STDOUT)
    bare = None
    try:
        # The clients spread over the namespace's addresses (each address
        # holds at most 64 of the engine's connections); without them, all on
        # 127.0.0.1.
        hosts = ["%s%d" % (ADDRESS_PREFIX, i + 1) for i in range(args.addresses)] if inside else ["127.0.0.1"]
        targets = {"engine": ["%s:%d" % (host, port) for host in hosts],
                   "bare": ["%s:%d" % (host, bare_port) for host in hosts]}
        options = [("grpc.ssl_target_name_override", "localhost")] if args.tls else []
        channel = open_channel(targets["engine"][0], root, options)
        grpc.channel_ready_future(channel).result(timeout=60)
        raw_call(channel, "AddPartyLines")(add_lines_request(), timeout=30)
        replies = {}
        for call, (method, requests) in CALLS.items():
            replies[call] = os.path.join(folder, call + ".reply")
            with open(replies[call], "wb") as out:
                out.write(raw_call(channel, method)(requests[0], timeout=30))
        channel.close()
        bare_args = ["taskset", "-c", args.cpus, bare_path, str(bare_port), replies["get"], replies["update"]]
        if args.tls:
            bare_args += [certificate, key]
        bare = owned_processes.popen(bare_args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        if not bare.stdout.readline().startswith(b"serving"):
            raise RuntimeError("the bare server did not start")
        servers = {"engine": engine, "bare": bare}
        mode = "tls" if args.tls else "plain"
        for call in args.calls.split(","):
            for clients in [int(n) for n in args.clients.split(",")]:
                figures = {}
                for name in args.servers.split(","):
                    pause(servers["bare" if name == "engine" else "engine"], True)
                    pause(servers[name], False)
                    used = cpu_seconds(servers[name].pid)
                    if args.load_client:
                        figures[name] = measure_loaded(args.load_client, targets[name], certificate, call, clients,
                                                       args.seconds, cpu_list(args.client_cpus))
                    else:
                        figures[name] = measure(targets[name], root, call, clients, args.seconds, args.processes,
                                                cpu_list(args.client_cpus))
                    used = cpu_seconds(servers[name].pid) - used
                    rate, p50, p99, called = figures[name]
                    print("figure: %s %-6s %-6s %3d clients: %7.0f calls/s, p50 %6.2f ms, p99 %6.2f ms, %d calling,"
                          " %.0f us CPU a call  (load %.1f)"
                          % (mode, call, name, clients, rate, p50, p99, called, used * 1e6 / (rate * args.seconds),
                             os.getloadavg()[0]), flush=True)
                if len(figures) != 2:
                    continue
                (rate, p50, p99, _), (bare_rate, bare_p50, bare_p99, _) = figures["engine"], figures["bare"]
                print("ratio:  %s %-6s engine/bare %3d clients: calls/s %.2f, p50 %.2f, p99 %.2f"
                      % (mode, call, clients, rate / bare_rate, p50 / bare_p50, p99 / bare_p99), flush=True)
        pause(engine, False)
    finally:
        if bare is not None:
            pause(bare, False)
            owned_processes.stop(bare)
        pause(engine, False)
        owned_processes.stop(engine)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
