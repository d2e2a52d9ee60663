"""Client of RpcPortTakenProcessTest:
  ADDRESS raised|cleared   the engine answers at ADDRESS (its local socket or
                           host:port), and its "rpc/port_unavailable"
                           condition is raised, or no longer is.
"""

import sys

from orvex_grpc import Engine, fail

engine = Engine(sys.argv[1])
conditions = engine.call("SystemEventService", "GetActiveConditions").conditions
port = [c for c in conditions if c.condition_id == "rpc/port_unavailable"]
if sys.argv[2] == "raised":
    if len(port) != 1 or "could not listen on" not in port[0].detail:
        fail("no port condition among " + str(conditions))
    print(port[0].title + ": " + port[0].detail)
elif port:
    fail("the port condition is still raised: " + str(port))
engine.close()
