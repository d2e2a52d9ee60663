"""Drives the running engine's IS-08 Channel Mapping API as a controller
would, every request body and every answer judged by the AMWA IS-08 v1.0
schemas:
  nmos_channelmap_client.py api SOCKET PORT INPORT OUTPORT
      adds an L24 stereo inbound stream from 127.0.0.1:INPORT and an L24 stereo
      outbound stream to 127.0.0.1:OUTPORT over gRPC; the routes, 404s and
      refused activations as tables; a scheduled activation with its Location,
      lock (423) and DELETE; how many and how much may wait; the condition of
      failed scheduled activations; then maps input channel 1 onto output
      channel 0 at once (channel 1 stays unmapped)
  nmos_channelmap_client.py schedule PORT
      maps input channel 1 onto output channel 1 by a relative activation one
      second ahead and waits until it is in force
  nmos_channelmap_client.py expect PORT CH0 CH1
      the active map of the output: each channel "-" (unmapped) or the input
      channel that feeds it
  nmos_channelmap_client.py unmap PORT
      unmaps both output channels at once
  nmos_channelmap_client.py later SOCKET PORT INPORT OUTPORT SECONDS
      adds the two streams over gRPC and schedules, at a TAI time SECONDS
      ahead, input channel 1 onto output channel 0 and input channel 0 onto
      output channel 1; prints the activation's id
  nmos_channelmap_client.py waiting PORT ID
      that activation is still waiting (listed, its output locked: 423),
      then comes into force at its time
  nmos_channelmap_client.py flood SOCKET PORT INPORT OUTPORT SECONDS PID
      adds the two streams over gRPC, then for SECONDS schedules an
      activation whose requested time carries a million leading zeros and
      deletes it, again and again on one connection; prints how many were
      scheduled and how many bytes the engine (process PID) wrote meanwhile,
      as JSON
  nmos_channelmap_client.py unsaved SOCKET PORT INPORT OUTPORT
      adds the two streams over gRPC, maps input channel 1 onto output
      channel 0 at once and stages the IS-05 receiver's master_enable false;
      prints the output, input and receiver ids as JSON
Prints "FAIL ..." lines and exits 1 on any failure."""

import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nmos_http  # noqa: E402
from nmos_http import fail, failures  # noqa: E402

BASE = "/x-nmos/channelmapping/v1.0"
TAI_OFFSET = 37


def request(port, path, method="GET", body=None):
    return nmos_http.local(port, path, method, body)


def schema(document, name, what):
    nmos_http.judge(document, "is08", name, what)


def get_json(port, path, status=200, schema_name=None):
    return nmos_http.get_json(port, path, "is08", status, schema_name)


def post(port, body, status, error=None, debug=Ellipsis, request_schema=True):
    """POSTs an activation; the body (when it is one) and the answer are judged."""
    if request_schema and isinstance(body, dict):
        schema(body, "map-activations-post-request-schema.json", "POST body %s" % json.dumps(body))
    got, headers, text = request(port, BASE + "/map/activations", "POST", body if body is not None else b"")
    if got != status:
        fail("POST %s answered %d, not %d: %s" % (json.dumps(body)[:160] if not isinstance(body, bytes) else body,
                                                  got, status, text))
        return None, headers
    answer = json.loads(text)
    if got >= 400:
        schema(answer, "error.json", "error answer of POST %s" % body)
        if error is not None and answer.get("error") != error:
            fail("POST %s error %r, not %r" % (body, answer.get("error"), error))
        if debug is not Ellipsis and answer.get("debug") != debug:
            fail("POST %s debug %r, not %r" % (body, answer.get("debug"), debug))
    else:
        schema(answer, "map-activations-post-response-schema.json", "answer of POST")
    return answer, headers


def io_ids(port):
    io = get_json(port, BASE + "/io", 200, "io-response-schema.json") or {}
    return sorted(io.get("inputs", {})), sorted(io.get("outputs", {})), io


