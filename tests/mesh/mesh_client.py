"""python3-grpcio client of the mesh administration service of several
engines, each given by its local socket.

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

from orvex_grpc import Engine, message


def state_bytes(socket):
    engine = Engine(socket)
    try:
        answer = engine.call("IntermeshConfigurationService", "GetMeshState", message("GetMeshStateRequest"))
        return answer.state.SerializeToString(deterministic=True).hex()
    finally:
        engine.close()


def set_group(socket, core, primary, standby, witness, virtual_ip=""):
    engine = Engine(socket)
    try:
        request = message("SetFailoverGroupRequest")
        request.group.core_id = int(core)
        request.group.primary_instance_id = int(primary)
        request.group.standby_instance_id = int(standby)
        request.group.witness_instance_id = int(witness)
        request.group.virtual_ip = virtual_ip
        answer = engine.call("IntermeshConfigurationService", "SetFailoverGroup", request)
        print("error " + answer.error)
    finally:
        engine.close()


def print_status(socket):
    engine = Engine(socket)
    try:
        answer = engine.call("IntermeshConfigurationService", "GetFailoverStatus", message("GetFailoverStatusRequest"))
        print("role " + answer.role)
        print("core %d" % answer.core_id)
        for group in answer.groups:
            print("group %d active %d epoch %d ready %d reason %s" % (
                group.group.core_id, group.active_instance_id, group.epoch, int(group.standby.ready),
                group.standby.reason))
    finally:
        engine.close()


def switch(socket, core, instance):
    engine = Engine(socket)
    try:
        request = message("SwitchActiveRequest")
        request.core_id = int(core)
        request.instance_id = int(instance)
        answer = engine.call("IntermeshConfigurationService", "SwitchActive", request)
        print("error " + answer.error)
    finally:
        engine.close()


def watch(socket, role):
    engine = Engine(socket)
    try:
        method = engine.method("IntermeshConfigurationService", "WatchFailoverStatus")
        reply_class = engine.factory.GetPrototype(method.output_type)
        stream = engine.channel.unary_stream(
            "/" + method.full_name.rsplit(".", 1)[0] + "/" + method.name,
            request_serializer=lambda m: m.SerializeToString(), response_deserializer=reply_class.FromString)
        started = time.monotonic()
        call = stream(message("GetFailoverStatusRequest"), timeout=90)
        for status in call:
            active = status.groups[0].active_instance_id if status.groups else 0
            print("status %d %s %d %s" % (int((time.monotonic() - started) * 1000), status.role, active,
                                          status.SerializeToString().hex()), flush=True)
            if status.role == role:
                call.cancel()
                break
    finally:
        engine.close()


def main(argv):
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
