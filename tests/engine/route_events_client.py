"""Client of RouteEventsProcessTest: the route events automation hears from
the sinks a route goes into, driven over gRPC.

  holders ENGINE_SOCKET DESTINATION_PORT
      for each sink (an outbound stream's channel, an output device's
      channel): a tone routed into it, the same route asked for again (a
      controller re-asserting its routes) and then removed: one "routed" and
      one "unrouted", as the route appears and goes; removing it again is
      refused and runs nothing.

  openings ENGINE_SOCKET
      the activator stream of each kind of sink, opened again and again while
      two clients keep adding and removing a route into the last of 30 sinks:
      each opening reports every sink as created before any update of it, so
      the client never keeps an older creation entry as the sink's routes.

  device_streams ENGINE_SOCKET
      the activator stream of the output devices while a device with a route
      is removed, added again, left out of a configuration applied, added
      again and replaced by a whole configuration without it: each removal
      reports the device destroyed, each start reports it created without
      routes, so the client never goes on showing the routes of a device
      that is gone; routes to all 16 of its channels made in one request, and
      their levels changed by one configuration applied, are each reported
      once, with every route.

  recordings ENGINE_SOCKET
      a recording added, stopped, started, stopped, stopped again and
      removed, then one started and ended by StopAllAudioRecordings: automation
      hears "started" and "stopped" once each time the recording really starts
      and stops, never for a stop or removal of one that was not recording.
"""

import queue
import sys
import threading
import time

from free_ports import free_udp_port
from orvex_grpc import Engine, fail, message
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


OPENING_SINKS = 30
OPENINGS = 150
CREATE = 1


def opening_sinks(engine):
    """Per kind of sink: (name, its activator stream, the key of a report, the last sink's key, route(add))."""
    ports = [free_udp_port() for _ in range(OPENING_SINKS)]
    reply = engine.invoke("OutboundAudioService", "AddOutboundAudioStreams", {"streams": [{
        "sessionId": 200 + i, "numberOfChannels": 2, "sampleRate": 48000, "codec": "CODEC_L24",
        "packetTime": "PACKETTIME_1MS", "sessionVersion": 1,
        "destinationAddresses": [{"ipAddress": "127.0.0.1", "port": port}]} for i, port in enumerate(ports)]})
    if list(reply.status) != [OK] * OPENING_SINKS:
        fail("outbound streams: " + str(reply))
    reply = engine.invoke("OutputDeviceAudioService", "AddOutputDeviceAudioStreams", {"outputDevices": [{
        "deviceId": 200 + i, "outChannels": 2, "sampleRate": 48000, "deviceUid": "no such output"}
        for i in range(OPENING_SINKS)]})
    if list(reply.status) != [OK] * OPENING_SINKS:
        fail("output devices: " + str(reply))
    last = 200 + OPENING_SINKS - 1

    def outbound_route(add):
        method = "AddSourceChannelsToOutboundAudioStream" if add else "RemoveSourceChannelsFromOutboundAudioStream"
        engine.invoke("OutboundAudioService", method, {"associations": [{"sourceChannel": TONE, "destinationChannel": {
            "entityType": "ENTITYTYPE_OUTBOUND_CHANNEL", "sessionId": last, "channelIndex": 0}, "gain": -6}]})

    def device_route(add):
        route = {"audioChannel": TONE, "deviceId": last, "outputDeviceChannelsIndex": 0, "gain": -6}
        if add:
            engine.invoke("OutputDeviceAudioService", "AddRemoteChannelsToOutputDeviceAudioStreams",
                          {"channelAssociations": [route]})
        else:
            engine.invoke("OutputDeviceAudioService", "RemoveRemoteChannelFromOutputDeviceAudioStreams",
                          {"channelAssociations": [{"audioChannel": TONE, "remoteChannelsIndex": 0, "deviceId": last,
                                                    "outputDeviceChannelsIndex": 0}]})

    return [
        ("outbound stream", "/audio_worker.OutboundAudioService/StreamOutboundStreamAudioActivators",
         "GetOutboundStreamAudioActivatorsRequest", "StreamOutboundStreamAudioActivatorsResponse",
         lambda m: m.activator.address.port, ports[-1], outbound_route),
        ("output device", "/audio_worker.OutputDeviceAudioService/StreamOutputDeviceAudioActivators",
         "GetOutputDeviceAudioActivatorsRequest", "StreamOutputDeviceAudioActivatorsResponse",
         lambda m: m.activator.device_id, last, device_route),
    ]


