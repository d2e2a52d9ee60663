#!/usr/bin/python3
"""The server CPU of one PartyLineService/GetPartyLines of N lines (5,000 by
default, two talkers each), beside a bare gRPC server (api_tail_bare_server)
answering the engine's own reply on the same CPU: both send the same bytes,
so the difference is what the engine spends building its answer and on its
listener's and interceptors' path.

    benchmarks/party_lines_read_bench.py --engine build/engine/OrvexCoreEngine
        [--bare build/benchmarks/api_tail_bare_server] [--lines 5000] [--calls 200]
        [--cpus 12] [--client-cpus 13] [--rounds 5] [--labels]

One client calls one after another over the servers' TCP ports on loopback;
the server not measured is stopped (SIGSTOP) meanwhile. The two take turns,
--rounds rounds of --calls calls each, so that a load beside them weighs on
both alike. Printed: each server's median CPU time a call and wall time a
call, and the median of the rounds' engine over bare server (every round's,
lowest first)."""

import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import grpc

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))

import owned_processes  # noqa: E402
from api_tail import pause  # noqa: E402
from free_ports import free_port  # noqa: E402
from orvex_grpc import message  # noqa: E402
from plant_scale_bench import (INBOUND_CHANNEL, TALKERS, RunningEngine, add_talkers, cpu_seconds,  # noqa: E402
                               talker)

BATCH = 250  # lines a single AddPartyLines adds


def add_lines(engine, n):
    for first in range(1, n + 1, BATCH):
        request = message("AddPartyLinesRequest")
        for line in range(first, min(n, first + BATCH - 1) + 1):
            party_line = request.partylines.add()
            party_line.party_line_id = line
            party_line.party_line_name = "Line %d" % line
            party_line.categories.extend(["plant"])
            for side in range(2):
                session, channel = talker((2 * (line - 1) + side) % TALKERS)
                member = party_line.talkers.add().audio_channel
                member.entity_type = INBOUND_CHANNEL
                member.session_id = session
                member.channel_index = channel
        answer = engine.api.invoke("PartyLineService", "AddPartyLines", request, timeout=120)
        if set(answer.status) != {1}:
            sys.exit("AddPartyLines answered %s" % list(answer.errors)[:3])


def raw_get(channel):
    return channel.unary_unary("/audio_worker.PartyLineService/GetPartyLines", request_serializer=lambda x: x,
                               response_deserializer=lambda x: x)


def measure(call, pid, calls):
    for _ in range(5):
        call(b"", timeout=60)
    used = cpu_seconds(pid)
    began = time.perf_counter()
    for _ in range(calls):
        call(b"", timeout=60)
    wall = time.perf_counter() - began
    return (cpu_seconds(pid) - used) / calls * 1000, wall / calls * 1000


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--engine", required=True)
    parser.add_argument("--bare", default="")
    parser.add_argument("--lines", type=int, default=5000)
    parser.add_argument("--calls", type=int, default=200)
    parser.add_argument("--cpus", default="12")
    parser.add_argument("--client-cpus", default="13")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--labels", action="store_true", help="label every talker's channel")
    args = parser.parse_args()
    bare_path = args.bare or os.path.join(os.path.dirname(os.path.abspath(args.engine)), "..", "benchmarks",
                                          "api_tail_bare_server")
    data = tempfile.mkdtemp(prefix="orvex-lines-read-")
    port = free_port(socket.SOCK_STREAM)
    with open(os.path.join(data, "audio_mixing_engine.ini"), "w") as f:
        f.write("[system_config]\nrpc_port = %d\nrpc_bind_address = 127.0.0.1\nignore_master_clock = true\n" % port)
    engine = RunningEngine(args.engine, data, args.cpus)
    bare = None
    try:
        while not engine.serving():
            time.sleep(0.01)
        if args.client_cpus:
            os.sched_setaffinity(0, {int(c) for c in args.client_cpus.split(",")})
        add_talkers(engine, TALKERS, args.labels)
        add_lines(engine, args.lines)
        channel = grpc.insecure_channel("127.0.0.1:%d" % port, [("grpc.max_receive_message_length", -1)])
        reply = raw_get(channel)(b"", timeout=60)
        get_file = os.path.join(data, "get.reply")
        update_file = os.path.join(data, "update.reply")
        with open(get_file, "wb") as out:
            out.write(reply)
        with open(update_file, "wb") as out:
            out.write(b"")
        bare_port = free_port(socket.SOCK_STREAM)
        bare = owned_processes.popen(["taskset", "-c", args.cpus, bare_path, str(bare_port), get_file, update_file],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        if not bare.stdout.readline().startswith(b"serving"):
            raise RuntimeError("the bare server did not start")
        bare_channel = grpc.insecure_channel("127.0.0.1:%d" % bare_port, [("grpc.max_receive_message_length", -1)])
        engine_call, bare_call = raw_get(channel), raw_get(bare_channel)
        engine_rounds, bare_rounds = [], []
        for _ in range(args.rounds):
            pause(bare, True)
            engine_rounds.append(measure(engine_call, engine.process.pid, args.calls))
            pause(bare, False)
            pause(engine.process, True)
            bare_rounds.append(measure(bare_call, bare.pid, args.calls))
            pause(engine.process, False)
        engine_cpu, engine_wall = (statistics.median(r[i] for r in engine_rounds) for i in range(2))
        bare_cpu, bare_wall = (statistics.median(r[i] for r in bare_rounds) for i in range(2))
        ratios = sorted(e[0] / b[0] for e, b in zip(engine_rounds, bare_rounds))
        print("figure: GetPartyLines of %d lines%s (%d bytes): engine %.2f ms CPU, %.2f ms a call; bare %.2f ms CPU,"
              " %.2f ms a call; engine/bare CPU %.2f (rounds %s)  (load %.1f)"
              % (args.lines, ", labelled" if args.labels else "", len(reply), engine_cpu, engine_wall, bare_cpu,
                 bare_wall, statistics.median(ratios), " ".join("%.2f" % r for r in ratios), os.getloadavg()[0]), flush=True)
        channel.close()
        bare_channel.close()
    finally:
        if bare is not None:
            pause(bare, False)
            owned_processes.stop(bare)
        pause(engine.process, False)
        engine.stop()
        shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
