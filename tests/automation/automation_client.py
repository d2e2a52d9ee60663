"""An administration client of the automation service (python3-grpcio) with
its own web services: a plain HTTP service with a login that hands out
numbered tokens and an API that takes only the second token, and an HTTPS
service with a self-signed certificate. GStreamer feeds an inbound stream of
the engine so that a stream-alive rule fires. One scenario per run:

  alive <socket> <listen_port> <http_port> <https_port> <cert> <key>
  outbound <socket> <tcp_port> <http_port>
                                       rules on an outbound stream's destination: its TCP
                                       receiver comes and goes
  directout <socket> <udp_port> <http_port>
                                       rules on an input device's direct out: its device (a
                                       PulseAudio null sink's monitor) delivers, then goes
  stalled <socket>
  bad <socket>
  store <socket>                       adds a rule the next run must find
  stored <socket>
  once <socket>                        a rule that runs once runs; the test kills the engine at once
  spent <socket>                       ... and after the restart it stays spent
  tones <socket>                       a manual rule starts a tone, another stops it
  saved <socket> <listen_port>         a stream-alive rule starts a tone: the tone reaches the
                                       stored configuration with no changing call made
  apply <socket>                       rules and login profiles of whole configurations
  grpc <socket>                        gRPC actions on the engine's own API port, by reflection
                                       and by a stored descriptor set; DescribeGrpcServer
  refused <socket> <port>              a gRPC action on the test's server at port, which refuses
                                       every call with details that are not UTF-8
  teardown <socket>                    a reinitialised engine tears its recordings down: a
                                       "recording stopped" rule runs for the one recording only
  linegone <socket>                    members of a line removed, and of one torn down with the
                                       engine's configuration, run the rules on their leaving
  heldlogin <socket> <http_port>       a login server that holds its answer holds up neither a
                                       configuration change nor another profile's login
  contenttype <socket> <http_port>     the Content-Type that actions and logins send with a body
  hostile <socket> <grpc_port>         descriptors whose imports or fields chain on, from the test's
                                       reflection server and stored with a rule, and a description
                                       past what a client reads
  revoked <socket> <http_port> <grpc_port>
                                       a gRPC action by reflection on the test's server, which
                                       checks tokens on its reflection service too, after the
                                       server forgot the token
"""

import http.server
import json
import math
import os
import socket as sockets
import ssl
import struct
import subprocess
import sys
import threading
import time
from concurrent import futures

import grpc

import owned_processes
import orvex_grpc
from orvex_grpc import fail, message

GST = "/usr/bin/gst-launch-1.0"
SUCCESS, FAIL = 1, 2
INVALID = 3  # SystemActionStatus: a request refused before anything changed
STREAM_ALIVE, STREAM_DEAD, HTTP_REQUEST = 3, 4, 1
AUDIO_LEVEL_BELOW = 10
AUDIO_FILE_CHANNEL = 10
AUDIO_LEVEL_ABOVE = 9
TONE_CHANNEL = 11
OUTBOUND = 2
TONE_START, TONE_STOP, GRPC_REQUEST = 12, 13, 16
INBOUND_SESSION = 61
OUTBOUND_SESSION = 62
DEVICE_SESSION = 63
DIRECT_OUT_SESSION = 64


class Recorder:
    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []
        self.logins = 0


def handler_for(recorder):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def answer(self, status, headers=()):
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def handle_any(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length).decode() if length else ""
            with recorder.lock:
                recorder.requests.append((self.command, self.path, dict(self.headers), body))
                if self.path == "/login":
                    recorder.logins += 1
                    self.answer(200, [("X-Token", "token%d" % recorder.logins)])
                    return
                if self.path == "/api":
                    # Only the second token is good: the first gets a 401.
                    ok = self.headers.get("Authorization") == "Bearer token2"
                    self.answer(200 if ok else 401)
                    return
            self.answer(200)

        do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any

    return Handler


def serve(port, recorder, cert=None, key=None):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler_for(recorder))
    if cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def api_port(socket):
    """The engine's own API over its TCP port ("127.0.0.1:<rpc_port>" of the
    settings file beside its socket): automation may not call its local
    socket, whose callers have every right."""
    with open(os.path.join(os.path.dirname(socket), "audio_mixing_engine.ini")) as settings:
        for line in settings:
            name, _, value = line.partition("=")
            if name.strip() == "rpc_port":
                return "127.0.0.1:%d" % int(value)
    fail("no rpc_port in the engine's settings")


def events_stream(engine):
    method = engine.method("AutomationService", "StreamAutomationEvents")
    reply = engine.factory.GetPrototype(method.output_type)
    call = engine.channel.unary_stream("/audio_worker.AutomationService/StreamAutomationEvents",
                                       request_serializer=lambda m: m.SerializeToString(),
                                       response_deserializer=reply.FromString)
    return call(message("google.protobuf.Empty"))


def collect(stream, into):
    def run():
        try:
            for response in stream:
                into.append(response.event)
        except grpc.RpcError:
            pass
    threading.Thread(target=run, daemon=True).start()


def http_action(url, headers=None, body="", verify_ssl=True, profile="", method=1):
    a = message("AutomationAction")
    a.type = HTTP_REQUEST
    a.http_request.url = url
    a.http_request.method = method
    for name, value in (headers or {}).items():
        a.http_request.headers[name] = value
    a.http_request.body = body
    a.http_request.timeout_ms = 3000
    a.http_request.verify_ssl = verify_ssl
    a.http_request.auth_profile_id = profile
    return a


def wait_for(predicate, seconds, what):
    end = time.time() + seconds
    while time.time() < end:
        if predicate():
            return
        time.sleep(0.05)
    fail("timed out waiting for " + what)


def add_feed(engine, listen_port):
    """The inbound stream "feed": one channel of L24 at 48 kHz in 1 ms packets from 127.0.0.1 to listen_port."""
    stream = message("AddInboundAudioStreamsRequest")
    inbound = stream.inbound_streams.add()
    inbound.session_id = INBOUND_SESSION
    inbound.number_of_channels = 1
    inbound.sample_rate = 48000
    inbound.codec = 2  # L24
    inbound.packet_time = 3  # 1 ms
    inbound.stream_name = "feed"
    inbound.remote_address.ip_address = "127.0.0.1"
    inbound.remote_address.port = listen_port
    engine.call("InboundStreamService", "AddInboundAudioStreams", stream)


