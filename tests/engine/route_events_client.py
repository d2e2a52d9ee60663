"""Client of RouteEventsProcessTest: the route events automation hears from
the sinks a route goes into, driven over gRPC.

  holders ENGINE_SOCKET DESTINATION_PORT
      for each sink (an outbound stream's channel, an output device's
      channel): a tone routed into it, the same route asked for again (a
      controller re-asserting its routes) and then removed: one "routed" and
      one "unrouted", as the route appears and goes; removing it again is
      refused and runs nothing.
"""

import sys

from orvex_grpc import Engine, fail
from sip_calls_client import FENCE_RULE, OK, STREAM_ID, TONE_ID, AutomationEvents, start_tone_and_stream, wait_for

REFUSED = 2
DEVICE_ID = 63
TONE = {"entityType": "ENTITYTYPE_TONE_CHANNEL", "sessionId": TONE_ID, "channelIndex": 0}


class OutboundStreamSink:
    name = "outbound stream"
    destination = {"entityType": "ENTITYTYPE_OUTBOUND_CHANNEL", "sessionId": STREAM_ID, "channelIndex": 0}
    rules = (71, 72)

    @staticmethod
    def route(engine, add):
        method = "AddSourceChannelsToOutboundAudioStream" if add else "RemoveSourceChannelsFromOutboundAudioStream"
        reply = engine.invoke("OutboundAudioService", method, {"associations": [{
            "sourceChannel": TONE, "destinationChannel": OutboundStreamSink.destination, "gain": 0}]})
        return list(reply.status)


class OutputDeviceSink:
    name = "output device"
    destination = {"entityType": "ENTITYTYPE_OUTPUT_DEVICE", "sessionId": DEVICE_ID, "channelIndex": 1}
    rules = (73, 74)

    @staticmethod
    def start(engine):
        # A device the host does not have still runs as a stream, waiting for it.
        reply = engine.invoke("OutputDeviceAudioService", "AddOutputDeviceAudioStreams", {"outputDevices": [{
            "deviceId": DEVICE_ID, "outChannels": 2, "sampleRate": 48000, "deviceUid": "no such output"}]})
        if list(reply.status) != [OK]:
            fail("output device: " + str(reply))

    @staticmethod
    def route(engine, add):
        if add:
            reply = engine.invoke("OutputDeviceAudioService", "AddRemoteChannelsToOutputDeviceAudioStreams", {
                "channelAssociations": [{"audioChannel": TONE, "deviceId": DEVICE_ID,
                                         "outputDeviceChannelsIndex": 1, "gain": 0}]})
        else:
            reply = engine.invoke("OutputDeviceAudioService", "RemoveRemoteChannelFromOutputDeviceAudioStreams", {
                "channelAssociations": [{"audioChannel": TONE, "remoteChannelsIndex": 0, "deviceId": DEVICE_ID,
                                         "outputDeviceChannelsIndex": 1}]})
        return list(reply.status)


SINKS = [OutboundStreamSink, OutputDeviceSink]


def add_rules(engine, sink):
    routing = {"destinationChannel": sink.destination}

    def rule(rule_id, condition_type):
        return {"ruleId": rule_id, "ruleName": "route %d" % rule_id, "enabled": True,
                "condition": [{"type": condition_type, "channelRouting": routing}]}

    routed, unrouted = sink.rules
    reply = engine.invoke("AutomationService", "AddAutomationRules", {"rules": [
        rule(routed, "CONDITION_TYPE_CHANNEL_ROUTED"), rule(unrouted, "CONDITION_TYPE_CHANNEL_UNROUTED")]})
    if list(reply.status) != [OK, OK]:
        fail("AddAutomationRules: " + str(reply))


def settled(engine, events, rules):
    """The runs of rules so far, once every rule run queued before has come through."""
    fences = events.count(FENCE_RULE)
    engine.invoke("AutomationService", "TriggerAutomationRule", {"ruleId": FENCE_RULE})
    wait_for("the fence rule's run", lambda: events.count(FENCE_RULE) > fences)
    return tuple(events.count(rule) for rule in rules)


def holders(socket_path, port):
    engine = Engine(socket_path)
    start_tone_and_stream(engine, int(port))
    OutputDeviceSink.start(engine)
    for sink in SINKS:
        add_rules(engine, sink)
    events = AutomationEvents(engine)
    steps = [
        ("the route made", True, [OK], (1, 0)),
        ("the same route asked for again", True, [OK], (1, 0)),
        ("the route removed", False, [OK], (1, 1)),
        ("a route no longer there removed", False, [REFUSED], (1, 1)),
    ]
    for sink in SINKS:
        for what, add, status, runs in steps:
            got = sink.route(engine, add)
            if got != status:
                fail("%s, %s: answered %s, not %s" % (sink.name, what, got, status))
            heard = settled(engine, events, sink.rules)
            if heard != runs:
                fail("%s, %s: automation ran (routed, unrouted) %s, not %s" % (sink.name, what, heard, runs))
        print("route events into an %s: one routed and one unrouted for a route asked for twice" % sink.name,
              flush=True)
    events.close()


if __name__ == "__main__":
    command = sys.argv[1] if len(sys.argv) > 1 else ""
    if command == "holders" and len(sys.argv) == 4:
        holders(sys.argv[2], sys.argv[3])
    else:
        fail("usage: route_events_client.py holders ENGINE_SOCKET DESTINATION_PORT")
