"""python3-grpcio client of the mesh administration service of several
engines, each given by its local socket, or by host:port over TLS with the
options before the command:

  --tls <ca file>      TLS to host:port, trusting that CA, with no certificate
  --api-key <key>      sends the key as "authorization: Bearer <key>"
  --hold <ms>          the hold of a group that "group" sets (0: the default)

A call the engine refuses with a gRPC status prints "status <code name>
<details>" in place of the command's own lines.

  states <socket>...   prints, per engine, the hex of the replicated state's
                       deterministic bytes (GetMeshState), one line each
  group <socket> <core> <primary> <standby> <witness> [<virtual ip>]
                       SetFailoverGroup: prints "error <the answer's error text>"
  status <socket>      GetFailoverStatus: prints "role <role>", "core <core id>"
                       and per group "group <core> active <id> epoch <n>
                       ready <0|1> reason <text>"
  switch <socket> <core> <instance>
                       SwitchActive: prints "error <the answer's error text>"
  watch <socket> <role>
                       WatchFailoverStatus until the engine has that role:
                       prints "status <ms since the call> <role> <active of
                       the first group> <hex of the message>" per message
"""

import sys
import time

import grpc

from api_client import Api
from orvex_grpc import message

# Set from the options: the CA of a TLS target, the call metadata and the
# hold of a group.
TLS_CA = None
METADATA = None
HOLD_MS = 0


def connect(target):
    credentials = None
    if TLS_CA is not None:
        with open(TLS_CA, "rb") as ca:
            credentials = grpc.ssl_channel_credentials(root_certificates=ca.read())
    return Api(target, credentials=credentials)


def call(engine, method, request):
    return engine.invoke("IntermeshConfigurationService", method, request, timeout=30, metadata=METADATA)


def state_bytes(socket):
    engine = connect(socket)
    try:
        answer = call(engine, "GetMeshState", message("GetMeshStateRequest"))
        return answer.state.SerializeToString(deterministic=True).hex()
    finally:
        engine.channel.close()


def set_group(socket, core, primary, standby, witness, virtual_ip=""):
    engine = connect(socket)
    try:
        request = message("SetFailoverGroupRequest")
        request.group.core_id = int(core)
        request.group.primary_instance_id = int(primary)
        request.group.standby_instance_id = int(standby)
        request.group.witness_instance_id = int(witness)
        request.group.virtual_ip = virtual_ip
        request.group.hold_ms = HOLD_MS
        answer = call(engine, "SetFailoverGroup", request)
        print("error " + answer.error)
    finally:
        engine.channel.close()


def print_status(socket):
    engine = connect(socket)
    try:
        answer = call(engine, "GetFailoverStatus", message("GetFailoverStatusRequest"))
        print("role " + answer.role)
        print("core %d" % answer.core_id)
        for group in answer.groups:
            print("group %d active %d epoch %d ready %d reason %s" % (
                group.group.core_id, group.active_instance_id, group.epoch, int(group.standby.ready),
                group.standby.reason))
    finally:
        engine.channel.close()


def switch(socket, core, instance):
    engine = connect(socket)
    try:
        request = message("SwitchActiveRequest")
        request.core_id = int(core)
        request.instance_id = int(instance)
        answer = call(engine, "SwitchActive", request)
        print("error " + answer.error)
    finally:
        engine.channel.close()


def watch(socket, role):
    engine = connect(socket)
    try:
        method = engine.method("IntermeshConfigurationService", "WatchFailoverStatus")
        reply_class = engine.factory.GetPrototype(method.output_type)
        stream = engine.channel.unary_stream(
            "/" + method.full_name.rsplit(".", 1)[0] + "/" + method.name,
            request_serializer=lambda m: m.SerializeToString(), response_deserializer=reply_class.FromString)
        started = time.monotonic()
        call = stream(message("GetFailoverStatusRequest"), timeout=90, metadata=METADATA)
        for status in call:
            active = status.groups[0].active_instance_id if status.groups else 0
            print("status %d %s %d %s" % (int((time.monotonic() - started) * 1000), status.role, active,
                                          status.SerializeToString().hex()), flush=True)
            if status.role == role:
                call.cancel()
                break
    finally:
        engine.channel.close()


def main(argv):
    global TLS_CA, METADATA, HOLD_MS
    while len(argv) > 2 and argv[1] in ("--tls", "--api-key", "--hold"):
        if argv[1] == "--tls":
            TLS_CA = argv[2]
        elif argv[1] == "--hold":
            HOLD_MS = int(argv[2])
        else:
            METADATA = [("authorization", "Bearer " + argv[2])]
        argv = argv[:1] + argv[3:]
    try:
        return run(argv)
    except grpc.RpcError as error:
        print("status %s %s" % (error.code().name, error.details()))
        return 0


def run(argv):
    if len(argv) in (7, 8) and argv[1] == "group":
        set_group(*argv[2:])
        return 0
    if len(argv) == 3 and argv[1] == "status":
        print_status(argv[2])
        return 0
    if len(argv) == 4 and argv[1] == "watch":
        watch(*argv[2:])
        return 0
    if len(argv) == 5 and argv[1] == "switch":
        switch(*argv[2:])
        return 0
    if len(argv) < 3 or argv[1] != "states":
        print(__doc__, file=sys.stderr)
        return 2
    for socket in argv[2:]:
        print(state_bytes(socket))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