def openings(socket_path):
    engine = Engine(socket_path)
    start_tone_and_stream(engine, free_udp_port())
    for name, method, request, response, key_of, last, route in opening_sinks(engine):
        done = threading.Event()

        def toggle():
            while not done.is_set():
                route(True)
                route(False)

        togglers = [threading.Thread(target=toggle) for _ in range(2)]
        for thread in togglers:
            thread.start()
        subscribe = engine.channel.unary_stream(method, request_serializer=lambda m: m.SerializeToString(),
                                                response_deserializer=lambda b: message(response).FromString(b))
        late = 0
        try:
            for _ in range(OPENINGS):
                call = subscribe(message(request), timeout=30)
                first = {}
                for report in call:
                    first.setdefault(key_of(report), report.change_type)
                    if last in first:
                        break
                call.cancel()
                if first[last] != CREATE:
                    late += 1
        finally:
            done.set()
            for thread in togglers:
                thread.join()
        if late:
            fail("%s: %d of %d openings reported an update of the last sink before its creation" % (name, late, OPENINGS))
        print("activator stream of the %s: every sink created before its updates" % name, flush=True)

UPDATE = 2
DESTROY = 3
REMOVED_DEVICE = 64
DEVICE_CHANNELS = 16


def device_streams(socket_path):
    engine = Engine(socket_path)
    start_tone_and_stream(engine, free_udp_port())
    device = {"deviceId": REMOVED_DEVICE, "outChannels": DEVICE_CHANNELS, "sampleRate": 48000,
              "deviceUid": "no such output"}

    def add_device():
        reply = engine.invoke("OutputDeviceAudioService", "AddOutputDeviceAudioStreams", {"outputDevices": [device]})
        if list(reply.status) != [OK]:
            fail("output device: " + str(reply))

    def route():
        reply = engine.invoke("OutputDeviceAudioService", "AddRemoteChannelsToOutputDeviceAudioStreams", {
            "channelAssociations": [{"audioChannel": TONE, "deviceId": REMOVED_DEVICE,
                                     "outputDeviceChannelsIndex": 1, "gain": -6}]})
        if list(reply.status) != [OK]:
            fail("route: " + str(reply))

    def route_every_channel():
        reply = engine.invoke("OutputDeviceAudioService", "AddRemoteChannelsToOutputDeviceAudioStreams", {
            "channelAssociations": [{"audioChannel": TONE, "deviceId": REMOVED_DEVICE,
                                     "outputDeviceChannelsIndex": c, "gain": -6} for c in range(DEVICE_CHANNELS)]})
        if list(reply.status) != [OK] * DEVICE_CHANNELS:
            fail("routes: " + str(reply))

    def apply_level(level):
        def apply():
            configuration = engine.invoke("SystemService", "GetFullConfiguration")
            wanted = message("FullConfigurationRequest")
            wanted.ParseFromString(configuration.SerializeToString())
            for association in wanted.remote_to_output_channel_associations:
                association.gain = level
            request = message("ApplyConfigurationChangesRequest")
            request.configuration.CopyFrom(wanted)
            reply = engine.invoke("SystemService", "ApplyConfigurationChanges", request)
            if reply.status != OK:
                fail("ApplyConfigurationChanges: " + str(reply))
        return apply

    def without_devices(method):
        def apply():
            configuration = engine.invoke("SystemService", "GetFullConfiguration")
            wanted = message("FullConfigurationRequest")
            wanted.ParseFromString(configuration.SerializeToString())
            del wanted.output_devices[:]
            del wanted.remote_to_output_channel_associations[:]
            if method == "ApplyConfigurationChanges":
                request = message("ApplyConfigurationChangesRequest")
                request.configuration.CopyFrom(wanted)
            else:
                request = wanted
            reply = engine.invoke("SystemService", method, request)
            if reply.status != OK:
                fail(method + ": " + str(reply))
        return apply

    def remove():
        reply = engine.invoke("OutputDeviceAudioService", "RemoveOutputDeviceAudioStreams",
                              {"devices": [{"deviceId": REMOVED_DEVICE}]})
        if list(reply.status) != [OK]:
            fail("remove: " + str(reply))

    add_device()
    route()
    subscribe = engine.channel.unary_stream(
        "/audio_worker.OutputDeviceAudioService/StreamOutputDeviceAudioActivators",
        request_serializer=lambda m: m.SerializeToString(),
        response_deserializer=lambda b: message("StreamOutputDeviceAudioActivatorsResponse").FromString(b))
    call = subscribe(message("GetOutputDeviceAudioActivatorsRequest"), timeout=120)
    reports = queue.Queue()

    def read():
        try:
            for report in call:
                reports.put(report)
        except Exception:  # the call is cancelled at the end
            pass

    # Not waited for by a failure, which ends the client at once.
    reader = threading.Thread(target=read, daemon=True)
    reader.start()

    def next_of_device(what):
        end = time.monotonic() + 20
        while time.monotonic() < end:
            try:
                report = reports.get(timeout=max(0.0, end - time.monotonic()))
            except queue.Empty:
                break
            if report.activator.device_id == REMOVED_DEVICE:
                return report
        fail("%s: no report of device %d came" % (what, REMOVED_DEVICE))

    def sources(report):
        return sum(len(channel.remote_sources) for channel in report.activator.channel_activators)

    def levels(report):
        return {source.applied_db_level for channel in report.activator.channel_activators
                for source in channel.remote_sources}

    first = next_of_device("the opening")
    if first.change_type != CREATE or sources(first) != 1:
        fail("the opening: %s" % first)
    # What a step's first report of the device holds: its number of routes
    # and their levels. A step of many routes is reported once, with all of
    # them: a report per route built the whole device's report again for each.
    steps = [
        ("RemoveOutputDeviceAudioStreams", remove, DESTROY, 0, set()),
        ("AddOutputDeviceAudioStreams", add_device, CREATE, 0, set()),
        ("a route", route, UPDATE, 1, {-6}),
        ("routes to every channel in one request", route_every_channel, UPDATE, DEVICE_CHANNELS, {-6}),
        ("ApplyConfigurationChanges of their levels", apply_level(-12), UPDATE, DEVICE_CHANNELS, {-12}),
        ("ApplyConfigurationChanges without the device", without_devices("ApplyConfigurationChanges"), DESTROY, 0,
         set()),
        ("AddOutputDeviceAudioStreams again", add_device, CREATE, 0, set()),
        ("FullConfiguration without the device", without_devices("FullConfiguration"), DESTROY, 0, set()),
    ]
    for what, step, change, routes, routed_levels in steps:
        step()
        report = next_of_device(what)
        if report.change_type != change:
            fail("%s: reported change %d, not %d: %s" % (what, report.change_type, change, report))
        if sources(report) != routes or levels(report) != routed_levels:
            fail("%s: reported %d routes at %s, not %d at %s: %s" % (
                what, sources(report), sorted(levels(report)), routes, sorted(routed_levels), report))
    call.cancel()
    reader.join()
    print("activator stream of the output devices: each removal destroys the device, each start creates it",
          flush=True)


