#!/usr/bin/python3
"""The API's latency under concurrent small calls: one engine on its own CPUs,
1 / 8 / 64 clients (each its own channel, spread over a few client
processes) calling PartyLineService/GetPartyLines over the TCP port for a
few seconds each; calls per second, p50 and p99 per client count.

    benchmarks/api_tail.py --engine build/engine/OrvexCoreEngine [--cpus 0] [--client-cpus 2-5]
        [--clients 1,8,64] [--seconds 5] [--processes 4] [--tls]

A TCP port without access control, plain or (--tls, a self-signed
certificate made for the run) TLS, so the figures are the listener's and the
handlers', not a credential check's."""

import argparse
import multiprocessing
import os
import shutil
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

METHOD = "/audio_worker.PartyLineService/GetPartyLines"


def quantile(values, q):
    values = sorted(values)
    return values[int(q * (len(values) - 1))] if values else float("nan")


def open_channel(target, root, options=()):
    if root is None:
        return grpc.insecure_channel(target, list(options))
    return grpc.secure_channel(target, grpc.ssl_channel_credentials(root), list(options))


def client_process(target, root, threads, seconds, start_at, out):
    """threads clients, each on a channel of its own; their latencies in seconds."""
    latencies = []
    lock = threading.Lock()

    def client():
        channel = open_channel(target, root, [("grpc.use_local_subchannel_pool", 1)])
        call = channel.unary_unary(METHOD, request_serializer=lambda x: x, response_deserializer=lambda x: x)
        call(b"", timeout=30, wait_for_ready=True)
        while time.time() < start_at:
            time.sleep(0.001)
        mine = []
        end = start_at + seconds
        while True:
            began = time.perf_counter()
            call(b"", timeout=30)
            mine.append(time.perf_counter() - began)
            if time.time() >= end:
                break
        with lock:
            latencies.extend(mine)
        channel.close()

    workers = [threading.Thread(target=client) for _ in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    out.put(latencies)


def measure(target, root, clients, seconds, processes, client_cpus):
    processes = min(processes, clients)
    share = [clients // processes + (1 if i < clients % processes else 0) for i in range(processes)]
    queue = multiprocessing.Queue()
    start_at = time.time() + 2.0 + clients * 0.02
    children = []
    for threads in share:
        child = multiprocessing.Process(target=client_process, args=(target, root, threads, seconds, start_at, queue))
        child.start()
        if client_cpus:
            os.sched_setaffinity(child.pid, client_cpus)
        children.append(child)
    latencies = []
    for _ in children:
        latencies.extend(queue.get(timeout=seconds + 120))
    for child in children:
        child.join()
    return len(latencies) / seconds, quantile(latencies, 0.5) * 1000, quantile(latencies, 0.99) * 1000


def cpu_list(text):
    out = set()
    for part in text.split(","):
        if "-" in part:
            low, high = part.split("-")
            out.update(range(int(low), int(high) + 1))
        elif part:
            out.add(int(part))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--engine", required=True)
    parser.add_argument("--cpus", default="0")
    parser.add_argument("--client-cpus", default="")
    parser.add_argument("--clients", default="1,8,64")
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--processes", type=int, default=4)
    parser.add_argument("--tls", action="store_true")
    args = parser.parse_args()
    # The library's threads do not survive a fork: the client processes start fresh.
    multiprocessing.set_start_method("spawn")

    folder = tempfile.mkdtemp(prefix="api-tail-", dir=os.environ.get("BENCH_DIR"))
    port = free_port(socket.SOCK_STREAM)
    root = None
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
    try:
        target = ("localhost:%d" if args.tls else "127.0.0.1:%d") % port
        channel = open_channel(target, root)
        grpc.channel_ready_future(channel).result(timeout=60)
        channel.close()
        for clients in [int(n) for n in args.clients.split(",")]:
            rate, p50, p99 = measure(target, root, clients, args.seconds, args.processes,
                                     cpu_list(args.client_cpus))
            print("figure: %s %3d clients: %7.0f calls/s, p50 %6.2f ms, p99 %6.2f ms" % ("tls" if args.tls else "plain", clients, rate, p50, p99),
                  flush=True)
    finally:
        owned_processes.stop(engine)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