def wait_for_io(port, timeout=20):
    end = time.time() + timeout
    while time.time() < end:
        inputs, outputs, _ = io_ids(port)
        if inputs and outputs:
            return inputs[0], outputs[0]
        time.sleep(0.2)
    fail("the streams never became IS-08 inputs and outputs")
    return None, None


def routes(port, inp, out):
    _, _, io = io_ids(port)
    table = [
        ("/x-nmos/channelmapping", 200, ["v1.0/"], None),
        ("/x-nmos/channelmapping/", 200, ["v1.0/"], None),
        (BASE, 200, ["inputs/", "outputs/", "map/", "io/"], "base-schema.json"),
        (BASE + "/", 200, ["inputs/", "outputs/", "map/", "io/"], "base-schema.json"),
        (BASE + "/map", 200, ["active/", "activations/"], "map-base-schema.json"),
        (BASE + "/inputs", 200, [inp + "/"], "inputs-outputs-base-schema.json"),
        (BASE + "/outputs/", 200, [out + "/"], "inputs-outputs-base-schema.json"),
        (BASE + "/inputs/" + inp, 200, ["caps/", "channels/", "parent/", "properties/"], "input-base-schema.json"),
        (BASE + "/outputs/" + out + "/", 200, ["caps/", "channels/", "properties/", "sourceid/"],
         "output-base-schema.json"),
        (BASE + "/inputs/%s/parent" % inp, 200, {"id": inp, "type": "receiver"}, "input-parent-response-schema.json"),
        (BASE + "/inputs/%s/caps/" % inp, 200, {"reordering": True, "block_size": 1}, "input-caps-response-schema.json"),
        (BASE + "/inputs/%s/channels" % inp, 200, [{"label": "Channel 1"}, {"label": "Channel 2"}],
         "input-channels-response-schema.json"),
        (BASE + "/inputs/%s/properties" % inp, 200, {"name": "from the desk", "description": ""},
         "input-properties-schema.json"),
        (BASE + "/outputs/%s/caps" % out, 200, {"routable_inputs": [inp, None]}, "output-caps-response-schema.json"),
        (BASE + "/outputs/%s/channels" % out, 200, [{"label": "Channel 1"}, {"label": "Channel 2"}],
         "output-channels-response-schema.json"),
        (BASE + "/outputs/%s/properties" % out, 200, {"name": "to the truck", "description": ""},
         "output-properties-schema.json"),
        (BASE + "/outputs/%s/sourceid" % out, 200, io["outputs"][out]["source_id"], "output-sourceid-response-schema.json"),
        (BASE + "/map/active", 200, None, "map-active-response-schema.json"),
        (BASE + "/map/active/" + out, 200, None, "map-active-output-response-schema.json"),
        (BASE + "/map/activations", 200, {}, "map-activations-get-response-schema.json"),
        # Errors: every body is an IS-08 error object.
        (BASE + "/map/active/" + inp, 404, {"code": 404, "error": "Unknown output", "debug": inp}, None),
        (BASE + "/inputs/" + out, 404, {"code": 404, "error": "Not found", "debug": out}, None),
        (BASE + "/outputs/%s/sourceid" % inp, 404, {"code": 404, "error": "Not found", "debug": inp}, None),
        (BASE + "/inputs/nobody/parent", 404, {"code": 404, "error": "Not found", "debug": "nobody"}, None),
        (BASE + "/map/activations/nothing", 404, {"code": 404, "error": "Not found", "debug": "nothing"}, None),
        ("/x-nmos/channelmapping/v1.1/", 404, None, None),
        (BASE + "/inputs/%s/parent/more" % inp, 404, None, None),
    ]
    for path, status, expected, schema_name in table:
        got = get_json(port, path, status, schema_name)
        if expected is not None and got != expected:
            fail("GET %s gave %s, not %s" % (path, json.dumps(got), json.dumps(expected)))
    if io["outputs"][out]["source_id"] is None:
        fail("the output has no source id")
    got, headers, _ = request(port, BASE + "/io", "OPTIONS")
    if got >= 300 or headers.get("Access-Control-Allow-Origin") != "*":
        fail("OPTIONS answered %d with %s" % (got, headers))


