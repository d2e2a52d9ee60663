#!/usr/bin/python3
"""What one change of the panel's users and roles costs as their number grows:
for each N, a fresh engine on its own data folder, then through the API N
roles (SetRoles, one role a call), N users (CreateUser), N updates
(UpdateUser, each user given a role) and the removal of a tenth of the roles
(RemoveRoles, one role a call), every call timed. Prints, per N, the
median of each kind of call, the median of its last tenth (the calls made
with nearly N held), and the median of a trivial call of the same service
(CreateMonitorToken) made between them in the same run: the ceiling. Beside
each kind, the engine's CPU time per call of that phase (from /proc): the
work a call costs, without the waits for the storage device, which on a
shared host vary more than the work does. Each line says whether the engine's
mesh ran (its changes then go through the mesh's log and come back in its
state), as the figures of the two paths differ.

    benchmarks/web_users_scale.py --engine build/engine/OrvexCoreEngine [--sizes 100,1000,5000]
        [--mesh on|off] [--cpus 0] [--client-cpus 1]

With --mesh on (the default) the engine's mesh node runs alone on a port of its
own; with off it is disabled and changes are applied and saved locally.

Keep the engine and the client on CPUs of their own (taskset) for steady figures."""

import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))

import free_ports  # noqa: E402
import owned_processes  # noqa: E402
from orvex_grpc import Engine, message  # noqa: E402

SERVICE = "WebUserService"


def timed(engine, method, request):
    began = time.perf_counter()
    answer = engine.call(SERVICE, method, request)
    took = time.perf_counter() - began
    status = getattr(answer, "status", None)
    if status not in (None, 0) and getattr(answer, "error", ""):
        raise RuntimeError("%s failed: %s" % (method, answer.error))
    return took


def cpu_seconds(pid):
    """The user and system CPU time of the process and its threads."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def trivial(engine, costs):
    request = message("CreateMonitorTokenRequest")
    request.requested_by = "bench"
    costs.append(timed(engine, "CreateMonitorToken", request))


def run(engine_path, n, cpus, mesh_wanted):
    folder = tempfile.mkdtemp(prefix="web-users-scale-", dir=os.environ.get("BENCH_DIR"))
    with open(os.path.join(folder, "intramesh.ini"), "w") as ini:
        if mesh_wanted:
            ini.write("[intramesh]\nenabled = true\nraft_endpoint = 127.0.0.1:%d\n" % free_ports.free_port(socket.SOCK_STREAM))
        else:
            ini.write("[intramesh]\nenabled = false\n")
    log = open(os.path.join(folder, "engine.log"), "w")
    command = [engine_path, "--data-dir", folder, "--no-startup-delay"]
    if cpus:
        command = ["taskset", "-c", cpus] + command
    process = owned_processes.popen(command, stdout=log, stderr=subprocess.STDOUT)
    costs = {"SetRoles": [], "CreateUser": [], "UpdateUser": [], "RemoveRoles": [], "ceiling": []}
    cpu = {}
    pid = process.pid  # taskset execs the engine in place: the same process
    try:
        engine = Engine("unix:" + os.path.join(folder, "grpc.sock"), timeout=60)
        began = cpu_seconds(pid)
        for i in range(1, n + 1):
            request = message("SetWebRolesRequest")
            role = request.roles.add()
            role.role_id = i
            role.name = "role %d" % i
            role.party_line_ids.extend([i % 50 + 1])
            costs["SetRoles"].append(timed(engine, "SetRoles", request))
            if i % 10 == 0:
                trivial(engine, costs["ceiling"])
        cpu["SetRoles"], began = cpu_seconds(pid) - began, cpu_seconds(pid)
        for i in range(1, n + 1):
            request = message("CreateWebUserRequest")
            request.user_id = "user%05d" % i
            costs["CreateUser"].append(timed(engine, "CreateUser", request))
            if i % 10 == 0:
                trivial(engine, costs["ceiling"])
        cpu["CreateUser"], began = cpu_seconds(pid) - began, cpu_seconds(pid)
        for i in range(1, n + 1):
            request = message("UpdateWebUserRequest")
            request.user_id = "user%05d" % i
            request.role_ids.extend([i])
            request.default_role_id = i
            costs["UpdateUser"].append(timed(engine, "UpdateUser", request))
            if i % 10 == 0:
                trivial(engine, costs["ceiling"])
        cpu["UpdateUser"], began = cpu_seconds(pid) - began, cpu_seconds(pid)
        removed = max(1, n // 10)
        for i in range(1, removed + 1):
            request = message("RemoveWebRolesRequest")
            request.role_ids.extend([i * 10])
            costs["RemoveRoles"].append(timed(engine, "RemoveRoles", request))
            if i % 10 == 0:
                trivial(engine, costs["ceiling"])
        cpu["RemoveRoles"] = cpu_seconds(pid) - began
        engine.close()
    finally:
        owned_processes.stop(process)
        log.close()
        with open(os.path.join(folder, "engine.log"), errors="replace") as text:
            mesh = "Applied the mesh's" in text.read()
        shutil.rmtree(folder, ignore_errors=True)
    counts = {kind: len(values) for kind, values in costs.items()}
    return costs, {kind: seconds / counts[kind] for kind, seconds in cpu.items()}, mesh


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--engine", required=True)
    parser.add_argument("--sizes", default="100,1000,5000")
    parser.add_argument("--mesh", choices=("on", "off"), default="on")
    parser.add_argument("--cpus", default="")
    parser.add_argument("--client-cpus", default="")
    args = parser.parse_args()
    if args.client_cpus:
        os.sched_setaffinity(0, {int(c) for c in args.client_cpus.split(",")})
    for n in [int(size) for size in args.sizes.split(",")]:
        costs, cpu, mesh = run(args.engine, n, args.cpus, args.mesh == "on")
        line = []
        for kind, values in costs.items():
            tail = values[-max(1, len(values) // 10):]
            text = "%s %.2f ms (last tenth %.2f" % (kind, statistics.median(values) * 1e3, statistics.median(tail) * 1e3)
            if kind in cpu:
                text += ", engine CPU %.2f ms/call" % (cpu[kind] * 1e3)
            line.append(text + ")")
        print("figure: N=%d (mesh %s): %s" % (n, "on" if mesh else "off", ", ".join(line)), flush=True)


if __name__ == "__main__":
    main()
