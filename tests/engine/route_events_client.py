"""Client of RouteEventsProcessTest: the route events automation hears from
an outbound stream, driven over gRPC.

  holders ENGINE_SOCKET DESTINATION_PORT
      a tone routed into an outbound stream's channel, the same route asked
      for again (a controller re-asserting its routes) and then removed: one
      "routed" and one "unrouted", as the route appears and goes; removing it
      again is refused and runs nothing.
"""

import sys

from orvex_grpc import Engine, fail
from sip_calls_client import FENCE_RULE, OK, STREAM_ID, TONE_ID, AutomationEvents, start_tone_and_stream, wait_for

RULE_ROUTED, RULE_UNROUTED = 71, 72


def add_rules(engine):
    routing = {"destinationChannel": {"entityType": "ENTITYTYPE_OUTBOUND_CHANNEL", "sessionId": STREAM_ID,
                                      "channelIndex": 0}}

    def rule(rule_id, condition_type):
        return {"ruleId": rule_id, "ruleName": "route %d" % rule_id, "enabled": True,
                "condition": [{"type": condition_type, "channelRouting": routing}]}

    reply = engine.invoke("AutomationService", "AddAutomationRules", {"rules": [
        rule(RULE_ROUTED, "CONDITION_TYPE_CHANNEL_ROUTED"), rule(RULE_UNROUTED, "CONDITION_TYPE_CHANNEL_UNROUTED")]})
    if list(reply.status) != [OK, OK]:
        fail("AddAutomationRules: " + str(reply))


def route(engine, method):
    reply = engine.invoke("OutboundAudioService", method, {"associations": [{
        "sourceChannel": {"entityType": "ENTITYTYPE_TONE_CHANNEL", "sessionId": TONE_ID, "channelIndex": 0},
        "destinationChannel": {"entityType": "ENTITYTYPE_OUTBOUND_CHANNEL", "sessionId": STREAM_ID,
                               "channelIndex": 0},
        "gain": 0}]})
    return list(reply.status)


def settled(engine, events):
    """The route events so far, once every rule run queued before has come through."""
    fences = events.count(FENCE_RULE)
    engine.invoke("AutomationService", "TriggerAutomationRule", {"ruleId": FENCE_RULE})
    wait_for("the fence rule's run", lambda: events.count(FENCE_RULE) > fences)
    return events.count(RULE_ROUTED), events.count(RULE_UNROUTED)


def holders(socket_path, port):
    engine = Engine(socket_path)
    start_tone_and_stream(engine, int(port))
    add_rules(engine)
    events = AutomationEvents(engine)
    steps = [
        ("the route made", "AddSourceChannelsToOutboundAudioStream", [OK], (1, 0)),
        ("the same route asked for again", "AddSourceChannelsToOutboundAudioStream", [OK], (1, 0)),
        ("the route removed", "RemoveSourceChannelsFromOutboundAudioStream", [OK], (1, 1)),
        ("a route no longer there removed", "RemoveSourceChannelsFromOutboundAudioStream", [2], (1, 1)),
    ]
    for what, method, status, runs in steps:
        got = route(engine, method)
        if got != status:
            fail("%s: %s answered %s, not %s" % (what, method, got, status))
        heard = settled(engine, events)
        if heard != runs:
            fail("%s: automation ran (routed, unrouted) %s, not %s" % (what, heard, runs))
    print("route events: one routed and one unrouted for a route asked for twice", flush=True)
    events.close()


if __name__ == "__main__":
    command = sys.argv[1] if len(sys.argv) > 1 else ""
    if command == "holders" and len(sys.argv) == 4:
        holders(sys.argv[2], sys.argv[3])
    else:
        fail("usage: route_events_client.py holders ENGINE_SOCKET DESTINATION_PORT")