def refused(port, inp, out):
    future = "%d:0" % (time.time() + TAI_OFFSET + 3600)
    table = [
        (b"", 400, "Invalid JSON", Ellipsis),
        (b"{", 400, "Invalid JSON", Ellipsis),
        ([], 400, "Body needs activation and action objects", None),
        ({"activation": {"mode": "activate_immediate"}}, 400, "Body needs activation and action objects", None),
        ({"activation": [], "action": {}}, 400, "Body needs activation and action objects", None),
        ({"activation": {}, "action": {}}, 400, "Missing or invalid activation mode", None),
        ({"activation": {"mode": "now"}, "action": {}}, 400, "Missing or invalid activation mode", None),
        ({"activation": {"mode": "activate_immediate"}, "action": {"nobody": {}}}, 400, "Invalid action",
         "Unknown output nobody"),
        ({"activation": {"mode": "activate_immediate"}, "action": {out: []}}, 400, "Invalid action",
         "output map must be an object"),
        ({"activation": {"mode": "activate_immediate"},
          "action": {out: {"0": {"input": "stranger", "channel_index": 0}}}}, 400, "Invalid action",
         "Unknown input stranger"),
        # A channel no stream has: the map and its file would grow by each one named.
        ({"activation": {"mode": "activate_immediate"}, "action": {out: {"256": {"input": None}}}}, 400,
         "Invalid action", "Channel 256 of output %s is outside 0-1" % out),
        ({"activation": {"mode": "activate_scheduled_relative", "requested_time": "5"}, "action": {}}, 400,
         "requested_time must be <seconds>:<nanoseconds>", None),
        ({"activation": {"mode": "activate_scheduled_absolute"}, "action": {}}, 400,
         "requested_time must be <seconds>:<nanoseconds>", None),
        ({"activation": {"mode": "activate_scheduled_absolute", "requested_time": None}, "action": {}}, 400,
         "requested_time must be <seconds>:<nanoseconds>", None),
        ({"activation": {"mode": "activate_scheduled_relative", "requested_time": 5}, "action": {}}, 400,
         "requested_time must be <seconds>:<nanoseconds>", None),
        ({"activation": {"mode": "activate_scheduled_absolute", "requested_time": "99999999999999999999:0"},
          "action": {}}, 400, "requested_time must be <seconds>:<nanoseconds>", None),
        # A time written well whose due time no TAI time holds.
        ({"activation": {"mode": "activate_scheduled_relative", "requested_time": "9223372000:0"},
          "action": {}}, 400, "requested_time is too far ahead", None),
    ]
    for body, status, error, debug in table:
        post(port, body, status, error, debug, request_schema=False)
    if get_json(port, BASE + "/map/activations") != {}:
        fail("a refused activation was stored")

    # An action is judged whole before any of it applies: one bad entry
    # refuses all of it, its key named, the good entry beside it not applied.
    before = active_map(port, out)
    good = {"input": inp, "channel_index": 0}
    bad = [
        ("abc", good, 'Channel key "abc" of output %s is not a channel index' % out),
        ("", good, 'Channel key "" of output %s is not a channel index' % out),
        ("01", good, 'Channel key "01" of output %s is not a channel index' % out),
        ("1x", good, 'Channel key "1x" of output %s is not a channel index' % out),
        ("2", good, "Channel 2 of output %s is outside 0-1" % out),
        ("100", good, "Channel 100 of output %s is outside 0-1" % out),
        ("99999999999999999999", good, "Channel 99999999999999999999 of output %s is outside 0-1" % out),
        ("1", 7, "Channel 1 of output %s must be an object of input and channel_index" % out),
        ("1", {"input": inp}, "Channel 1 of output %s: input and channel_index must both be null or both be given"
         % out),
        ("1", {"input": None, "channel_index": 0},
         "Channel 1 of output %s: input and channel_index must both be null or both be given" % out),
        ("1", {"input": 5, "channel_index": 0}, "Channel 1 of output %s: input must be an input id or null" % out),
        ("1", {"input": out, "channel_index": 0}, "Unknown input " + out),
    ] + [("1", {"input": inp, "channel_index": index},
          "Channel 1 of output %s: channel_index %s is no channel of input %s (0-1)" % (out, text, inp))
         for index, text in ((2, "2"), (50, "50"), (2 ** 31, "2147483648"), (2 ** 64 - 1, "18446744073709551615"),
                             (-5, "-5"), (1.0, "1.0"), ("1", '"1"'))]
    for mode in ({"mode": "activate_immediate"},
                 {"mode": "activate_scheduled_relative", "requested_time": "0:0"},
                 {"mode": "activate_scheduled_absolute", "requested_time": future}):
        for key, entry, debug in bad:
            action = {out: {"0": good, key: entry}} if key != "0" else {out: {key: entry}}
            post(port, {"activation": mode, "action": action}, 400, "Invalid action", debug, request_schema=False)
    if active_map(port, out) != before:
        fail("a refused action changed the map: %s, not %s" % (active_map(port, out), before))
    if get_json(port, BASE + "/map/activations") != {}:
        fail("a refused activation was stored")

    # A scheduled activation: its Location, its record, the lock, DELETE.
    action = {out: {"1": {"input": inp, "channel_index": 0}}}
    answer, headers = post(port, {"activation": {"mode": "activate_scheduled_absolute", "requested_time": future},
                                  "action": action}, 202)
    if not answer:
        return
    pending = next(iter(answer))
    if headers.get("Location") != BASE + "/map/activations/" + pending:
        fail("Location %s" % headers.get("Location"))
    record = get_json(port, BASE + "/map/activations/" + pending, 200,
                      "map-activations-activation-get-response-schema.json")
    if record != answer[pending] or record["activation"]["activation_time"] != future:
        fail("the pending record %s" % json.dumps(record))
    get_json(port, BASE + "/map/activations", 200, "map-activations-get-response-schema.json")
    post(port, {"activation": {"mode": "activate_immediate"}, "action": {out: {}}}, 423,
         "Output is locked by a scheduled activation", pending)
    # The lock comes before the requested time is read.
    post(port, {"activation": {"mode": "activate_scheduled_relative"}, "action": {out: {}}}, 423,
         "Output is locked by a scheduled activation", pending, request_schema=False)
    got, _, text = request(port, BASE + "/map/activations/" + pending, "DELETE")
    if got != 204 or text:
        fail("DELETE answered %d %r" % (got, text))
    got, _, text = request(port, BASE + "/map/activations/" + pending + "/", "DELETE")
    if got != 404:
        fail("second DELETE answered %d" % got)
    else:
        schema(json.loads(text), "error.json", "second DELETE")

    # Activations that name no output lock none: at most 64 wait at once, an
    # activation that names an output is still taken, and a DELETE makes room.
    later = {"mode": "activate_scheduled_absolute", "requested_time": future}
    waiting = []
    for _ in range(64):
        answer, _ = post(port, {"activation": later, "action": {}}, 202)
        waiting.extend(answer or {})
    post(port, {"activation": later, "action": {}}, 503, "Too many activations waiting",
         "64 activations that name no output are waiting")
    answer, _ = post(port, {"activation": later, "action": {out: {}}}, 202)
    waiting.extend(answer or {})
    request(port, BASE + "/map/activations/" + waiting[0], "DELETE")
    answer, _ = post(port, {"activation": later, "action": {}}, 202)
    waiting[0:1] = list(answer or {})
    for pending in waiting:
        request(port, BASE + "/map/activations/" + pending, "DELETE")
    if get_json(port, BASE + "/map/activations") != {}:
        fail("activations left waiting")


