"""python3-grpcio client of the mesh administration service of several
engines, each given by its local socket.

  states <socket>...   prints, per engine, the hex of the replicated state's
                       deterministic bytes (GetMeshState), one line each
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


def main(argv):
    if len(argv) < 3 or argv[1] != "states":
        print(__doc__, file=sys.stderr)
        return 2
    for socket in argv[2:]:
        print(state_bytes(socket))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
