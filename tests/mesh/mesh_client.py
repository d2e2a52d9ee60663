"""python3-grpcio client of the mesh administration service of several
engines, each given by its local socket.

  states <socket>...   prints, per engine, the hex of the replicated state's
                       deterministic bytes (GetMeshState), one line each
  group <socket> <core> <primary> <standby> <witness>
                       SetFailoverGroup: prints "error <the answer's error text>"
"""

import sys

from orvex_grpc import Engine, message


def state_bytes(socket):
    engine = Engine(socket)
    try:
        answer = engine.call("IntermeshConfigurationService", "GetMeshState", message("GetMeshStateRequest"))
        return answer.state.SerializeToString(deterministic=True).hex()
    finally:
        engine.close()


def set_group(socket, core, primary, standby, witness):
    engine = Engine(socket)
    try:
        request = message("SetFailoverGroupRequest")
        request.group.core_id = int(core)
        request.group.primary_instance_id = int(primary)
        request.group.standby_instance_id = int(standby)
        request.group.witness_instance_id = int(witness)
        answer = engine.call("IntermeshConfigurationService", "SetFailoverGroup", request)
        print("error " + answer.error)
    finally:
        engine.close()


def main(argv):
    if len(argv) == 7 and argv[1] == "group":
        set_group(*argv[2:])
        return 0
    if len(argv) < 3 or argv[1] != "states":
        print(__doc__, file=sys.stderr)
        return 2
    for socket in argv[2:]:
        print(state_bytes(socket))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