def pending_bytes(socket_path, port, inp):
    """Scheduled actions padded with what nothing reads, or requested times padded with leading zeros:
    4 MiB of the records wait in all."""
    from orvex_grpc import Engine, message
    import free_ports
    engine = Engine(socket_path)
    sessions = [31, 32, 33, 34, 35]
    add = message("AddOutboundAudioStreamsRequest")
    for session in sessions:
        s = add.streams.add(session_id=session, stream_name="padded %d" % session, number_of_channels=2,
                            sample_rate=48000, codec=2, packet_time=3, session_version=1)
        s.destination_addresses.add(ip_address="127.0.0.1", port=free_ports.free_udp_port())
    engine.call("OutboundAudioService", "AddOutboundAudioStreams", add)
    end = time.time() + 20
    while time.time() < end:
        io = io_ids(port)[2]
        outs = sorted(o for o, v in io.get("outputs", {}).items() if v["properties"]["name"].startswith("padded "))
        if len(outs) == len(sessions):
            break
        time.sleep(0.2)
    else:
        fail("the padded streams never became IS-08 outputs")
        return
    later = {"mode": "activate_scheduled_absolute", "requested_time": "%d:0" % (time.time() + TAI_OFFSET + 3600)}

    def padded(out):
        return {out: {"0": {"input": inp, "channel_index": 0, "pad": "x" * 1040000}}}
    waiting = []
    for out in outs[:4]:
        answer, _ = post(port, {"activation": later, "action": padded(out)}, 202, request_schema=False)
        waiting.extend(answer or {})
    post(port, {"activation": later, "action": padded(outs[4])}, 503, "Too many activations waiting",
         "the waiting activations would exceed 4194304 bytes", request_schema=False)
    answer, _ = post(port, {"activation": later, "action": {outs[4]: {"0": {"input": inp, "channel_index": 1}}}}, 202)
    waiting.extend(answer or {})
    # A DELETE gives back what its action took.
    request(port, BASE + "/map/activations/" + waiting[0], "DELETE")
    answer, _ = post(port, {"activation": later, "action": padded(outs[0])}, 202, request_schema=False)
    waiting[0:1] = list(answer or {})
    for pending in waiting:
        request(port, BASE + "/map/activations/" + pending, "DELETE")
    if get_json(port, BASE + "/map/activations") != {}:
        fail("activations left waiting")
    # The same 4 MiB hold requested times of a megabyte each (a TAI time may
    # begin with any number of zeros), with actions that name nothing.
    zeros = dict(later, requested_time="0" * 1040000 + later["requested_time"])
    waiting = []
    for _ in range(4):
        answer, _ = post(port, {"activation": zeros, "action": {}}, 202, request_schema=False)
        waiting.extend(answer or {})
    post(port, {"activation": zeros, "action": {}}, 503, "Too many activations waiting",
         "the waiting activations would exceed 4194304 bytes", request_schema=False)
    for pending in waiting:
        request(port, BASE + "/map/activations/" + pending, "DELETE")
    if get_json(port, BASE + "/map/activations") != {}:
        fail("activations left waiting")
    remove = message("RemoveOutboundAudioStreamsRequest")
    remove.session_ids.extend(sessions)
    engine.call("OutboundAudioService", "RemoveOutboundAudioStreams", remove)


