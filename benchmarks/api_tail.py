#!/usr/bin/python3
"""The API's latency under concurrent small calls, beside a bare gRPC server
of the same messages: one engine and the bare server (api_tail_bare_server)
on the same CPUs, 1 / 8 / 64 / 256 clients (each its own channel, spread over
a few client processes, or with --load-client the C++ load client, which
costs far less a call, so that on a few client processors the server is the
limit, and makes unary calls only) calling PartyLineService/GetPartyLines (read) or
UpdatePartyLines (change, alternating a line's name) over the TCP port for a
few seconds each, or (levels) each holding one DiagnosticService/
StreamAudioDbLevels stream, whose messages (one each 100 ms tick) are
counted; calls (messages) per second, p50 and p99 (of a stream: the time
between two messages) per server, call and client count, and the engine's
figures over the bare server's.

    benchmarks/api_tail.py --engine build/engine/OrvexCoreEngine
        [--bare build/benchmarks/api_tail_bare_server] [--cpus 12] [--client-cpus 13-14]
        [--clients 1,8,64,256] [--calls get,update,levels] [--seconds 5] [--processes 4] [--tls]
        [--addresses 8] [--servers engine,bare] [--rounds 1] [--tones 4]
        [--load-client build/benchmarks/api_tail_load_client] [--threads]

The engine serves a TCP port without access control, plain or (--tls, a
self-signed certificate made for the run) TLS, so the figures are the
listener's and the handlers', not a credential check's; it holds a few party
lines, and the bare server answers with the engine's own replies (taken
before the first figure), so both send the same bytes. Each figure of the
engine is followed at once by the bare server's; the server not measured is
stopped (SIGSTOP) meanwhile, so neither's idle threads take the other's CPU.
The measured seconds start once every client made its first call (got its
first message). Each figure line says how many clients made calls in the
measured time and the server's CPU time a call or message (its process CPU
clock over the measured seconds, less what it spent idle over as long just
before: the engine's audio threads play a few tones, so that a level message
carries their levels), and ends with the load average of the machine; with
--rounds the two servers take turns and the ratio is of the medians. With
--threads each figure is followed by the server's threads summed by name
(the engine names its own: "rpc-gate" relays the TCP port, "tone-gen" plays
a tone; the library's are "nexting_thread", "grpcpp_sync_ser" and so on):
their CPU time and voluntary context switches a call (message) over the same
time, idle time not taken off.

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
import statistics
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
from process_cpu import cpu_seconds, thread_figures, thread_figures_between  # noqa: E402

SERVICE = "/audio_worker.PartyLineService/"
DIAGNOSTICS = "/audio_worker.DiagnosticService/"
# The client addresses in the run's network namespace, and the variable that
# tells the script it runs there.
ADDRESS_PREFIX = "10.77.0."
NAMESPACE_VARIABLE = "ORVEX_API_TAIL_NAMESPACE"
# Party lines the engine holds, so a read reply carries a few.
LINES = 4
# Tone channels the engine plays by default, so a level message carries
# their levels; each tone's thread is CPU the idle engine spends, which is
# taken off, so more tones make the figures of the level stream noisier.
TONES = 4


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


def add_tones_request(tones):
    tone = lambda i: field(1, 0x5000 + i) + field(2, ("Tone %d" % i).encode()) + field(3, 400 + 10 * i) + \
        field(4, 0) + field(5, 48000) + field(6, 1)
    return field(1, 1) + b"".join(field(2, tone(i)) for i in range(tones))


# The change calls alternate between these, so each one changes the line.
UPDATE_REQUESTS = [field(1, 7) + field(2, party_line(1, name)) for name in ("Line 1", "Line 1 (b)")]
# Each kind: its full method, its requests, and whether it is a level stream
# (one call a client, whose messages are counted) rather than unary calls.
CALLS = {"get": (SERVICE + "GetPartyLines", [b""], False),
         "update": (SERVICE + "UpdatePartyLines", UPDATE_REQUESTS, False),
         "levels": (DIAGNOSTICS + "StreamAudioDbLevels", [b""], True)}


def quantile(values, q):
    values = sorted(values)
    return values[int(q * (len(values) - 1))] if values else float("nan")


def open_channel(target, root, options=()):
    if root is None:
        return grpc.insecure_channel(target, list(options))
    return grpc.secure_channel(target, grpc.ssl_channel_credentials(root), list(options))


def raw_call(channel, method):
    return channel.unary_unary(method, request_serializer=lambda x: x, response_deserializer=lambda x: x)


def raw_stream(channel, method):
    return channel.unary_stream(method, request_serializer=lambda x: x, response_deserializer=lambda x: x)


def first_message(channel, method):
    """The first message of a server stream, the stream then cancelled."""
    responses = raw_stream(channel, method)(b"", timeout=30)
    message = next(responses)
    responses.cancel()
    return message


def client_process(targets, first, root, method, requests, streaming, threads, seconds, ready, start, out):
    """threads clients, each on a channel of its own, client i calling
    targets[i % len(targets)] (i counted from first). Each tells ready once
    its first call is answered (its stream's first message came), and
    measures from the time start is given for seconds: their latencies in
    seconds (of a level stream: the times between its messages) and how
    many clients made calls (or got messages) in the measured time."""
    latencies = []
    lock = threading.Lock()
    called = [0]

    def started():
        while start.value == 0:
            time.sleep(0.001)
        return start.value

    def unary(channel):
        call = raw_call(channel, method)
        call(requests[0], timeout=60, wait_for_ready=True)
        ready.put(1)
        end = started() + seconds
        while time.time() < end - seconds:
            time.sleep(0.001)
        mine = []
        turn = 0
        while True:
            request = requests[turn % len(requests)]
            turn += 1
            began = time.perf_counter()
            call(request, timeout=30)
            mine.append(time.perf_counter() - began)
            if time.time() >= end:
                return mine

    def stream(channel):
        responses = raw_stream(channel, method)(requests[0], timeout=seconds + 600, wait_for_ready=True)
        mine = []
        last = None
        told = False
        for _ in responses:
            now = time.time()
            if not told:
                ready.put(1)
                told = True
            at = start.value
            if at == 0 or now < at:
                continue
            if now >= at + seconds:
                break
            if last is not None:
                mine.append(now - last)
            last = now
        responses.cancel()
        return mine

    def client(index):
        options = [("grpc.use_local_subchannel_pool", 1)]
        if root is not None:
            options.append(("grpc.ssl_target_name_override", "localhost"))
        channel = open_channel(targets[index % len(targets)], root, options)
        mine = (stream if streaming else unary)(channel)
        with lock:
            latencies.extend(mine)
            called[0] += 1 if mine else 0
        channel.close()

    workers = [threading.Thread(target=client, args=(first + i,)) for i in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    out.put((latencies, called[0]))


def measure(targets, root, call, clients, seconds, processes, client_cpus, pid):
    """Calls (messages) a second, p50 and p99 latency (gap), the clients that
    made calls and the server's CPU time over the measured seconds, which
    start once every client made its first call (got its first message)."""
    method, requests, streaming = CALLS[call]
    processes = min(processes, clients)
    share = [clients // processes + (1 if i < clients % processes else 0) for i in range(processes)]
    queue = multiprocessing.Queue()
    ready = multiprocessing.Queue()
    start = multiprocessing.Value("d", 0.0)
    children = []
    first = 0
    for threads in share:
        child = multiprocessing.Process(target=client_process,
                                        args=(targets, first, root, method, requests, streaming, threads, seconds,
                                              ready, start, queue))
        first += threads
        child.start()
        if client_cpus:
            os.sched_setaffinity(child.pid, client_cpus)
        children.append(child)
    for _ in range(clients):
        ready.get(timeout=600)
    start_at = time.time() + 0.5
    start.value = start_at
    window = []
    for at in (start_at, start_at + seconds):
        time.sleep(max(0.0, at - time.time()))
        window.append(cpu_seconds(pid))
    latencies = []
    called = 0
    for _ in children:
        theirs, their_called = queue.get(timeout=seconds + 120)
        latencies.extend(theirs)
        called += their_called
    for child in children:
        child.join()
    # A stream's first message in the measured time starts its gaps.
    received = len(latencies) + (called if streaming else 0)
    return (received / seconds, quantile(latencies, 0.5) * 1000, quantile(latencies, 0.99) * 1000, called,
            window[1] - window[0])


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
    parser.add_argument("--rounds", type=int, default=1, help="rounds of each figure, the servers in turn")
    parser.add_argument("--tones", type=int, default=TONES, help="tone channels the engine plays")
    parser.add_argument("--processes", type=int, default=4)
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--servers", default="engine,bare", help="which to measure (engine, bare or both)")
    parser.add_argument("--load-client", default="",
                        help="the C++ load client (api_tail_load_client) instead of Python client processes")
    parser.add_argument("--threads", action="store_true",
                        help="after each figure, the server's threads by name: CPU and wakes a call")
    parser.add_argument("--addresses", type=int, default=8,
                        help="client addresses, in a network namespace of the run's own (0: 127.0.0.1 alone)")
    args = parser.parse_args()
    if args.load_client and "levels" in args.calls.split(","):
        parser.error("the load client makes unary calls only (get, update), not level streams")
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
        raw_call(channel, SERVICE + "AddPartyLines")(add_lines_request(), timeout=30)
        raw_call(channel, "/audio_worker.ToneChannelService/AddToneChannels")(add_tones_request(args.tones), timeout=30)
        replies = {}
        for call, (method, requests, streaming) in CALLS.items():
            replies[call] = os.path.join(folder, call + ".reply")
            with open(replies[call], "wb") as out:
                out.write(first_message(channel, method) if streaming else raw_call(channel, method)(requests[0],
                                                                                                     timeout=30))
        print("replies: %s bytes" % ", ".join("%s %d" % (call, os.path.getsize(path)) for call, path in replies.items()),
              flush=True)
        channel.close()
        bare_args = ["taskset", "-c", args.cpus, bare_path, str(bare_port), replies["get"], replies["update"],
                     replies["levels"]]
        if args.tls:
            bare_args += [certificate, key]
        bare = owned_processes.popen(bare_args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        if not bare.stdout.readline().startswith(b"serving"):
            raise RuntimeError("the bare server did not start")
        servers = {"engine": engine, "bare": bare}
        mode = "tls" if args.tls else "plain"
        for call in args.calls.split(","):
            for clients in [int(n) for n in args.clients.split(",")]:
                rounds = {name: [] for name in args.servers.split(",")}
                for _ in range(args.rounds):
                    for name in rounds:
                        pause(servers["bare" if name == "engine" else "engine"], True)
                        pause(servers[name], False)
                        # What the server spends idle over as long (the
                        # engine's audio threads, its timers) is not the
                        # calls' cost.
                        idle = cpu_seconds(servers[name].pid)
                        time.sleep(args.seconds)
                        idle = cpu_seconds(servers[name].pid) - idle
                        threads_before = thread_figures(servers[name].pid) if args.threads else None
                        if args.load_client:
                            # The load client's run is timed from its start,
                            # its clients' connecting included, so the idle
                            # CPU taken off is that of as long.
                            began = time.monotonic()
                            used = cpu_seconds(servers[name].pid)
                            rate, p50, p99, called = measure_loaded(args.load_client, targets[name], certificate,
                                                                    call, clients, args.seconds,
                                                                    cpu_list(args.client_cpus))
                            used = cpu_seconds(servers[name].pid) - used
                            used -= idle * (time.monotonic() - began) / args.seconds
                        else:
                            rate, p50, p99, called, used = measure(targets[name], root, call, clients, args.seconds,
                                                                   args.processes, cpu_list(args.client_cpus),
                                                                   servers[name].pid)
                            used -= idle
                        rounds[name].append((rate, p50, p99, used / (rate * args.seconds)))
                        unit = "message" if CALLS[call][2] else "call"
                        print("figure: %s %-6s %-6s %3d clients: %7.0f %ss/s, p50 %6.2f ms, p99 %6.2f ms, %d calling,"
                              " %.1f us CPU a %s (%.1f us idle a second)  (load %.1f)"
                              % (mode, call, name, clients, rate, unit, p50, p99, called,
                                 used * 1e6 / (rate * args.seconds), unit, idle * 1e6 / args.seconds,
                                 os.getloadavg()[0]), flush=True)
                        if threads_before is not None:
                            # The load client's run counts its clients'
                            # connecting too: a share of a call, not more.
                            spent = thread_figures_between(threads_before, thread_figures(servers[name].pid))
                            made = rate * args.seconds
                            for thread, (count, cpu, voluntary, _) in sorted(spent.items(), key=lambda item: -item[1][1]):
                                if cpu * 1e6 / made < 0.05 and voluntary / made < 0.005:
                                    continue
                                print("threads: %-6s %-16s x%-3d %6.1f us CPU, %5.2f wakes a %s"
                                      % (name, thread, count, cpu * 1e6 / made, voluntary / made, unit), flush=True)
                if len(rounds) != 2:
                    continue
                # Medians over the rounds, each figure on its own.
                engine_figures, bare_figures = ([statistics.median(r[i] for r in rounds[name]) for i in range(4)]
                                        for name in ("engine", "bare"))
                print("ratio:  %s %-6s engine/bare %3d clients: calls/s %.2f, p50 %.2f, p99 %.2f, CPU a call %.2f"
                      " (medians of %d rounds)"
                      % (mode, call, clients, *(e / b for e, b in zip(engine_figures, bare_figures)), args.rounds),
                      flush=True)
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