RECORDING_ID = 77
RECORDING_RULES = (75, 76)


def recordings(socket_path):
    engine = Engine(socket_path)
    started, stopped = RECORDING_RULES
    condition = {"recording": {"recordingId": RECORDING_ID}}
    reply = engine.invoke("AutomationService", "AddAutomationRules", {"rules": [
        {"ruleId": started, "ruleName": "recording started", "enabled": True,
         "condition": [dict(condition, type="CONDITION_TYPE_RECORDING_STARTED")]},
        {"ruleId": stopped, "ruleName": "recording stopped", "enabled": True,
         "condition": [dict(condition, type="CONDITION_TYPE_RECORDING_STOPPED")]}]})
    if list(reply.status) != [OK, OK]:
        fail("AddAutomationRules: " + str(reply))
    events = AutomationEvents(engine)

    def ids(method):
        return lambda: engine.invoke("AudioRecordingService", method, {"recordingId": [RECORDING_ID]})

    add = lambda: engine.invoke("AudioRecordingService", "AddAudioRecording", {"recording": [{
        "recordingId": RECORDING_ID, "numberOfChannels": 1, "sampleRate": 48000,
        "format": "AUDIO_RECORDING_FORMAT_WAV", "filePath": "takes"}]})
    stop_all = lambda: engine.invoke("AudioRecordingService", "StopAllAudioRecordings", {})
    # (what, call, (started, stopped) runs heard so far)
    steps = [
        ("added, not started", add, (0, 0)),
        ("a stop before any start", ids("StopAudioRecording"), (0, 0)),
        ("started", ids("StartAudioRecording"), (1, 0)),
        ("stopped", ids("StopAudioRecording"), (1, 1)),
        ("stopped again", ids("StopAudioRecording"), (1, 1)),
        ("a stopped recording removed", ids("RemoveAudioRecording"), (1, 1)),
        ("added again", add, (1, 1)),
        ("started again", ids("StartAudioRecording"), (2, 1)),
        ("every recording stopped", stop_all, (2, 2)),
        ("every recording stopped again", stop_all, (2, 2)),
        ("removed", ids("RemoveAudioRecording"), (2, 2)),
    ]
    for what, call, runs in steps:
        reply = call()
        if hasattr(reply, "status") and list(reply.status) not in ([OK], []):
            fail("%s: answered %s" % (what, reply))
        heard = settled(engine, events, RECORDING_RULES)
        if heard != runs:
            fail("%s: automation ran (started, stopped) %s, not %s" % (what, heard, runs))
    print("recording events: one started and one stopped for each run of a recording", flush=True)
    events.close()


if __name__ == "__main__":
    command = sys.argv[1] if len(sys.argv) > 1 else ""
    if command == "holders" and len(sys.argv) == 4:
        holders(sys.argv[2], sys.argv[3])
    elif command == "openings" and len(sys.argv) == 3:
        openings(sys.argv[2])
    elif command == "device_streams" and len(sys.argv) == 3:
        device_streams(sys.argv[2])
    elif command == "recordings" and len(sys.argv) == 3:
        recordings(sys.argv[2])
    else:
        fail("usage: route_events_client.py holders ENGINE_SOCKET DESTINATION_PORT | openings ENGINE_SOCKET"
             " | device_streams ENGINE_SOCKET | recordings ENGINE_SOCKET")