def gone_before_due(engine, port, out):
    """A scheduled activation that fails when due: it maps a channel of a
    short-lived input, which is taken when it is asked for and removed before
    it is due. Returns once it has left the pending activations."""
    import free_ports
    from orvex_grpc import message
    add = message("AddInboundAudioStreamsRequest")
    s = add.inbound_streams.add(session_id=51, stream_name="gone before due", number_of_channels=2,
                                sample_rate=48000, codec=2, packet_time=3)
    s.remote_address.ip_address = "127.0.0.1"
    s.remote_address.port = free_ports.free_udp_port()
    engine.call("InboundStreamService", "AddInboundAudioStreams", add)
    short = None
    end = time.time() + 20
    while short is None and time.time() < end:
        inputs = io_ids(port)[2].get("inputs", {})
        short = next((i for i, v in inputs.items() if v["properties"]["name"] == "gone before due"), None)
        time.sleep(0.05)
    if short is None:
        fail("the short-lived stream never became an IS-08 input")
        return
    answer, _ = post(port, {"activation": {"mode": "activate_scheduled_relative", "requested_time": "1:0"},
                            "action": {out: {"0": {"input": short, "channel_index": 1}}}}, 202)
    remove = message("RemoveInboundAudioStreamsRequest")
    remove.remote_addresses.add(ip_address="127.0.0.1", port=s.remote_address.port)
    engine.call("InboundStreamService", "RemoveInboundAudioStream", remove)
    pending = next(iter(answer or {}), None)
    end = time.time() + 10
    while pending and time.time() < end and pending in (get_json(port, BASE + "/map/activations") or {}):
        time.sleep(0.1)
    if pending in (get_json(port, BASE + "/map/activations") or {}):
        fail("the activation of the short-lived input was never due")


