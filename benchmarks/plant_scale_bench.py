#!/usr/bin/python3
"""A plant-sized configuration made call by call: the cost of each call as the
lines, roles and users held grow, start to SERVING with everything back, and
the idle engine's CPU.

For each N (100, 1,000 and 5,000 by default) a fresh engine gets 240 talkers
(two inbound streams of 120 channels that nothing sends to; a line's two
talkers are the next two of them in turn), then N lines by one
AddPartyLines each, 2N joins (two talkers a line) by one JoinPartyLine
each, N panel roles by one SetRoles each (role i on line i), N panel users by
one CreateUser each and N UpdateUser (user i given role i), the way
web_users_scale.py makes them. Printed per N: the median of each call (and of
its last tenth, made with nearly N held) beside the median of
grpc.health.v1.Health/Check measured in the same run (the ceiling: what any
call costs over this client and socket), the idle engine's CPU over --idle
seconds (percent of one core, user and system from /proc), and the time from
a restart's spawn to SERVING with every member, role and user back (checked
by GetPartyLineMembers, GetRoles and GetUsers; the median of three restarts,
beside the engine's CPU time until SERVING). At the end a table of every
size against the first: each call's median as a multiple of its median at
the first size, start and idle beside their limits.

  plant_scale_bench.py --engine build/engine/OrvexCoreEngine [--sizes 100,1000,5000]
                       [--idle 10] [--cpus 10] [--client-cpus 11] [--keep] [--no-users]

Not run by ctest: it takes minutes.
"""

import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import grpc

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))

from free_ports import free_port  # noqa: E402
from orvex_grpc import Engine, message  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
STARTS = 3  # restarts measured per size; the median is reported
CHANNELS_PER_STREAM = 120  # L16 at 125 us: 6 frames, a packet under 1500 bytes
INBOUND_CHANNEL = 9
# The engine's channel pool holds 256; the lines' talkers take turns on 240 of them.
TALKERS = 2 * CHANNELS_PER_STREAM


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def write_settings(data):
    """The engine's ports from the lease allocator, so that runs beside other engines do not collide."""
    with open(os.path.join(data, "audio_mixing_engine.ini"), "w") as f:
        f.write("[system_config]\nrpc_port = %d\nrpc_bind_address = 127.0.0.1\nignore_master_clock = true\n"
                % free_port(socket.SOCK_STREAM))
    panel = free_port()
    with open(os.path.join(data, "web_panel.ini"), "w") as f:
        f.write("[web_panel]\nweb_port = %d\nwebrtc_udp_port = %d\n" % (panel, panel))


class RunningEngine:
    def __init__(self, binary, data, cpus):
        self.data = data
        command = [binary, "--data-dir", data, "--no-startup-delay"]
        if cpus:
            command = ["taskset", "-c", cpus] + command
        self.log = open(os.path.join(data, "bench-stdout.log"), "ab")
        self.spawned = time.monotonic()
        self.process = subprocess.Popen(command, stdout=self.log, stderr=subprocess.STDOUT)
        socket_path = os.path.join(data, "grpc.sock")
        deadline = time.monotonic() + 120
        while not os.path.exists(socket_path):
            if self.process.poll() is not None or time.monotonic() > deadline:
                sys.exit("the engine did not open its socket")
            time.sleep(0.005)
        self.api = Engine("unix:" + socket_path, timeout=120)
        pool = self.api.pool
        health = pool.FindServiceByName("grpc.health.v1.Health").methods_by_name["Check"]
        request_class = self.api.factory.GetPrototype(health.input_type)
        reply_class = self.api.factory.GetPrototype(health.output_type)
        self.request_class = request_class
        self.check = self.api.channel.unary_unary("/grpc.health.v1.Health/Check",
                                                  request_serializer=lambda m: m.SerializeToString(),
                                                  response_deserializer=reply_class.FromString)

    def serving(self):
        try:
            return self.check(self.request_class(), timeout=5).status == 1
        except grpc.RpcError:
            return False

    def timed_check(self):
        started = time.perf_counter()
        self.check(self.request_class(), timeout=5)
        return time.perf_counter() - started

    def stop(self):
        self.api.close()
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=120)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()


def timed(engine, service, method, request):
    started = time.perf_counter()
    answer = engine.api.invoke(service, method, request)
    return time.perf_counter() - started, answer


