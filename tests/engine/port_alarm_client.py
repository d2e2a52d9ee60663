"""Client of RpcPortTakenProcessTest:
  ADDRESS raised|cleared   the engine answers at ADDRESS (its local socket or
                           host:port), and its "rpc/port_unavailable"
                           condition is raised, or no longer is; while it is
                           raised, no "grpc_auth/open_to_network" condition
                           says the API listens.
  ADDRESS move PORT        SetRpcPort to PORT succeeds and answers PORT.
  ADDRESS open PORT        the "grpc_auth/open_to_network" condition names PORT.
"""

import sys

from orvex_grpc import Engine, fail

engine = Engine(sys.argv[1])
if sys.argv[2] == "move":
    answer = engine.call("SystemService", "SetRpcPort", {"rpc_port": int(sys.argv[3])})
    if answer.status != 1 or answer.rpc_port != int(sys.argv[3]) or answer.error:
        fail("SetRpcPort %s answered %s" % (sys.argv[3], answer))
    engine.close()
    sys.exit(0)
conditions = engine.call("SystemEventService", "GetActiveConditions").conditions
if sys.argv[2] == "open":
    open_ = [c for c in conditions if c.condition_id == "grpc_auth/open_to_network"]
    if len(open_) != 1 or (":%s " % sys.argv[3]) not in open_[0].detail:
        fail("the open API's condition does not name port %s: %s" % (sys.argv[3], open_))
    engine.close()
    sys.exit(0)
port = [c for c in conditions if c.condition_id == "rpc/port_unavailable"]
if sys.argv[2] == "raised":
    if len(port) != 1 or "could not listen on" not in port[0].detail:
        fail("no port condition among " + str(conditions))
    if any(c.condition_id == "grpc_auth/open_to_network" for c in conditions):
        fail("the API is said to listen on a port it could not bind: " + str(conditions))
    print(port[0].title + ": " + port[0].detail)
elif port:
    fail("the port condition is still raised: " + str(port))
engine.close()