def failed_conditions(socket_path, port, inp, out):
    """Scheduled activations that fail when due (their input gone since they
    were taken): nothing of them applies, one condition for the output
    however many failed, gone once the output's map applies in full, and gone
    with an output whose stream is removed."""
    from orvex_grpc import Engine
    engine = Engine(socket_path)

    def shown():
        conditions = engine.call("SystemEventService", "GetActiveConditions").conditions
        return sorted(c.condition_id for c in conditions if c.condition_id.startswith("nmos/"))
    before = shown()
    mapped, activation = active_map(port, out)
    for _ in range(3):
        gone_before_due(engine, port, out)
    wanted = sorted(before + ["nmos/channelmap/activation/" + out])
    if shown() != wanted:
        fail("after three failed activations the conditions are %s, not %s" % (shown(), wanted))
    if active_map(port, out) != (mapped, activation):
        fail("a failed activation changed the map: %s, not %s" % (active_map(port, out), (mapped, activation)))
    post(port, {"activation": {"mode": "activate_immediate"}, "action": {out: {"1": {"input": None}}}}, 200)
    if shown() != before:
        fail("once the output's map applied the conditions are %s, not %s" % (shown(), before))
    # An output whose stream goes takes its condition with it.
    import free_ports
    from orvex_grpc import message
    add = message("AddOutboundAudioStreamsRequest")
    s = add.streams.add(session_id=41, stream_name="short-lived", number_of_channels=2, sample_rate=48000, codec=2,
                        packet_time=3, session_version=1)
    s.destination_addresses.add(ip_address="127.0.0.1", port=free_ports.free_udp_port())
    engine.call("OutboundAudioService", "AddOutboundAudioStreams", add)
    short = None
    end = time.time() + 20
    while short is None and time.time() < end:
        outputs = io_ids(port)[2].get("outputs", {})
        short = next((o for o, v in outputs.items() if v["properties"]["name"] == "short-lived"), None)
        time.sleep(0.2)
    if short is None:
        fail("the short-lived stream never became an IS-08 output")
        return
    gone_before_due(engine, port, short)
    condition = "nmos/channelmap/activation/" + short
    if condition not in shown():
        fail("the failed activation of the short-lived output raised no condition: %s" % shown())
    remove = message("RemoveOutboundAudioStreamsRequest")
    remove.session_ids.append(41)
    engine.call("OutboundAudioService", "RemoveOutboundAudioStreams", remove)
    end = time.time() + 15
    while shown() != before and time.time() < end:
        time.sleep(0.2)
    if shown() != before:
        fail("once the short-lived output's stream was removed the conditions are %s, not %s" % (shown(), before))