def add_talkers(engine, count, labels=False):
    """Inbound streams of `count` channels in all; with `labels`, each channel labelled."""
    ports = []
    session = 1
    left = count
    while left > 0:
        channels = min(CHANNELS_PER_STREAM, left)
        request = message("AddInboundAudioStreamsRequest")
        stream = request.inbound_streams.add()
        stream.session_id = session
        stream.number_of_channels = channels
        stream.sample_rate = 48000
        stream.codec = 1  # L16
        stream.packet_time = 1  # 125 us
        stream.stream_name = "idle %d" % session
        if labels:
            stream.channel_labels.extend("idle %d/%d" % (session, channel) for channel in range(channels))
        stream.remote_address.ip_address = "127.0.0.1"
        port = free_port()
        ports.append(port)
        stream.remote_address.port = port
        answer = engine.api.invoke("InboundStreamService", "AddInboundAudioStreams", request)
        if list(answer.status) != [1]:
            sys.exit("AddInboundAudioStreams answered %s" % answer)
        left -= channels
        session += 1


def talker(index):
    return 1 + index // CHANNELS_PER_STREAM, index % CHANNELS_PER_STREAM


def ms(seconds):
    return "%.3f ms" % (seconds * 1000)


def users_back(engine, n):
    try:
        roles = engine.api.invoke("WebUserService", "GetRoles", message("google.protobuf.Empty")).roles
        users = engine.api.invoke("WebUserService", "GetUsers", message("google.protobuf.Empty")).users
    except grpc.RpcError:
        return False
    return len(roles) == n and len(users) == n and all(list(u.role_ids) for u in users)


def web_user_call(engine, method, request):
    took, answer = timed(engine, "WebUserService", method, request)
    if getattr(answer, "status", 0) not in (0, 1) and getattr(answer, "error", ""):
        sys.exit("%s answered %s" % (method, answer))
    return took