def alive(engine, listen_port, http_port, https_port, cert, key):
    plain, secure = Recorder(), Recorder()
    serve(http_port, plain)
    serve(https_port, secure, cert, key)

    rules = engine.call("AutomationService", "GetAutomationRules").rules
    if [r.rule_id for r in rules] != [40]:
        fail("the restore gave rules %s, not the one readable stored rule 40" % [r.rule_id for r in rules])

    events = []
    collect(events_stream(engine), events)

    request = message("AddAutomationRulesRequest")
    request.user_data = 5
    rule = request.rules.add()
    rule.rule_name = "Feed up"
    rule.enabled = True
    condition = rule.condition.add()
    condition.type = STREAM_ALIVE
    condition.stream_activity.remote_address.ip_address = "127.0.0.1"
    condition.stream_activity.remote_address.port = listen_port
    condition.stream_activity.direction = 1
    base = "http://127.0.0.1:%d" % http_port
    rule.actions.extend([
        http_action(base + "/hook?from={{remote_address}}", {"X-From": "{{ remote_address }}"},
                    '{"from": "{{remote_address}}", "port": {{remote_port}}}'),
        http_action(base + "/api", profile="api", method=0),
        http_action("https://127.0.0.1:%d/secure" % https_port, verify_ssl=True),
        http_action("https://127.0.0.1:%d/insecure" % https_port, verify_ssl=False),
    ])
    answer = engine.call("AutomationService", "AddAutomationRules", request)
    if answer.user_data != 5 or list(answer.status) != [SUCCESS] or list(answer.assigned_rule_ids) != [41]:
        fail("AddAutomationRules answered %s" % answer)

    add_feed(engine, listen_port)
    time.sleep(1.0)  # no packets: the stream is marked dead
    sender = owned_processes.popen([GST, "-q", "audiotestsrc", "is-live=true", "samplesperbuffer=48", "volume=0.25", "!",
                               "audio/x-raw,format=S24BE,rate=48000,channels=1,layout=interleaved", "!",
                               "rtpL24pay", "pt=96", "min-ptime=1000000", "max-ptime=1000000", "!", "udpsink",
                               "host=127.0.0.1", "port=%d" % listen_port, "sync=false", "async=false"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: any(e.rule_id == 41 for e in events), 30, "the stream-alive run")
    finally:
        sender.terminate()
        sender.wait()
    event = [e for e in events if e.rule_id == 41][0]
    results = list(event.action_results)
    print("RESULTS", json.dumps(results), flush=True)
    expected_prefix = [base + "/hook?from=127.0.0.1: 200", base + "/api: 200"]
    if [r[len("HTTP "):] for r in results[:2]] != expected_prefix:
        fail("the HTTP results were %s" % results)
    if not results[2].startswith("HTTP https://127.0.0.1:%d/secure: request failed (" % https_port):
        fail("an unverifiable certificate was not refused: %s" % results[2])
    if results[3] != "HTTP https://127.0.0.1:%d/insecure: 200" % https_port:
        fail("the unverified HTTPS request failed: %s" % results[3])
    if event.success or event.rule_name != "Feed up" or "trigger=stream_alive" not in event.condition_details:
        fail("the event was %s" % event)

    hook = [r for r in plain.requests if r[1].startswith("/hook")]
    if len(hook) != 1:
        fail("the hook was called %d times" % len(hook))
    command, path, headers, body = hook[0]
    if path != "/hook?from=127.0.0.1" or headers.get("X-From") != "127.0.0.1" or \
            json.loads(body) != {"from": "127.0.0.1", "port": listen_port}:
        fail("the hook got %s %s %s" % (path, headers, body))
    api = [r for r in plain.requests if r[1] == "/api"]
    if plain.logins != 2 or [r[2].get("Authorization") for r in api] != ["Bearer token1", "Bearer token2"]:
        fail("logins %d, api calls %s" % (plain.logins, [r[2].get("Authorization") for r in api]))
    login = [r for r in plain.requests if r[1] == "/login"][0]
    if login[2].get("X-Login-Key") != "s3cret" or login[3] != '{"user":"auto"}':
        fail("the login was sent as %s" % (login,))
    if any(r[1] == "/secure" for r in secure.requests):
        fail("the request with an unverifiable certificate reached the server")
    print("ALIVE OK", flush=True)


def outbound(engine, tcp_port, http_port):
    """A stream-alive and a stream-dead rule on an outbound stream's TCP
    destination: the receiver accepting the connection runs the first, the
    receiver going away the second, each once."""
    plain = Recorder()
    serve(http_port, plain)
    events = []
    collect(events_stream(engine), events)
    receiver = sockets.socket(sockets.AF_INET, sockets.SOCK_STREAM)
    receiver.setsockopt(sockets.SOL_SOCKET, sockets.SO_REUSEADDR, 1)
    receiver.bind(("127.0.0.1", tcp_port))
    receiver.listen(1)
    receiver.settimeout(20)

    request = message("AddAutomationRulesRequest")
    base = "http://127.0.0.1:%d" % http_port
    for name, trigger, path in (("Receiver up", STREAM_ALIVE, "/up"), ("Receiver gone", STREAM_DEAD, "/gone")):
        rule = request.rules.add()
        rule.rule_name = name
        rule.enabled = True
        condition = rule.condition.add()
        condition.type = trigger
        condition.stream_activity.remote_address.ip_address = "127.0.0.1"
        condition.stream_activity.remote_address.port = tcp_port
        condition.stream_activity.direction = OUTBOUND
        rule.actions.extend([http_action(base + path + "?to={{remote_address}}:{{remote_port}}&d={{direction}}")])
    answer = engine.call("AutomationService", "AddAutomationRules", request)
    if list(answer.status) != [SUCCESS, SUCCESS]:
        fail("AddAutomationRules answered %s" % answer)
    up_rule, gone_rule = list(answer.assigned_rule_ids)

    stream = message("AddOutboundAudioStreamsRequest")
    out = stream.streams.add()
    out.session_id = OUTBOUND_SESSION
    out.number_of_channels = 1
    out.sample_rate = 48000
    out.codec = 2  # L24
    out.packet_time = 3  # 1 ms
    out.stream_name = "to the TCP receiver"
    to = out.destination_addresses.add()
    to.ip_address = "127.0.0.1"
    to.port = tcp_port
    to.transport_protocol = 2  # TCP
    to.tcp_role = 1  # connect
    added = engine.call("OutboundAudioService", "AddOutboundAudioStreams", stream)
    if list(added.status) != [SUCCESS]:
        fail("AddOutboundAudioStreams answered %s" % added)
    connection, _ = receiver.accept()
    connection.settimeout(5)
    got = 0
    while got < 10000:
        chunk = connection.recv(65536)
        if not chunk:
            fail("the engine closed its connection")
        got += len(chunk)

    def paths():
        with plain.lock:
            return [r[1] for r in plain.requests]

    query = "?to=127.0.0.1:%d&d=%d" % (tcp_port, OUTBOUND)
    wait_for(lambda: "/up" + query in paths(), 20, "the stream-alive run")
    if any(e.rule_id == gone_rule for e in events) or "/gone" + query in paths():
        fail("the stream-dead rule ran while the receiver was there")
    # The receiver goes away: its connection and its listening socket close.
    connection.close()
    receiver.close()
    wait_for(lambda: "/gone" + query in paths(), 20, "the stream-dead run")
    wait_for(lambda: any(e.rule_id == gone_rule for e in events), 10, "the stream-dead event")
    gone = [e for e in events if e.rule_id == gone_rule][0]
    if "trigger=stream_dead" not in gone.condition_details or gone.rule_name != "Receiver gone":
        fail("the event was %s" % gone)
    time.sleep(0.5)
    if paths().count("/up" + query) != 1 or paths().count("/gone" + query) != 1:
        fail("the rules ran %s" % paths())
    removal = message("RemoveOutboundAudioStreamsRequest")
    removal.session_ids.append(OUTBOUND_SESSION)
    engine.call("OutboundAudioService", "RemoveOutboundAudioStreams", removal)
    print("OUTBOUND OK", flush=True)


def direct_out(engine, udp_port, http_port):
    """A stream-alive and a stream-dead rule on an input device's direct out:
    the device delivering runs the first, the device going away (its null
    sink unloaded) the second."""
    plain = Recorder()
    serve(http_port, plain)
    request = message("AddAutomationRulesRequest")
    base = "http://127.0.0.1:%d" % http_port
    for name, trigger, path in (("Device sends", STREAM_ALIVE, "/up"), ("Device gone", STREAM_DEAD, "/gone")):
        rule = request.rules.add()
        rule.rule_name = name
        rule.enabled = True
        condition = rule.condition.add()
        condition.type = trigger
        condition.stream_activity.remote_address.ip_address = "127.0.0.1"
        condition.stream_activity.remote_address.port = udp_port
        condition.stream_activity.direction = OUTBOUND
        rule.actions.extend([http_action(base + path)])
    answer = engine.call("AutomationService", "AddAutomationRules", request)
    if list(answer.status) != [SUCCESS, SUCCESS]:
        fail("AddAutomationRules answered %s" % answer)

    devices = message("AddInputDeviceAudioStreamsRequest")
    device = devices.input_streams.add()
    device.session_id = DEVICE_SESSION
    device.number_of_channels = 1
    device.sample_rate = 48000
    device.device_uid = "orvex-automation-device"  # no device's: found by its name
    device.device_name = "Monitor of OrvexAutomation"
    device.direct_out.enabled = True
    device.direct_out.session_id = DIRECT_OUT_SESSION
    device.direct_out.codec = 2  # L24
    device.direct_out.packet_time = 3  # 1 ms
    to = device.direct_out.destination_addresses.add()
    to.ip_address = "127.0.0.1"
    to.port = udp_port
    added = engine.call("InputDeviceAudioService", "AddInputDeviceAudioStreams", devices)
    if list(added.status) != [SUCCESS]:
        fail("AddInputDeviceAudioStreams answered %s" % added)

    def paths():
        with plain.lock:
            return [r[1] for r in plain.requests]

    wait_for(lambda: "/up" in paths(), 20, "the stream-alive run")
    if "/gone" in paths():
        fail("the stream-dead rule ran while the device delivered")
    subprocess.run(["/usr/bin/pactl", "unload-module", "module-null-sink"], check=True, timeout=20)
    wait_for(lambda: "/gone" in paths(), 20, "the stream-dead run")
    removal = message("RemoveInputDeviceAudioStreamsRequest")
    removal.session_ids.append(DEVICE_SESSION)
    engine.call("InputDeviceAudioService", "RemoveInputDeviceAudioStreams", removal)
    print("DIRECT OUT OK", flush=True)


def stalled(engine):
    """A client that stops reading is dropped; another keeps every run."""
    request = message("AddAutomationRulesRequest")
    rule = request.rules.add()
    rule.rule_name = "stalled"
    # A large event, so the stalled client's buffers fill soon: the result of
    # an output this core doesn't have names it, 8000 bytes long.
    action = rule.actions.add()
    action.type = 17  # ACTION_TYPE_GPIO_OUTPUT_SET
    action.gpio_output.line = "x" * 8000
    rule.enabled = True
    rule_id = engine.call("AutomationService", "AddAutomationRules", request).assigned_rule_ids[0]

    reader_events = []
    collect(events_stream(engine), reader_events)
    stalled_stream = events_stream(engine)  # never read until the end
    time.sleep(0.5)
    runs = 1500
    trigger = message("TriggerAutomationRuleRequest")
    trigger.rule_id = rule_id
    for _ in range(runs):
        # Each answer tells how its run went: the output this core lacks fails it.
        answer = engine.call("AutomationService", "TriggerAutomationRule", trigger)
        if answer.status != FAIL or not answer.message.startswith("GPIO xxx"):
            fail("a manual run was refused or did not fail: %s" % answer)
    wait_for(lambda: len(reader_events) >= runs, 60, "the reading client's %d events" % runs)
    got = 0
    try:
        for _ in stalled_stream:
            got += 1
        fail("the stalled stream ended without an error after %d events" % got)
    except grpc.RpcError as error:
        if error.code() != grpc.StatusCode.RESOURCE_EXHAUSTED:
            fail("the stalled stream ended with %s %s" % (error.code(), error.details()))
    if got >= runs:
        fail("the stalled client got every event")
    print("STALLED OK read=%d stalled=%d" % (len(reader_events), got), flush=True)


def bad(engine):
    def expect_error(method, request, code, text):
        try:
            engine.call("AutomationService", method, request)
        except grpc.RpcError as error:
            if error.code() != code or text not in error.details():
                fail("%s answered %s %s" % (method, error.code(), error.details()))
            return
        fail("%s succeeded" % method)

    get = message("GetAutomationRuleRequest")
    get.rule_id = 9999
    expect_error("GetAutomationRule", get, grpc.StatusCode.NOT_FOUND, "rule not found")

    remote = message("AddAutomationRulesRequest")
    remote.rules.add().rule_name = "fine"
    other = remote.rules.add()
    condition = other.condition.add()
    condition.type = 1
    condition.channel_routing.source_channel.session_id = 3
    condition.channel_routing.source_channel.core_id = 12345
    before = len(engine.call("AutomationService", "GetAutomationRules").rules)
    expect_error("AddAutomationRules", remote, grpc.StatusCode.INVALID_ARGUMENT, "another core's channel")
    if len(engine.call("AutomationService", "GetAutomationRules").rules) != before:
        fail("a refused request stored a rule")

    remove = message("RemoveAutomationRulesRequest")
    remove.rule_ids.extend([40, 40])
    if list(engine.call("AutomationService", "RemoveAutomationRules", remove).status) != [SUCCESS, FAIL]:
        fail("removing 40 twice did not answer SUCCESS, FAIL")
    trigger = message("TriggerAutomationRuleRequest")
    trigger.rule_id = 40
    if engine.call("AutomationService", "TriggerAutomationRule", trigger).status != FAIL:
        fail("a removed rule was run")
    describe = message("DescribeGrpcServerRequest")
    describe.user_data = 8
    answer = engine.call("AutomationService", "DescribeGrpcServer", describe)
    if answer.status != 3 or answer.message != "a target address is required" or answer.user_data != 8:
        fail("DescribeGrpcServer without a target answered %s" % answer)
    print("BAD OK", flush=True)


def store(engine):
    request = message("AddAutomationRulesRequest")
    rule = request.rules.add()
    rule.rule_id = 77
    rule.rule_name = "Kept"
    rule.enabled = True
    rule.cooldown_ms = 1000
    rule.actions.add().CopyFrom(http_action("http://127.0.0.1:9/x?{{rule_name}}"))
    engine.call("AutomationService", "AddAutomationRules", request)
    print("STORE OK", flush=True)


def stored(engine):
    rules = {r.rule_id: r for r in engine.call("AutomationService", "GetAutomationRules").rules}
    kept = rules.get(77)
    if kept is None or kept.rule_name != "Kept" or kept.cooldown_ms != 1000 or \
            kept.actions[0].http_request.url != "http://127.0.0.1:9/x?{{rule_name}}":
        fail("the stored rules after a restart were %s" % list(rules.values()))
    full = engine.call("SystemService", "GetFullConfiguration")
    if 77 not in [r.rule_id for r in full.automation_rules] or \
            [p.profile_id for p in full.http_auth_profiles] != ["api"]:
        fail("the full configuration holds rules %s and profiles %s" %
             ([r.rule_id for r in full.automation_rules], [p.profile_id for p in full.http_auth_profiles]))
    print("STORED OK", flush=True)


def once(engine, folder):
    request = message("AddAutomationRulesRequest")
    rule = request.rules.add()
    rule.rule_id, rule.rule_name, rule.enabled, rule.execute_once = 55, "once", True, True
    engine.call("AutomationService", "AddAutomationRules", request)
    wait_for(lambda: (55, True) in [(r.get("rule_id"), r.get("enabled")) for r in
                                     stored_document(folder).get("automationRules", [])], 10, "the rule to be saved")
    trigger = message("TriggerAutomationRuleRequest")
    trigger.rule_id = 55
    if engine.call("AutomationService", "TriggerAutomationRule", trigger).status != SUCCESS:
        fail("the rule did not run")
    print("ONCE RAN", flush=True)


def spent(engine):
    rules = [(r.rule_id, r.enabled) for r in engine.call("AutomationService", "GetAutomationRules").rules
             if r.rule_id == 55]
    if rules != [(55, False)]:
        fail("after the kill the rules were %s, not rule 55 switched off" % rules)
    trigger = message("TriggerAutomationRuleRequest")
    trigger.rule_id = 55
    if engine.call("AutomationService", "TriggerAutomationRule", trigger).status != FAIL:
        fail("the rule that ran once ran again")
    print("SPENT OK", flush=True)


def stored_document(folder):
    try:
        with open(os.path.join(folder, "default.config.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def stored_tones(document):
    return [t.get("session_id") for key, section in document.items() if "tone" in key.lower() and
            isinstance(section, list) for t in section if isinstance(t, dict)]


def saved(engine, folder, listen_port):
    """A change no API call makes: a rule run by packets arriving starts a
    tone, and the tone is saved, well before the publisher's full interval."""
    request = message("AddAutomationRulesRequest")
    rule = request.rules.add()
    rule.rule_id = 91
    rule.rule_name = "Tone on feed"
    rule.enabled = True
    condition = rule.condition.add()
    condition.type = STREAM_ALIVE
    condition.stream_activity.remote_address.ip_address = "127.0.0.1"
    condition.stream_activity.remote_address.port = listen_port
    condition.stream_activity.direction = 1
    action = rule.actions.add()
    action.type = TONE_START
    action.tone.gain = -12
    action.tone.session_id = 4343
    engine.call("AutomationService", "AddAutomationRules", request)
    add_feed(engine, listen_port)
    # The changing calls are saved; from here on only reading calls are made.
    wait_for(lambda: 91 in [r.get("rule_id") for r in stored_document(folder).get("automationRules", [])], 10,
             "the rule to be saved")
    if 4343 in stored_tones(stored_document(folder)):
        fail("the tone was stored before the rule ran")
    events = []
    collect(events_stream(engine), events)
    time.sleep(1.0)  # no packets: the stream is marked dead
    sender = owned_processes.popen([GST, "-q", "audiotestsrc", "is-live=true", "samplesperbuffer=48", "volume=0.25", "!",
                                    "audio/x-raw,format=S24BE,rate=48000,channels=1,layout=interleaved", "!",
                                    "rtpL24pay", "pt=96", "min-ptime=1000000", "max-ptime=1000000", "!", "udpsink",
                                    "host=127.0.0.1", "port=%d" % listen_port, "sync=false", "async=false"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: any(e.rule_id == 91 for e in events), 30, "the stream-alive run")
        ran = time.monotonic()
        running = [t.session_id for t in engine.call("ToneChannelService", "GetToneChannels").streams]
        if 4343 not in running:
            fail("the rule ran but tone 4343 is not running: %s" % running)
        # Well inside the publisher's 30 s full interval: the change moved the
        # configuration's generation, and the next 2 s wake saved it.
        wait_for(lambda: 4343 in stored_tones(stored_document(folder)), 10, "the rule's tone to be saved")
        print("SAVED after %.1f s" % (time.monotonic() - ran), flush=True)
    finally:
        sender.terminate()
        sender.wait()
    print("SAVED OK", flush=True)


LINE = 5
LINE_TONE = 4545
PARTYLINE_JOIN, PARTYLINE_LEAVE = 10, 11


def line_members(engine):
    request = message("GetPartyLineMembersRequest")
    request.party_line_id = LINE
    answer = engine.call("PartyLineService", "GetPartyLineMembers", request)
    return ([(c.entity_type, c.session_id, c.channel_index) for c in answer.talkers],
            [(c.entity_type, c.session_id, c.channel_index) for c in answer.listeners])


def stored_line_members(folder):
    return [m for m in stored_document(folder).get("partyLineMembers", []) or []
            if isinstance(m, dict) and m.get("party_line_id") == LINE]


def subscribed_events(engine, marker):
    """The engine's automation events as they come, once the stream is
    subscribed: it is once it shows a run of the marker rule, triggered until
    it does; every run asked for is shown before what follows is judged. The
    events, a function giving the places of the marker's runs in them, and
    how many of its runs the stream shows.

    Runs triggered before the engine took the subscription are never shown,
    so the count shown is not the count asked. Each trigger's answer waits
    for its run, so once a run is shown every later one is: one more run,
    asked once the others have answered, is known by its time, and with it
    every earlier run the stream will show is in."""
    events = []
    collect(events_stream(engine), events)
    markers = lambda: [i for i, e in enumerate(events) if e.rule_id == marker]
    end = time.time() + 20
    while not markers() and time.time() < end:
        trigger_rule(engine, marker)
        time.sleep(0.1)
    time.sleep(0.005)  # the last run's time is a whole millisecond before the next call
    asked_at = int(time.time() * 1000)
    trigger_rule(engine, marker)
    wait_for(lambda: any(events[i].timestamp >= asked_at for i in markers()), 20,
             "the stream to show the marker's runs")
    return events, markers, len(markers())


def trigger_rule(engine, rule_id):
    request = message("TriggerAutomationRuleRequest")
    request.rule_id = rule_id
    if engine.call("AutomationService", "TriggerAutomationRule", request).status != SUCCESS:
        fail("rule %d was not run" % rule_id)


def line_joined(engine, folder):
    """A rule joins a tone to a line as talker only (its listen channel all
    zero): the line gets the talker and no listener, and it is saved."""
    tone = message("AddToneChannelsRequest")
    channel = tone.channels.add()
    channel.session_id = LINE_TONE
    channel.frequency = 1000
    channel.gain = -20
    channel.sample_rate = 48000
    line = message("AddPartyLinesRequest")
    made = line.partylines.add()
    made.party_line_id = LINE
    made.party_line_name = "Five"
    if list(engine.call("ToneChannelService", "AddToneChannels", tone).status) != [SUCCESS] or \
            list(engine.call("PartyLineService", "AddPartyLines", line).status) != [SUCCESS]:
        fail("the tone or the line was not added")
    request = message("AddAutomationRulesRequest")
    for rule_id, action_type in ((95, PARTYLINE_JOIN), (96, PARTYLINE_LEAVE)):
        rule = request.rules.add()
        rule.rule_id = rule_id
        rule.rule_name = "line %d" % rule_id
        rule.enabled = True
        action = rule.actions.add()
        action.type = action_type
        action.party_line.party_line_id = LINE
        action.party_line.talk_channel.entity_type = TONE_CHANNEL
        action.party_line.talk_channel.session_id = LINE_TONE
    engine.call("AutomationService", "AddAutomationRules", request)
    trigger_rule(engine, 95)
    wait_for(lambda: line_members(engine)[0] == [(TONE_CHANNEL, LINE_TONE, 0)], 10, "the tone to talk in the line")
    if line_members(engine)[1]:
        fail("the talk-only join made listeners %s" % line_members(engine)[1])
    wait_for(lambda: len(stored_line_members(folder)) == 1, 10, "the member to be saved")
    if "listen_channel" in stored_line_members(folder)[0]:
        fail("the member was saved as %s" % stored_line_members(folder))
    print("JOINED OK", flush=True)


def line_left(engine, folder):
    """After a restart the saved member is back; the rule's leave takes it off
    the line and off the saved configuration."""
    wait_for(lambda: line_members(engine)[0] == [(TONE_CHANNEL, LINE_TONE, 0)], 10, "the saved member to rejoin")
    trigger_rule(engine, 96)
    wait_for(lambda: line_members(engine) == ([], []), 10, "the tone to leave the line")
    wait_for(lambda: stored_line_members(folder) == [], 10, "the saved member to go")
    print("LEFT OK", flush=True)


def line_stays_left(engine):
    wait_for(lambda: LINE_TONE in [t.session_id for t in engine.call("ToneChannelService", "GetToneChannels").streams],
             10, "the tone to be restored")
    if line_members(engine) != ([], []):
        fail("the line has members %s after the restart" % (line_members(engine),))
    print("STAYS LEFT OK", flush=True)


def write_sine_wav(path, seconds=0.5, level=0.25, rate=48000):
    """A mono 24-bit WAV file of a 1 kHz sine at the level's peak."""
    frames = bytearray()
    for i in range(int(seconds * rate)):
        value = int(level * 8388607 * math.sin(2 * math.pi * 1000 * i / rate))
        frames += struct.pack("<i", value)[:3]
    header = b"RIFF" + struct.pack("<I", 36 + len(frames)) + b"WAVE" + b"fmt " + struct.pack(
        "<IHHIIHH", 16, 1, 1, rate, rate * 3, 3, 24) + b"data" + struct.pack("<I", len(frames))
    with open(path, "wb") as f:
        f.write(header + bytes(frames))


def paused_player(engine, folder, events):
    """A silence rule on a playing file's channel waits while it plays and
    runs once the player is paused: its channel then carries nothing."""
    library = os.path.join(folder, "audio-files")
    os.makedirs(library, exist_ok=True)
    write_sine_wav(os.path.join(library, "sine.wav"))
    request = message("AddAudioFilesRequest")
    player = request.files.add()
    player.session_id = 4343
    player.file_location = "sine.wav"
    player.channel_count = 1
    player.repeat = True
    player.auto_play = True
    if list(engine.call("AudioFileService", "AddAudioFiles", request).status) != [SUCCESS]:
        fail("the player was not added")
    request = message("AddAutomationRulesRequest")
    rule = request.rules.add()
    rule.rule_id = 84
    rule.rule_name = "player silent"
    rule.enabled = True
    condition = rule.condition.add()
    condition.type = AUDIO_LEVEL_BELOW
    condition.audio_level.channel.entity_type = AUDIO_FILE_CHANNEL
    condition.audio_level.channel.session_id = 4343
    condition.audio_level.threshold_db = -60
    engine.call("AutomationService", "AddAutomationRules", request)
    silent = lambda: [e for e in events if e.rule_id == 84]
    time.sleep(0.5)  # monitor steps that see the file playing
    if silent():
        fail("the silence rule ran while the file played: %s" % silent()[0])
    pause = message("PauseAudioFileRequest")
    pause.session_id.append(4343)
    engine.call("AudioFileService", "PauseAudioFile", pause)
    wait_for(lambda: silent(), 10, "the paused player's silence to run its rule")
    if "level_db=-72" not in silent()[0].condition_details:
        fail("the silence run was %s" % silent()[0])


def tones(engine, folder):
    def tone_rule(rule_id, action_type):
        request = message("AddAutomationRulesRequest")
        rule = request.rules.add()
        rule.rule_id = rule_id
        rule.rule_name = "tone %d" % rule_id
        rule.enabled = True
        action = rule.actions.add()
        action.type = action_type
        action.tone.gain = -12
        action.tone.session_id = 4242
        engine.call("AutomationService", "AddAutomationRules", request)

    def running():
        return [t.session_id for t in engine.call("ToneChannelService", "GetToneChannels").streams]

    def trigger(rule_id):
        request = message("TriggerAutomationRuleRequest")
        request.rule_id = rule_id
        if engine.call("AutomationService", "TriggerAutomationRule", request).status != SUCCESS:
            fail("rule %d was not run" % rule_id)

    def level_rule(threshold_db):
        rule = message("AutomationRule")
        rule.rule_id = 83
        rule.rule_name = "tone heard"
        rule.enabled = True
        condition = rule.condition.add()
        condition.type = AUDIO_LEVEL_ABOVE
        condition.audio_level.channel.entity_type = TONE_CHANNEL
        condition.audio_level.channel.session_id = 4242
        condition.audio_level.threshold_db = threshold_db
        return rule

    events = []
    collect(events_stream(engine), events)
    tone_rule(81, TONE_START)
    tone_rule(82, TONE_STOP)
    trigger(81)
    wait_for(lambda: 4242 in running(), 10, "the rule's tone to start")
    # The tone (-12 dB) is past a -40 dB level condition: one run, then none
    # while it stays there; the condition changed in place to -30 dB is a new
    # one, past which the tone is too.
    request = message("AddAutomationRulesRequest")
    request.rules.append(level_rule(-40))
    engine.call("AutomationService", "AddAutomationRules", request)
    heard = lambda: [e for e in events if e.rule_id == 83]
    wait_for(lambda: len(heard()) == 1, 10, "the tone's level to run its rule")
    request = message("UpdateAutomationRulesRequest")
    request.rules.append(level_rule(-30))
    if list(engine.call("AutomationService", "UpdateAutomationRules", request).status) != [SUCCESS]:
        fail("the level rule was not updated")
    wait_for(lambda: len(heard()) == 2, 10, "the changed level condition to run its rule")
    if "threshold_db=-30" not in heard()[1].condition_details:
        fail("the second run was %s" % heard()[1])
    trigger(82)
    wait_for(lambda: 4242 not in running(), 10, "the rule's tone to stop")
    paused_player(engine, folder, events)
    print("TONES OK", flush=True)


def grpc_rule(engine, events, target, rule_id, method, bindings, descriptor_set=b""):
    """Adds and triggers a rule of one gRPC action on the tone service at
    target: the trigger's answer and the run's event."""
    request = message("AddAutomationRulesRequest")
    rule = request.rules.add()
    rule.rule_id = rule_id
    rule.rule_name = "grpc%d" % rule_id
    rule.enabled = True
    action = rule.actions.add()
    action.type = GRPC_REQUEST
    action.grpc_request.connection.target = target
    action.grpc_request.connection.timeout_ms = 5000
    action.grpc_request.connection.metadata["x-rule"] = "{{rule_name}}"
    action.grpc_request.service = "audio_worker.ToneChannelService"
    action.grpc_request.method = method
    for path, value in bindings:
        binding = action.grpc_request.bindings.add()
        binding.field_path = path
        binding.value = value
    action.grpc_request.descriptor_set = descriptor_set
    engine.call("AutomationService", "AddAutomationRules", request)
    trigger = message("TriggerAutomationRuleRequest")
    trigger.rule_id = rule_id
    answer = engine.call("AutomationService", "TriggerAutomationRule", trigger)
    wait_for(lambda: any(e.rule_id == rule_id for e in events), 20, "the run of rule %d" % rule_id)
    return answer, [e for e in events if e.rule_id == rule_id][0]


def grpc_actions(engine, socket):
    target = api_port(socket)
    tones_service = "audio_worker.ToneChannelService"

    describe = message("DescribeGrpcServerRequest")
    describe.connection.target = target
    describe.service = tones_service
    described = engine.call("AutomationService", "DescribeGrpcServer", describe)
    if described.status != SUCCESS or tones_service not in described.services or \
            any(name.startswith("grpc.reflection.") for name in described.services):
        fail("DescribeGrpcServer answered %s %s with services %s" %
             (described.status, described.message, list(described.services)))
    methods = {m.name: m for m in described.methods}
    add = methods.get("AddToneChannels")
    if add is None or "channels[0].session_id" not in [f.path for f in add.request_fields] or \
            not described.descriptor_set:
        fail("the tone service was described as %s" % list(methods))

    events = []
    collect(events_stream(engine), events)

    def grpc_rule_run(rule_id, method, bindings, descriptor_set=b""):
        return grpc_rule(engine, events, target, rule_id, method, bindings, descriptor_set)[1]

    def tones():
        return {t.session_id: t for t in engine.call("ToneChannelService", "GetToneChannels").streams}

    # By reflection: the rule's name comes in through a binding.
    started = grpc_rule_run(91, "AddToneChannels", [("channels[0].session_id", "4343"),
                                                 ("channels[0].stream_name", "{{rule_name}}"),
                                                 ("channels[0].frequency", "1e3"),
                                                 ("channels[0].sample_rate", "48000"),
                                                 ("channels[0].gain", "-20")])
    expected = "gRPC %s/AddToneChannels: OK " % tones_service
    if not started.success or not started.action_results[0].startswith(expected):
        fail("the reflection call ran as %s" % started)
    tone = tones().get(4343)
    if tone is None or tone.stream_name != "grpc91" or tone.frequency != 1000:
        fail("the tone of the gRPC action is %s" % tone)
    # By the stored descriptor set.
    stopped = grpc_rule_run(92, "RemoveToneChannels", [("session_ids", "4343")], described.descriptor_set)
    if not stopped.success or 4343 in tones():
        fail("the stored-descriptor call ran as %s" % stopped)
    # A binding that does not fit its field: nothing is called.
    wrong = grpc_rule_run(93, "AddToneChannels", [("channels[0].session_id", "many")])
    if wrong.success or "'many' is not an unsigned 32-bit integer" not in wrong.action_results[0]:
        fail("a bad binding ran as %s" % wrong)
    # A reply longer than the result shows, of two-byte characters: one of the
    # two layouts puts byte 512 inside a character, and the result (read back
    # by TriggerAutomationRule) still is text every client reads.
    listed = "gRPC %s/GetToneChannels: OK " % tones_service
    for shift, first_id in (("", 4400), ("x", 4500)):
        add = message("AddToneChannelsRequest")
        for k in range(3):
            channel = add.channels.add()
            channel.session_id = first_id + k
            channel.stream_name = shift + "\u00e9" * 120
            channel.frequency = 1000
            channel.sample_rate = 48000
            channel.gain = -20
        engine.call("ToneChannelService", "AddToneChannels", add)
        ran = grpc_rule_run(first_id, "GetToneChannels", [], described.descriptor_set)
        shown = ran.action_results[0][len(listed):] if ran.action_results else ""
        if not ran.success or not ran.action_results[0].startswith(listed) or not shown.endswith("...") or \
                len(shown[:-3].encode()) > 512 or len(shown[:-3].encode()) < 511:
            fail("the long reply ran as %s" % ran)
        remove = message("RemoveToneChannelsRequest")
        remove.session_ids.extend(range(first_id, first_id + 3))
        engine.call("ToneChannelService", "RemoveToneChannels", remove)
        if any(first_id <= session < first_id + 3 for session in tones()):
            fail("the tones of the long reply stayed")
    print("GRPC OK", flush=True)


def refused_grpc_action(engine, socket, port):
    """The run's answer, its event and the system event it notes stay
    readable when the server's status details are not UTF-8."""
    tones_service = "audio_worker.ToneChannelService"
    describe = message("DescribeGrpcServerRequest")
    describe.connection.target = api_port(socket)
    describe.service = tones_service
    described = engine.call("AutomationService", "DescribeGrpcServer", describe)
    events = []
    collect(events_stream(engine), events)
    answer, event = grpc_rule(engine, events, "127.0.0.1:%d" % port, 95, "GetToneChannels", [],
                              described.descriptor_set)
    expected = "gRPC %s/GetToneChannels: status 2 caf\ufffd then \ufffd\ufffd" % tones_service
    if answer.status != FAIL or answer.message != expected:
        fail("the refused call ran as %s %r" % (answer.status, answer.message))
    if event.success or list(event.action_results) != [expected]:
        fail("the refused run's event is %s" % event)
    wait_for(lambda: any(expected in e.detail for e in
                         engine.call("SystemEventService", "GetRecentEvents", {}).events),
             20, "the system event of the refused run")
    # Its description fails with the same details, readable.
    asked = message("DescribeGrpcServerRequest")
    asked.connection.target = "127.0.0.1:%d" % port
    asked.connection.timeout_ms = 5000
    refused = engine.call("AutomationService", "DescribeGrpcServer", asked)
    if refused.status != FAIL or "caf\ufffd then \ufffd\ufffd" not in refused.message:
        fail("the refused description answered %s %r" % (refused.status, refused.message))
    print("REFUSED OK", flush=True)


def hostile_descriptors(engine, port):
    """Descriptors whose files import one another, or whose message types lead
    to one another through their fields, a long way down: up to the bounds
    they are described and called, past them refused in words, and the
    engine stays up (a chain of thousands once overflowed its stack). A
    description larger than a client reads is refused in words too."""
    from google.protobuf import descriptor_pb2

    def import_chain(package, length):
        files = []
        for i in range(length):
            f = descriptor_pb2.FileDescriptorProto(name="%s/f%d.proto" % (package, i), package=package,
                                                   syntax="proto3")
            if i + 1 < length:
                f.dependency.append("%s/f%d.proto" % (package, i + 1))
            if i == 0:
                f.message_type.add(name="M").field.add(name="x", number=1, type=5, label=1)
                f.service.add(name="S").method.add(name="Do", input_type="." + package + ".M",
                                                   output_type="." + package + ".M")
            files.append(f)
        return files

    def wide_file():
        # 1500 fields of 1000-character names: 1.5 MB of descriptors, listed
        # again as 1500 paths and names in the description.
        f = descriptor_pb2.FileDescriptorProto(name="wide.proto", package="wide", syntax="proto3")
        m = f.message_type.add(name="M")
        for i in range(1500):
            m.field.add(name="f%d_%s" % (i, "x" * 1000), number=i + 1, type=5, label=1)
        f.service.add(name="S").method.add(name="Do", input_type=".wide.M", output_type=".wide.M")
        return f

    def field_chain(package, length):
        f = descriptor_pb2.FileDescriptorProto(name=package + ".proto", package=package, syntax="proto3")
        for i in range(length):
            m = f.message_type.add(name="M%d" % i)
            if i + 1 < length:
                m.field.add(name="n", number=1, type=11, label=1, type_name=".%s.M%d" % (package, i + 1))
            else:
                m.field.add(name="x", number=1, type=5, label=1)
        f.service.add(name="S").method.add(name="Do", input_type="." + package + ".M0",
                                           output_type="." + package + ".M0")
        return descriptor_pb2.FileDescriptorSet(file=[f]).SerializeToString()

    pool, factory = orvex_grpc.shared_schema()
    wire = lambda name: factory.GetPrototype(pool.FindMessageTypeByName("orvex.reflection_wire." + name))

    def reflection(requests, context):
        for raw in requests:
            asked = wire("ServerReflectionRequest").FromString(raw)
            answer = wire("ServerReflectionResponse")()
            package = asked.file_containing_symbol.rsplit(".", 1)[0]
            if asked.list_services:
                answer.list_services_response.service.add(name="imports.S")
            elif package.startswith("imports"):
                for f in import_chain(package, int(package[len("imports"):])):
                    answer.file_descriptor_response.file_descriptor_proto.append(f.SerializeToString())
            elif package == "wide":
                answer.file_descriptor_response.file_descriptor_proto.append(wide_file().SerializeToString())
            else:
                answer.error_response.error_code = 5
            yield answer.SerializeToString()

    class Handler(grpc.GenericRpcHandler):
        def service(self, details):
            if details.method.endswith("/ServerReflectionInfo"):
                return grpc.stream_stream_rpc_method_handler(reflection)
            if details.method.endswith(".S/Do"):
                return grpc.unary_unary_rpc_method_handler(lambda request, context: b"")
            return None

    server = grpc.server(futures.ThreadPoolExecutor(max_workers=2),
                         options=[("grpc.max_send_message_length", 8 << 20)])
    server.add_generic_rpc_handlers([Handler()])
    server.add_insecure_port("127.0.0.1:%d" % port)
    server.start()
    try:
        for length, refused in ((100, False), (101, True), (20000, True)):
            asked = message("DescribeGrpcServerRequest")
            asked.connection.target = "127.0.0.1:%d" % port
            asked.connection.timeout_ms = 20000
            asked.service = "imports%d.S" % length
            described = engine.call("AutomationService", "DescribeGrpcServer", asked)
            refusal = "the descriptor set's files import one another more than 100 files deep"
            if (described.status, described.message) != ((FAIL, refusal) if refused else (SUCCESS, "")):
                fail("a chain of %d imports was described as %s %r" % (length, described.status, described.message))
        asked = message("DescribeGrpcServerRequest")
        asked.user_data = 77
        asked.connection.target = "127.0.0.1:%d" % port
        asked.connection.timeout_ms = 20000
        asked.service = "wide.S"
        described = engine.call("AutomationService", "DescribeGrpcServer", asked)
        if described.status != FAIL or described.user_data != 77 or described.methods or \
                not described.message.startswith("the description would take ") or \
                not described.message.endswith(" bytes, more than the 4194304 a client reads in one answer; the "
                                               "service's calls still work by reflection"):
            fail("a description past 4 MiB was answered %s %r" % (described.status, described.message[:200]))
        for rule_id, length, refused in ((81, 1000, False), (82, 1001, True), (83, 30000, True)):
            request = message("AddAutomationRulesRequest")
            rule = request.rules.add()
            rule.rule_id = rule_id
            rule.rule_name = "chain%d" % rule_id
            rule.enabled = True
            action = rule.actions.add()
            action.type = GRPC_REQUEST
            action.grpc_request.connection.target = "127.0.0.1:%d" % port
            action.grpc_request.connection.timeout_ms = 5000
            action.grpc_request.service = "fields.S"
            action.grpc_request.method = "Do"
            action.grpc_request.descriptor_set = field_chain("fields", length)
            engine.call("AutomationService", "AddAutomationRules", request)
            trigger = message("TriggerAutomationRuleRequest")
            trigger.rule_id = rule_id
            answer = engine.call("AutomationService", "TriggerAutomationRule", trigger)
            expected = ("gRPC fields.S/Do: the fields of fields.M0 lead through more than 1000 message types in a "
                        "chain") if refused else "gRPC fields.S/Do: OK {}"
            if answer.status != (FAIL if refused else SUCCESS) or answer.message != expected:
                fail("a chain of %d message types ran as %s %r" % (length, answer.status, answer.message))
    finally:
        server.stop(0)
    print("HOSTILE OK", flush=True)


def held_login(engine, socket, http_port):
    """While a rule's login waits for its server's answer, a configuration
    change and a description with another profile's token answer at once;
    the token that login brings belonged to the profiles the change replaced,
    so the next run logs in again."""
    arrived, release = threading.Event(), threading.Event()
    logins = {"/held-login": 0, "/quick-login": 0}
    api_tokens = []
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            with lock:
                if self.path in logins:
                    logins[self.path] += 1
                else:
                    api_tokens.append(self.headers.get("Authorization"))
            if self.path == "/held-login":
                arrived.set()
                release.wait(120)
            self.send_response(200)
            self.send_header("X-Token", self.path.strip("/"))
            self.send_header("Content-Length", "0")
            self.end_headers()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", http_port), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = "http://127.0.0.1:%d" % http_port

    configuration = message("FullConfigurationRequest")
    for profile_id, path in (("held", "/held-login"), ("quick", "/quick-login")):
        profile = configuration.http_auth_profiles.add()
        profile.profile_id = profile_id
        profile.login_url = base + path
        profile.login_method = 0
        profile.login_timeout_ms = 120000
        profile.token_response_header = "X-Token"
    rule = configuration.automation_rules.add()
    rule.rule_id, rule.rule_name, rule.enabled = 61, "held", True
    rule.actions.append(http_action(base + "/api", profile="held", method=0))
    applied = engine.call("SystemService", "FullConfiguration", configuration)
    if applied.status != SUCCESS:
        fail("the configuration was answered %s" % applied)

    events = []
    collect(events_stream(engine), events)
    trigger = message("TriggerAutomationRuleRequest")
    trigger.rule_id = 61
    threading.Thread(target=lambda: engine.call("AutomationService", "TriggerAutomationRule", trigger, timeout=150),
                     daemon=True).start()
    if not arrived.wait(30):
        fail("the rule's login never reached its server")

    describe = message("DescribeGrpcServerRequest")
    describe.connection.target = api_port(socket)
    describe.connection.auth_profile_id = "quick"
    calls = [("FullConfiguration", "SystemService", configuration),
             ("DescribeGrpcServer with the other profile", "AutomationService", describe)]
    for name, service, request in calls:
        try:
            answer = engine.call(service, name.split()[0], request, timeout=30)
        except grpc.RpcError as error:
            fail("%s waited for the held login: %s" % (name, error.code()))
        if answer.status != SUCCESS:
            fail("%s was answered %s" % (name, answer))
    if logins["/quick-login"] != 1:
        fail("the other profile logged in %d times" % logins["/quick-login"])

    release.set()
    wait_for(lambda: any(e.rule_id == 61 for e in events), 60, "the held run")
    first = [e for e in events if e.rule_id == 61][0]
    again = engine.call("AutomationService", "TriggerAutomationRule", trigger, timeout=60)
    expected = "HTTP %s/api: 200" % base
    if list(first.action_results) != [expected] or again.message != expected:
        fail("the runs gave %s and %s" % (list(first.action_results), again))
    if logins["/held-login"] != 2 or api_tokens != ["held-login", "held-login"]:
        fail("%d logins for the held profile, the service saw %s" % (logins["/held-login"], api_tokens))
    print("HELD LOGIN OK", flush=True)


def content_types(engine, http_port):
    """A request with a body says what it holds once: as its own headers name
    it (in any letter case), else as JSON. One row per request."""
    seen = {}

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            self.rfile.read(length)
            seen[self.path] = self.headers.get_all("Content-Type") or []
            self.send_response(200)
            self.send_header("X-Token", "t")
            self.send_header("Content-Length", "0")
            self.end_headers()

        do_PUT = do_PATCH = do_POST

    server = http.server.ThreadingHTTPServer(("127.0.0.1", http_port), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = "http://127.0.0.1:%d" % http_port

    configuration = message("FullConfigurationRequest")
    profile = configuration.http_auth_profiles.add()
    profile.profile_id = "form"
    profile.login_url = base + "/login"
    profile.login_method = 1
    profile.login_headers["content-type"] = "application/x-www-form-urlencoded"
    profile.login_body = "user=auto"
    profile.token_response_header = "X-Token"
    rows = [  # path, method, headers, profile, what the service is told
        ("/json", 1, {}, "", ["application/json"]),
        ("/text", 1, {"content-type": "text/plain"}, "", ["text/plain"]),
        ("/put", 2, {"CONTENT-TYPE": "application/xml"}, "", ["application/xml"]),
        ("/patch", 4, {"Content-Type": "text/csv"}, "form", ["text/csv"]),
    ]
    for number, (path, method, headers, profile_id, _) in enumerate(rows):
        rule = configuration.automation_rules.add()
        rule.rule_id, rule.rule_name, rule.enabled = 71 + number, path, True
        rule.actions.append(http_action(base + path, headers, "body", profile=profile_id, method=method))
    applied = engine.call("SystemService", "FullConfiguration", configuration)
    if applied.status != SUCCESS:
        fail("the configuration was answered %s" % applied)
    trigger = message("TriggerAutomationRuleRequest")
    for number, (path, _, _, _, expected) in enumerate(rows):
        trigger.rule_id = 71 + number
        answer = engine.call("AutomationService", "TriggerAutomationRule", trigger, timeout=60)
        if answer.status != SUCCESS or seen.get(path) != expected:
            fail("%s: %s, the service was told %s" % (path, answer, seen.get(path)))
    if seen.get("/login") != ["application/x-www-form-urlencoded"]:
        fail("the login was told %s" % seen.get("/login"))
    print("CONTENT TYPES OK", flush=True)


def revoked_token(engine, socket, http_port, grpc_port):
    """A server that checks the token on every method, reflection included,
    refuses a token it forgot on the reflection stream, before the call: the
    run logs in once more and goes on; a server that refuses every token
    costs one more login per run, not more."""
    tokens = {"issued": 0, "accepted": 0}
    exchanges = []

    class Login(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            tokens["issued"] += 1
            self.send_response(200)
            self.send_header("X-Token", "token%d" % tokens["issued"])
            self.send_header("Content-Length", "0")
            self.end_headers()

    login = http.server.ThreadingHTTPServer(("127.0.0.1", http_port), Login)
    login.daemon_threads = True
    threading.Thread(target=login.serve_forever, daemon=True).start()

    # The health service's files, as the engine's own reflection gives them.
    describe = message("DescribeGrpcServerRequest")
    describe.connection.target = api_port(socket)
    describe.service = "grpc.health.v1.Health"
    described = engine.call("AutomationService", "DescribeGrpcServer", describe)
    files = message("google.protobuf.FileDescriptorSet")
    files.ParseFromString(described.descriptor_set)

    class Checked(grpc.GenericRpcHandler):
        def service(self, details):
            def check(context):
                token = dict(context.invocation_metadata()).get("authorization")
                exchanges.append((details.method.rsplit("/", 1)[1], token))
                if tokens["accepted"] is None or token != "Bearer token%d" % tokens["accepted"]:
                    context.abort(grpc.StatusCode.UNAUTHENTICATED, "unknown token")

            if details.method.endswith("/ServerReflectionInfo"):
                def reflection(requests, context):
                    check(context)
                    for _ in requests:
                        response = message("orvex.reflection_wire.ServerReflectionResponse")
                        response.file_descriptor_response.file_descriptor_proto.extend(
                            f.SerializeToString() for f in files.file)
                        yield response.SerializeToString()
                return grpc.stream_stream_rpc_method_handler(reflection)

            def unary(request, context):
                check(context)
                return b""
            return grpc.unary_unary_rpc_method_handler(unary)

    server = grpc.server(futures.ThreadPoolExecutor(4))
    server.add_generic_rpc_handlers((Checked(),))
    server.add_insecure_port("127.0.0.1:%d" % grpc_port)
    server.start()

    configuration = message("FullConfigurationRequest")
    profile = configuration.http_auth_profiles.add()
    profile.profile_id, profile.login_url, profile.login_method = "checked", "http://127.0.0.1:%d/login" % http_port, 0
    profile.token_response_header, profile.authorization_value_mode = "X-Token", 1
    rule = configuration.automation_rules.add()
    rule.rule_id, rule.rule_name, rule.enabled = 81, "checked", True
    action = rule.actions.add()
    action.type = GRPC_REQUEST
    action.grpc_request.connection.target = "127.0.0.1:%d" % grpc_port
    action.grpc_request.connection.timeout_ms = 5000
    action.grpc_request.connection.auth_profile_id = "checked"
    action.grpc_request.service, action.grpc_request.method = "grpc.health.v1.Health", "Check"
    if engine.call("SystemService", "FullConfiguration", configuration).status != SUCCESS:
        fail("the configuration was refused")
    trigger = message("TriggerAutomationRuleRequest")
    trigger.rule_id = 81
    label = "gRPC grpc.health.v1.Health/Check: "
    # The token the server takes (it forgets the first the engine gets, and
    # at the end takes none), the run's answer, the exchanges the server saw
    # and the logins the run made.
    rows = [
        (2, label + "OK {}",
         [("ServerReflectionInfo", "Bearer token1"), ("ServerReflectionInfo", "Bearer token2"),
          ("Check", "Bearer token2")], 2),
        (2, label + "OK {}", [("ServerReflectionInfo", "Bearer token2"), ("Check", "Bearer token2")], 0),
        (None, label + "gRPC status 16: unknown token",
         [("ServerReflectionInfo", "Bearer token2"), ("ServerReflectionInfo", "Bearer token3")], 1),
    ]
    for accepted, expected, seen, logins in rows:
        tokens["accepted"] = accepted
        before, issued = len(exchanges), tokens["issued"]
        answer = engine.call("AutomationService", "TriggerAutomationRule", trigger, timeout=60)
        if answer.message != expected or exchanges[before:] != seen or tokens["issued"] - issued != logins:
            fail("taking token %s: %r, the server saw %s after %d logins" %
                 (accepted, answer.message, exchanges[before:], tokens["issued"] - issued))
    server.stop(0)
    print("REVOKED OK", flush=True)


def apply_configurations(engine, folder):
    def configuration(rule_ids, profile_ids):
        request = message("FullConfigurationRequest")
        for rule_id in rule_ids:
            rule = request.automation_rules.add()
            rule.rule_id = rule_id
            rule.rule_name = "applied %d" % rule_id
            rule.enabled = True
        for profile_id in profile_ids:
            profile = request.http_auth_profiles.add()
            profile.profile_id = profile_id
            profile.login_url = "http://127.0.0.1:9/login"
        return request

    def running():
        rules = sorted(r.rule_id for r in engine.call("AutomationService", "GetAutomationRules").rules)
        full = engine.call("SystemService", "GetFullConfiguration")
        return rules, [p.profile_id for p in full.http_auth_profiles]

    def stored_profiles():
        return [(p.get("profile_id", ""), p.get("display_name"))
                for p in stored_document(folder).get("httpAuthProfiles", []) if isinstance(p, dict)]

    # The stored profile without an id (the fixture's) is neither listed nor
    # lost; one the API brings without an id refuses the call, which changes
    # nothing.
    before = running()
    if before[1] != ["api"]:
        fail("the stored profiles were listed as %s" % before[1])
    refused = engine.call("SystemService", "FullConfiguration", configuration([5, 6], ["one", "", "two"]))
    if refused.status != INVALID or running() != before:
        fail("FullConfiguration of a profile without an id: status %s, running %s" % (refused.status, running()))
    full = engine.call("SystemService", "FullConfiguration", configuration([5, 6], ["one", "two"]))
    if full.status != SUCCESS or running() != ([5, 6], ["one", "two"]):
        fail("after FullConfiguration: status %s, running %s" % (full.status, running()))
    wait_for(lambda: stored_profiles() == [("one", ""), ("two", ""), ("", "to be named")], 10,
             "the profiles to be stored beside the one without an id")
    delta = message("ApplyConfigurationChangesRequest")
    delta.configuration.CopyFrom(configuration([7], ["", "three"]))
    refused = engine.call("SystemService", "ApplyConfigurationChanges", delta)
    if refused.status != INVALID or running() != ([5, 6], ["one", "two"]) or \
            not any("http_auth_profiles[0]" in p and "profile_id is empty" in p for p in refused.problems):
        fail("ApplyConfigurationChanges of a profile without an id: status %s %s, running %s" %
             (refused.status, list(refused.problems), running()))
    delta.configuration.CopyFrom(configuration([7], ["three"]))
    applied = engine.call("SystemService", "ApplyConfigurationChanges", delta)
    if applied.status != SUCCESS or running() != ([7], ["three"]):
        fail("after ApplyConfigurationChanges: status %s %s, running %s" %
             (applied.status, list(applied.problems), running()))
    wait_for(lambda: stored_profiles() == [("three", ""), ("", "to be named")], 10,
             "the applied profiles to be stored beside the one without an id")

    # A change set that gives a rule back under its id keeps its runs: the
    # count, and the cooldown of the run just made.
    added = message("AddAutomationRulesRequest")
    cooling = added.rules.add()
    cooling.rule_id, cooling.rule_name, cooling.enabled, cooling.cooldown_ms = 8, "cooling", True, 600000
    engine.call("AutomationService", "AddAutomationRules", added)
    trigger = message("TriggerAutomationRuleRequest")
    trigger.rule_id = 8
    first = engine.call("AutomationService", "TriggerAutomationRule", trigger)
    if first.status != SUCCESS:
        fail("the first run of rule 8: %s" % first)
    again = message("ApplyConfigurationChangesRequest")
    orvex_grpc.copy_by_name(engine.call("SystemService", "GetFullConfiguration"), again.configuration)
    applied = engine.call("SystemService", "ApplyConfigurationChanges", again)
    asked = message("GetAutomationRuleRequest")
    asked.rule_id = 8
    kept = engine.call("AutomationService", "GetAutomationRule", asked).rule
    second = engine.call("AutomationService", "TriggerAutomationRule", trigger)
    if (applied.status != SUCCESS or kept.trigger_count != 1 or kept.last_triggered_timestamp == 0 or
            second.status != FAIL or "cooling down" not in second.message):
        fail("after applying the configuration read back: status %s, rule 8 %s, second run %s" %
             (applied.status, kept, second))
    print("APPLY OK", flush=True)


RECORDING_STOPPED = 14


def torn_down_recordings(engine):
    """Three recordings: 21 recording, 22 never started, 23 started and
    stopped again. Reinitialising the engine tears them all down, which stops
    21 only: the rule on "recording stopped" runs once, for 21, before the
    run of a marker rule asked for afterwards (the worker runs them in order)."""
    request = message("AddAudioRecordingRequest")
    for recording_id in (21, 22, 23):
        recording = request.recording.add()
        recording.recording_id = recording_id
        recording.file_path = "teardown%d.wav" % recording_id
        recording.number_of_channels = 1
        recording.format = 1  # WAV
    if list(engine.call("AudioRecordingService", "AddAudioRecording", request).status) != [SUCCESS] * 3:
        fail("the recordings were not added")
    for recording_id in (21, 23):
        start = message("StartAudioRecordingRequest")
        start.recording_id.append(recording_id)
        if list(engine.call("AudioRecordingService", "StartAudioRecording", start).status) != [SUCCESS]:
            fail("recording %d did not start" % recording_id)
    stop = message("StopAudioRecordingRequest")
    stop.recording_id.append(23)
    if list(engine.call("AudioRecordingService", "StopAudioRecording", stop).status) != [SUCCESS]:
        fail("recording 23 did not stop")

    request = message("AddAutomationRulesRequest")
    stopped = request.rules.add()
    stopped.rule_id = 24
    stopped.rule_name = "recording stopped"
    stopped.enabled = True
    condition = stopped.condition.add()
    condition.type = RECORDING_STOPPED
    condition.recording.recording_id = 0  # every recording
    condition.recording.SetInParent()
    marker = request.rules.add()
    marker.rule_id = 25
    marker.rule_name = "marker"
    marker.enabled = True
    if list(engine.call("AutomationService", "AddAutomationRules", request).status) != [SUCCESS, SUCCESS]:
        fail("the rules were not added")

    events, markers, asked = subscribed_events(engine, 25)
    seen = len(events)

    if engine.call("SystemService", "ReinitializeSystem").status != SUCCESS:
        fail("the engine was not reinitialised")
    trigger_rule(engine, 25)
    wait_for(lambda: len(markers()) == asked + 1, 20, "the marker's run after the reinitialise")
    between = [e for e in events[seen:markers()[-1]] if e.rule_id == 24]
    told = [e.condition_details.split(", ")[0] for e in between]
    if told != ["recording_id=21"]:
        fail("the teardown ran the rule for %s, not for recording 21 alone" % told)
    print("TEARDOWN OK", flush=True)


PARTYLINE_JOINED, PARTYLINE_LEFT = 7, 8


def members_of_gone_lines(engine):
    """Two tones talk in line 31, a third in line 32.
    Removing line 31, then reinitialising the engine (which tears line 32
    down), runs the rule on "left" once for each membership that ended, each
    before the run of a marker rule asked for afterwards."""
    tones = message("AddToneChannelsRequest")
    for session_id in (4601, 4602, 4603):
        tone = tones.channels.add()
        tone.session_id = session_id
        tone.frequency = 1000
        tone.gain = -20
        tone.sample_rate = 48000
    lines = message("AddPartyLinesRequest")
    for line_id in (31, 32):
        line = lines.partylines.add()
        line.party_line_id = line_id
        line.party_line_name = "line %d" % line_id
    if list(engine.call("ToneChannelService", "AddToneChannels", tones).status) != [SUCCESS] * 3 or \
            list(engine.call("PartyLineService", "AddPartyLines", lines).status) != [SUCCESS] * 2:
        fail("the tones or the lines were not added")
    for line_id, session_id in ((31, 4601), (31, 4603), (32, 4602)):
        join = message("JoinPartyLineRequest")
        join.party_line_id = line_id
        join.talk_channel.entity_type = TONE_CHANNEL
        join.talk_channel.session_id = session_id
        if engine.call("PartyLineService", "JoinPartyLine", join).status != SUCCESS:
            fail("tone %d did not join line %d" % (session_id, line_id))

    request = message("AddAutomationRulesRequest")
    for rule_id, line_id in ((33, 31), (34, 32)):
        left = request.rules.add()
        left.rule_id = rule_id
        left.rule_name = "left %d" % line_id
        left.enabled = True
        condition = left.condition.add()
        condition.type = PARTYLINE_LEFT
        condition.party_line.party_line_id = line_id  # any channel
        condition.party_line.SetInParent()
    marker = request.rules.add()
    marker.rule_id = 35
    marker.rule_name = "marker"
    marker.enabled = True
    if list(engine.call("AutomationService", "AddAutomationRules", request).status) != [SUCCESS] * 3:
        fail("the rules were not added")

    events, markers, asked = subscribed_events(engine, 35)

    removal = message("RemovePartyLinesRequest")
    removal.party_line_id.append(31)
    steps = (("removing line 31", lambda: engine.call("PartyLineService", "RemovePartyLines", removal).status[0]),
             ("reinitialising", lambda: engine.call("SystemService", "ReinitializeSystem").status))
    expected = ([("left 31", "channel_session_id=4601"), ("left 31", "channel_session_id=4603")],
                [("left 32", "channel_session_id=4602")])
    for (step, call), wanted in zip(steps, expected):
        seen = len(events)
        if call() != SUCCESS:
            fail(step + " failed")
        trigger_rule(engine, 35)
        asked += 1
        wait_for(lambda: len(markers()) == asked, 20, "the marker's run after " + step)
        told = [(e.rule_name, [d for d in e.condition_details.split(", ") if d.startswith("channel_session_id=")][0])
                for e in events[seen:markers()[-1]] if e.rule_id in (33, 34)]
        if told != wanted:
            fail("%s ran the rules on leaving as %s, not %s" % (step, told, wanted))
    print("LINE GONE OK", flush=True)


LOOP_RULES = (3001, 3002)


def rules_loop(engine):
    """Two rules that start each other: one leaves line 41 when a member
    joins it, the other joins it when a member leaves. Run once by hand,
    they set each other off until the chain is 16 runs past the first."""
    tones = message("AddToneChannelsRequest")
    tone = tones.channels.add()
    tone.session_id = 4701
    tone.frequency = 1000
    tone.gain = -20
    tone.sample_rate = 48000
    lines = message("AddPartyLinesRequest")
    line = lines.partylines.add()
    line.party_line_id = 41
    line.party_line_name = "loop"
    if list(engine.call("ToneChannelService", "AddToneChannels", tones).status) != [SUCCESS] or \
            list(engine.call("PartyLineService", "AddPartyLines", lines).status) != [SUCCESS]:
        fail("the tone or the line was not added")
    request = message("AddAutomationRulesRequest")
    for rule_id, condition_type, action_type in ((LOOP_RULES[0], PARTYLINE_JOINED, PARTYLINE_LEAVE),
                                                 (LOOP_RULES[1], PARTYLINE_LEFT, PARTYLINE_JOIN)):
        rule = request.rules.add()
        rule.rule_id = rule_id
        rule.rule_name = "loop %d" % rule_id
        rule.enabled = True
        condition = rule.condition.add()
        condition.type = condition_type
        condition.party_line.party_line_id = 41  # any channel
        action = rule.actions.add()
        action.type = action_type
        action.party_line.party_line_id = 41
        action.party_line.talk_channel.entity_type = TONE_CHANNEL
        action.party_line.talk_channel.session_id = 4701
    if list(engine.call("AutomationService", "AddAutomationRules", request).status) != [SUCCESS] * 2:
        fail("the rules were not added")
    trigger_rule(engine, LOOP_RULES[1])
    print("LOOP STARTED", flush=True)


def rules_loop_counted(engine):
    """Once the chain was cut: the joining rule ran 9 times (its run by hand
    and 8 set off), the leaving rule 8, and neither runs again."""
    def counts():
        found = []
        for rule_id in LOOP_RULES:
            request = message("GetAutomationRuleRequest")
            request.rule_id = rule_id
            found.append(engine.call("AutomationService", "GetAutomationRule", request).rule.trigger_count)
        return found

    seen = counts()
    if seen != [8, 9]:
        fail("the looping rules ran %s times, not [8, 9]" % seen)
    # A run by hand of another rule ends after every run queued before it.
    request = message("AddAutomationRulesRequest")
    marker = request.rules.add()
    marker.rule_id = 3003
    marker.rule_name = "marker"
    marker.enabled = True
    engine.call("AutomationService", "AddAutomationRules", request)
    trigger_rule(engine, 3003)
    if counts() != seen:
        fail("the looping rules ran on: %s" % counts())
    print("LOOP CUT OK", flush=True)


def main():
    scenario, socket = sys.argv[1], sys.argv[2]
    engine = orvex_grpc.Engine(socket)
    if scenario == "alive":
        alive(engine, int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6], sys.argv[7])
    elif scenario == "outbound":
        outbound(engine, int(sys.argv[3]), int(sys.argv[4]))
    elif scenario == "directout":
        direct_out(engine, int(sys.argv[3]), int(sys.argv[4]))
    elif scenario == "stalled":
        stalled(engine)
    elif scenario == "bad":
        bad(engine)
    elif scenario == "store":
        store(engine)
    elif scenario == "stored":
        stored(engine)
    elif scenario == "once":
        once(engine, os.path.dirname(socket[len("unix:"):] if socket.startswith("unix:") else socket))
    elif scenario == "spent":
        spent(engine)
    elif scenario == "tones":
        tones(engine, os.path.dirname(socket[len("unix:"):] if socket.startswith("unix:") else socket))
    elif scenario == "saved":
        saved(engine, os.path.dirname(socket[len("unix:"):] if socket.startswith("unix:") else socket),
              int(sys.argv[3]))
    elif scenario in ("joined", "left"):
        folder = os.path.dirname(socket[len("unix:"):] if socket.startswith("unix:") else socket)
        (line_joined if scenario == "joined" else line_left)(engine, folder)
    elif scenario == "staysleft":
        line_stays_left(engine)
    elif scenario == "apply":
        apply_configurations(engine, os.path.dirname(socket[len("unix:"):] if socket.startswith("unix:") else socket))
    elif scenario == "grpc":
        grpc_actions(engine, socket)
    elif scenario == "refused":
        refused_grpc_action(engine, socket, int(sys.argv[3]))
    elif scenario == "teardown":
        torn_down_recordings(engine)
    elif scenario == "linegone":
        members_of_gone_lines(engine)
    elif scenario == "loop":
        rules_loop(engine)
    elif scenario == "loopcounted":
        rules_loop_counted(engine)
    elif scenario == "heldlogin":
        held_login(engine, socket, int(sys.argv[3]))
    elif scenario == "contenttype":
        content_types(engine, int(sys.argv[3]))
    elif scenario == "hostile":
        hostile_descriptors(engine, int(sys.argv[3]))
    elif scenario == "revoked":
        revoked_token(engine, socket, int(sys.argv[3]), int(sys.argv[4]))
    else:
        fail("unknown scenario " + scenario)
    # The engine still serves.
    engine.call("AutomationService", "GetAutomationRules")


main()