def active_map(port, out):
    document = get_json(port, BASE + "/map/active/" + out, 200, "map-active-output-response-schema.json") or {}
    return document.get("map", {}).get(out, {}), document.get("activation")


def api(socket_path, port, in_port, out_port):
    # GStreamer's clock is its own: the inbound stream is retimed (INDEPENDENT).
    nmos_http.add_streams(socket_path, in_port, out_port, clock_reference=2)
    inp, out = wait_for_io(port)
    if not inp:
        return
    routes(port, inp, out)
    refused(port, inp, out)
    pending_bytes(socket_path, port, inp)
    failed_conditions(socket_path, port, inp, out)
    # The last channel of the input onto the last channel of the output, and back.
    post(port, {"activation": {"mode": "activate_immediate"},
                "action": {out: {"1": {"input": inp, "channel_index": 1}}}}, 200)
    mapped, activation = active_map(port, out)
    if mapped.get("1") != {"input": inp, "channel_index": 1} or (activation or {}).get("mode") != "activate_immediate":
        fail("after mapping the last channels: %s %s" % (mapped, activation))
    # Input channel 1 (the tone) onto output channel 0; channel 1 unmapped.
    answer, _ = post(port, {"activation": {"mode": "activate_immediate"},
                            "action": {out: {"0": {"input": inp, "channel_index": 1},
                                             "1": {"input": None, "channel_index": None}}}}, 200)
    if answer:
        record = next(iter(answer.values()))
        if record["activation"]["mode"] != "activate_immediate" or record["activation"]["requested_time"] is not None:
            fail("the immediate record %s" % json.dumps(record))
    expect(port, "1", "-")


def schedule(port):
    inp, out = wait_for_io(port)
    answer, _ = post(port, {"activation": {"mode": "activate_scheduled_relative", "requested_time": "1:0"},
                            "action": {out: {"1": {"input": inp, "channel_index": 1}}}}, 202)
    if not answer:
        return
    pending = next(iter(answer))
    end = time.time() + 10
    while time.time() < end:
        mapped, activation = active_map(port, out)
        if mapped.get("1", {}).get("channel_index") == 1:
            if activation != answer[pending]["activation"]:
                fail("the active activation %s, not %s" % (activation, answer[pending]["activation"]))
            if get_json(port, BASE + "/map/activations") != {}:
                fail("the applied activation is still pending")
            return
        time.sleep(0.1)
    fail("the relative activation never came into force")


def expect(port, ch0, ch1):
    inp, out = wait_for_io(port)
    mapped, _ = active_map(port, out)
    for channel, wanted in (("0", ch0), ("1", ch1)):
        entry = mapped.get(channel)
        want = {"input": None, "channel_index": None} if wanted == "-" else {"input": inp, "channel_index": int(wanted)}
        if entry != want:
            fail("output channel %s is %s, not %s" % (channel, entry, want))


def unmap(port):
    inp, out = wait_for_io(port)
    post(port, {"activation": {"mode": "activate_immediate"},
                "action": {out: {"0": {"input": None, "channel_index": None},
                                 "1": {"input": None, "channel_index": None}}}}, 200)
    expect(port, "-", "-")


def later(socket_path, port, in_port, out_port, seconds):
    nmos_http.add_streams(socket_path, in_port, out_port)
    inp, out = wait_for_io(port)
    if not inp:
        return
    due = "%d:0" % (int(time.time()) + TAI_OFFSET + seconds)
    answer, _ = post(port, {"activation": {"mode": "activate_scheduled_absolute", "requested_time": due},
                            "action": {out: {"0": {"input": inp, "channel_index": 1},
                                             "1": {"input": inp, "channel_index": 0}}}}, 202)
    if answer:
        print(next(iter(answer)))