def members_back(engine, n):
    for line in (1, n // 2 + 1, n):
        request = message("GetPartyLineMembersRequest")
        request.party_line_id = line
        try:
            answer = engine.api.invoke("PartyLineService", "GetPartyLineMembers", request)
        except grpc.RpcError:
            return False
        if len(answer.talkers) != 2:
            return False
    return True


def run(binary, n, idle, cpus, client_cpus, keep, users=True):
    data = tempfile.mkdtemp(prefix="orvex-plant-")
    engine = None
    try:
        write_settings(data)
        engine = RunningEngine(binary, data, cpus)
        while not engine.serving():
            time.sleep(0.01)
        if client_cpus:
            os.sched_setaffinity(0, {int(c) for c in client_cpus.split(",")})
        add_talkers(engine, TALKERS)
        ceiling = [engine.timed_check() for _ in range(200)]
        adds, joins = [], []
        for line in range(1, n + 1):
            request = message("AddPartyLinesRequest")
            party_line = request.partylines.add()
            party_line.party_line_id = line
            party_line.party_line_name = "Line %d" % line
            took, answer = timed(engine, "PartyLineService", "AddPartyLines", request)
            if list(answer.status) != [1]:
                sys.exit("AddPartyLines %d answered %s" % (line, answer))
            adds.append(took)
        for line in range(1, n + 1):
            for side in range(2):
                session, channel = talker((2 * (line - 1) + side) % TALKERS)
                request = message("JoinPartyLineRequest")
                request.party_line_id = line
                request.talk_channel.entity_type = INBOUND_CHANNEL
                request.talk_channel.session_id = session
                request.talk_channel.channel_index = channel
                took, answer = timed(engine, "PartyLineService", "JoinPartyLine", request)
                if answer.status != 1:
                    sys.exit("JoinPartyLine %d answered %s" % (line, answer))
                joins.append(took)
        ceiling += [engine.timed_check() for _ in range(200)]
        roles, made, updates = [], [], []
        for i in range(1, n + 1 if users else 1):
            request = message("SetWebRolesRequest")
            role = request.roles.add()
            role.role_id = i
            role.name = "role %d" % i
            role.party_line_ids.extend([i])
            roles.append(web_user_call(engine, "SetRoles", request))
        for i in range(1, n + 1 if users else 1):
            request = message("CreateWebUserRequest")
            request.user_id = "user%05d" % i
            made.append(web_user_call(engine, "CreateUser", request))
        for i in range(1, n + 1 if users else 1):
            request = message("UpdateWebUserRequest")
            request.user_id = "user%05d" % i
            request.role_ids.extend([i])
            request.default_role_id = i
            updates.append(web_user_call(engine, "UpdateUser", request))
        ceiling += [engine.timed_check() for _ in range(200)]
        # Idle: let the saves of the burst settle, then count the engine's CPU.
        time.sleep(3)
        before, started = cpu_seconds(engine.process.pid), time.monotonic()
        time.sleep(idle)
        used = (cpu_seconds(engine.process.pid) - before) / (time.monotonic() - started)
        engine.stop()
        engine = None
        # Start to SERVING, a few times: its wall time and the engine's CPU
        # time until then (which a busy host inflates less).
        starts = []
        back = True
        for _ in range(STARTS):
            engine = RunningEngine(binary, data, cpus)
            while not engine.serving():
                time.sleep(0.002)
            starts.append((time.monotonic() - engine.spawned, cpu_seconds(engine.process.pid)))
            back = back and members_back(engine, n) and (not users or users_back(engine, n))
            engine.stop()
            engine = None
        serving, serving_cpu = sorted(starts)[len(starts) // 2]
        calls = {"AddPartyLines": adds, "JoinPartyLine": joins}
        if users:
            calls.update({"SetRoles": roles, "CreateUser": made, "UpdateUser": updates})
        result = {"ceiling": statistics.median(ceiling), "idle": used, "serving": serving, "back": back,
                  "serving_cpu": serving_cpu,
                  "calls": {name: (statistics.median(values), statistics.median(values[-max(1, len(values) // 10):]))
                            for name, values in calls.items()}}
        print("N=%d" % n)
        print("  Health/Check (ceiling)    median %s" % ms(result["ceiling"]))
        for name, (median, tail) in result["calls"].items():
            print("  %-25s median %s (last tenth: %s)" % (name, ms(median), ms(tail)))
        print("  idle CPU                  %.1f %% of a core over %d s" % (used * 100, idle))
        print("  start to SERVING          median %.2f s of %s, engine CPU %.2f s (members, roles and users back: %s)"
              % (serving, " ".join("%.2f" % wall for wall, _ in starts), serving_cpu, "yes" if back else "NO"))
        sys.stdout.flush()
        return result
    except SystemExit:
        for name in sorted(os.listdir(data)):
            if name.endswith(".log"):
                with open(os.path.join(data, name), errors="replace") as f:
                    print("".join([l for l in f if l[:1] in "EW"][-5:]), file=sys.stderr)
        raise
    finally:
        if engine is not None and engine.process.poll() is None:
            engine.process.kill()
            engine.process.wait()
        if keep:
            print("  data folder kept: %s" % data)
        else:
            shutil.rmtree(data, ignore_errors=True)


# What a plant-sized engine must keep to, beside the figures of the run.
CALL_GROWTH_LIMIT = 1.5  # a call's median at any size over its median at the first
SERVING_LIMIT_S = 1.5
IDLE_LIMIT = 0.02  # of one core


def report(sizes, results):
    first = results[sizes[0]]
    print("\nTable (each call's median, and its multiple of the median at N=%d; limit %.1fx)" %
          (sizes[0], CALL_GROWTH_LIMIT))
    print("  %-16s" % "N" + "".join("%22d" % n for n in sizes))
    print("  %-16s" % "Health/Check" + "".join("%22s" % ms(results[n]["ceiling"]) for n in sizes))
    for name in first["calls"]:
        cells = []
        for n in sizes:
            median = results[n]["calls"][name][0]
            growth = median / first["calls"][name][0]
            cells.append("%22s" % ("%s %.2fx%s" % (ms(median), growth, "" if growth <= CALL_GROWTH_LIMIT else " !")))
        print("  %-16s" % name + "".join(cells))
    print("  %-16s" % "SERVING" + "".join("%22s" % ("%.2f s%s" % (results[n]["serving"], "" if
          results[n]["serving"] <= SERVING_LIMIT_S and results[n]["back"] else " !")) for n in sizes) +
          "   (limit %.1f s, everything back)" % SERVING_LIMIT_S)
    print("  %-16s" % "  engine CPU" + "".join("%22s" % ("%.2f s" % results[n]["serving_cpu"]) for n in sizes))
    print("  %-16s" % "idle CPU" + "".join("%22s" % ("%.2f %%%s" % (results[n]["idle"] * 100, "" if
          results[n]["idle"] <= IDLE_LIMIT else " !")) for n in sizes) + "   (limit %.0f %% of a core)" %
          (IDLE_LIMIT * 100))
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--engine", default=os.path.join(HERE, "..", "build", "engine", "OrvexCoreEngine"))
    parser.add_argument("--sizes", default="100,1000,5000")
    parser.add_argument("--idle", type=int, default=10)
    parser.add_argument("--cpus", default="", help="taskset CPU list for the engine")
    parser.add_argument("--client-cpus", default="", help="CPUs for this client, comma separated")
    parser.add_argument("--keep", action="store_true", help="keep each data folder (to start it again by hand)")
    parser.add_argument("--no-users", action="store_true", help="lines and joins only: no roles or users")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    results = {n: run(args.engine, n, args.idle, args.cpus, args.client_cpus, args.keep, not args.no_users)
               for n in sizes}
    report(sizes, results)
    return 0


if __name__ == "__main__":
    sys.exit(main())