def waiting(port, pending):
    inp, out = wait_for_io(port)
    if not inp:
        return
    listed = get_json(port, BASE + "/map/activations", 200, "map-activations-get-response-schema.json") or {}
    if pending not in listed:
        fail("the scheduled activation %s is not waiting after the restart: %s" % (pending, json.dumps(listed)))
        return
    post(port, {"activation": {"mode": "activate_immediate"},
                "action": {out: {"0": {"input": None, "channel_index": None}}}}, 423)
    end = time.time() + 30
    while time.time() < end:
        mapped, activation = active_map(port, out)
        if mapped.get("0") == {"input": inp, "channel_index": 1}:
            if mapped.get("1") != {"input": inp, "channel_index": 0}:
                fail("output channel 1 after the activation: %s" % mapped.get("1"))
            if activation != listed[pending]["activation"]:
                fail("the active activation %s, not %s" % (activation, listed[pending]["activation"]))
            if get_json(port, BASE + "/map/activations") != {}:
                fail("the applied activation is still waiting")
            return
        time.sleep(0.1)
    fail("the scheduled activation never came into force after the restart")


def written_bytes(pid):
    with open("/proc/%d/io" % pid) as io:
        return int(next(line for line in io if line.startswith("wchar:")).split()[1])


def flood(socket_path, port, in_port, out_port, seconds, pid):
    import http.client
    nmos_http.add_streams(socket_path, in_port, out_port)
    inp, out = wait_for_io(port)
    if not inp:
        return
    body = json.dumps({"activation": {"mode": "activate_scheduled_relative",
                                      "requested_time": "0" * 1000000 + "1000:0"},
                       "action": {out: {}}})
    connection = http.client.HTTPConnection(nmos_http.HOST, port, timeout=10)
    before = written_bytes(pid)
    scheduled = 0
    end = time.time() + seconds
    while time.time() < end:
        connection.request("POST", BASE + "/map/activations", body, {"Content-Type": "application/json"})
        answer = connection.getresponse()
        text = answer.read()
        if answer.status != 202:
            fail("the flood's activation answered %d: %s" % (answer.status, text[:200]))
            return
        scheduled += 1
        connection.request("DELETE", BASE + "/map/activations/" + next(iter(json.loads(text))))
        answer = connection.getresponse()
        answer.read()
        if answer.status != 204:
            fail("the flood's DELETE answered %d" % answer.status)
            return
    print(json.dumps({"scheduled": scheduled, "written": written_bytes(pid) - before}))


def unsaved(socket_path, port, in_port, out_port):
    nmos_http.add_streams(socket_path, in_port, out_port)
    inp, out = wait_for_io(port)
    if not inp:
        return
    post(port, {"activation": {"mode": "activate_immediate"},
                "action": {out: {"0": {"input": inp, "channel_index": 1}}}}, 200)
    # The receiver is an IS-05 resource once the node has looked at the streams.
    staged = "/x-nmos/connection/v1.1/single/receivers/%s/staged" % inp
    end = time.time() + 10
    while request(port, staged)[0] == 404 and time.time() < end:
        time.sleep(0.05)
    got, _, text = request(port, staged, "PATCH", {"master_enable": False})
    if got != 200:
        fail("the receiver's staged PATCH answered %d: %s" % (got, text))
    print(json.dumps({"output": out, "input": inp, "receiver": inp}))


if __name__ == "__main__":
    command = sys.argv[1]
    if command == "api":
        api(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
    elif command == "schedule":
        schedule(int(sys.argv[2]))
    elif command == "expect":
        expect(int(sys.argv[2]), sys.argv[3], sys.argv[4])
    elif command == "unmap":
        unmap(int(sys.argv[2]))
    elif command == "later":
        later(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]))
    elif command == "waiting":
        waiting(int(sys.argv[2]), sys.argv[3])
    elif command == "flood":
        flood(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6]), int(sys.argv[7]))
    elif command == "unsaved":
        unsaved(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
    else:
        fail("unknown command " + command)
    sys.exit(1 if failures else 0)
