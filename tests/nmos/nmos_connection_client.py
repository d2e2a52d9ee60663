"""Drives the running engine's IS-05 Connection API as a controller would,
every request and answer judged by the AMWA IS-05 v1.1 schemas:
  nmos_connection_client.py api SOCKET PORT OUTPORT INPORT
      adds an L24 outbound stream to 127.0.0.1:OUTPORT and an inbound stream
      from 127.0.0.1:INPORT over gRPC; the routes, 404s, 405s, bulk requests
      and refused requests as tables (a transport file of 0 channels among
      them); GStreamer's sdpdemux plays the sender
      from its transport file; master_enable false stops its packets, true
      resumes them; transport files naming hosts where IS-05 takes
      addresses move the receiver as their addresses say
  nmos_connection_client.py schedule PORT SECONDS
      schedules the sender's master_enable false at an absolute TAI time
      SECONDS ahead; prints the due time
  nmos_connection_client.py pending PORT
      the scheduled activation is still pending after a restart (423), then
      waits for it to be applied
  nmos_connection_client.py parked PORT
      the sender an activation parked (master_enable false) is still parked
      after a restart: its active document says so
  nmos_connection_client.py multicast SOCKET PORT SDPFILE HOST OUTPORT
      adds an inbound stream and an outbound stream to HOST:OUTPORT, PATCHes
      the receiver with the SDP of a multicast sender at once, and routes
      what it receives into the outbound stream
  nmos_connection_client.py bulkload HOST PORT PID
      stages a 60 kB transport file on the receiver (one of 70 kB is
      refused), then POSTs a bulk request of 1,000 entries for it and prints
      how many bytes the engine (process PID) wrote meanwhile, as JSON
  nmos_connection_client.py bulktime SOCKET PORT ROUNDS
      adds the two test streams over gRPC, then POSTs a bulk request of
      every sender (the RTP sender's destination port changed, the IS-07
      senders' master_enable) ROUNDS times; prints each answer's time in ms
  nmos_connection_client.py patchflood SOCKET PORT SECONDS CLIENTS
      adds the two test streams over gRPC, then CLIENTS controllers (each on
      a keep-alive connection, none authenticated) switch the RTP sender's
      and the receiver's master_enable at once, as fast as they are
      answered, for SECONDS; prints how many PATCHes were answered 200, as
      JSON
  nmos_connection_client.py moveflood SOCKET PORT SECONDS CLIENTS IN_A IN_B OUT
      adds the inbound stream from 127.0.0.1:IN_A and the outbound stream to
      OUT over gRPC, then CLIENTS unauthenticated controllers PATCH the
      receiver with immediate activations that move it between IN_A and IN_B
      (each activation stops its stream and starts it on the other port), as
      fast as they are answered, for SECONDS; prints how many PATCHes were
      answered 200, as JSON
  nmos_connection_client.py enable PORT true|false
      switches the receiver's master_enable at once
  nmos_connection_client.py destination SOCKET HOST PORT HERE
      a controller on another host (address HERE): a 1 kHz tone into an
      outbound stream that sends to the engine's own loopback; the sender's
      destination staged to HERE (unicast), then to a multicast group, each
      heard here as the tone, with its sequence running on; the multicast
      TTL changed over gRPC before the move is the TTL the packets arrive
      with and the one the transport file names, and one changed after it,
      which the sender's socket does not take, is named by neither; a
      destination of another family refused; then a second outbound stream
      made without a destination, given one (HERE:16206) by an activation,
      heard there
  nmos_connection_client.py punctual SOCKET HOST PORT
      a controller on another host: adds the two test streams over gRPC, then
      schedules the sender's master_enable 200 ms ahead (relative) five times
      and prints how late each was applied, as the engine reports it and as
      seen here by polling (both against the one kernel clock), as JSON;
      then the receiver's IS-04 subscription while enabled and once parked
  nmos_connection_client.py redundant SOCKET PORT LOW HIGH
      adds inbound stream 11 from 127.0.0.1:HIGH with a redundant leg from
      127.0.0.1:LOW: the receiver's documents name HIGH, and an activation
      with a transport file naming HIGH keeps both legs
  nmos_connection_client.py restage SOCKET PORT IN OUT
      adds the two test streams over gRPC and stages every sender and
      receiver as it is (master_enable true)
  nmos_connection_client.py restaged PORT
      after a restart with another interface address and events port: each
      staged document's parameters take values their constraints allow, and
      so do the active documents once each is activated
  nmos_connection_client.py subscription SOCKET PORT UNICAST MULTICAST REGISTRYLOG
      adds the two test streams over gRPC, then activates the sender as a
      table: to an NMOS receiver at UNICAST, parked by master_enable false,
      enabled again, to a non-NMOS receiver (receiver_id null), to the
      MULTICAST group naming a receiver, and with rtp_enabled false; after
      each the IS-04 sender of the Node API and the last one the node posted
      to the registry (registry_stub.py's REGISTRYLOG) show the subscription
      IS-04 asks for, with a newer version
  nmos_connection_client.py duplexmove SOCKET PORT RX_A RX_B TX_A TX_B
      adds duplex stream 31 over gRPC, receiving on RX_A from 127.0.0.1 and
      sending to 127.0.0.1:TX_A, then moves its receiver to RX_B and its
      sender to 127.0.0.1:TX_B with immediate activations
  nmos_connection_client.py move SOCKET PORT IN_A IN_B OUT
      adds the two test streams (the inbound one from 127.0.0.1:IN_A) and
      routes the inbound stream's two channels into the outbound stream, then
      moves the receiver to IN_B with an immediate activation; the routes are
      still there once it is answered
  nmos_connection_client.py routed SOCKET
      the inbound stream's two channels are routed into the outbound stream
  nmos_connection_client.py securemove SOCKET PORT IN_A IN_B KEY
      adds inbound stream 12 from 127.0.0.1:IN_A, AES-256 with KEY and an
      independent clock, moves its receiver to IN_B with an immediate
      activation; the stream then listed on IN_B keeps its encryption and
      its clock reference
  nmos_connection_client.py unmovable SOCKET PORT OUT1 OUT2 OUT3
      adds an ML-KEM stream, a TCP stream and an SRT stream sending to
      127.0.0.1:OUT1, OUT2 and OUT3 over gRPC, then activates each sender
      onto a multicast group: each answered 500 with why, its active
      document and its listing still naming where it sends
  nmos_connection_client.py receives PORT IN
      the receiver's active document says IN
  nmos_connection_client.py reformat SOCKET PORT IN OUT
      adds the two test streams (the inbound one, L24 stereo, from
      127.0.0.1:IN), then activates the receiver with a transport file of an
      L16 sender of 4 channels on a free-running clock at that same address
      and port: the inbound stream is then L16 of 4 channels on IN, retimed
      (an independent clock), and so is the IS-08 input
  nmos_connection_client.py format SOCKET PORT IN
      inbound stream 11 is listed as L16 of 4 channels on IN, retimed, its
      receiver's active document names that transport file, and so is the
      IS-08 input
  nmos_connection_client.py duplexports SOCKET PORT RX TX
      duplex stream 31 as GetDuplexStreams lists it receives on RX and sends
      to TX, and its IS-05 receiver's active document says RX; every staged
      document is whole (one leg, judged by its schema)
  nmos_connection_client.py elsewhere SOCKET PORT OUT1 IN1 OUT2 IN2 OUT3 IN3
      adds the two test streams (to 127.0.0.1:OUT1, from 127.0.0.1:IN1), then
      moves them by a whole configuration over gRPC to OUT2 and IN2 (and a
      controller at once parks each resource and enables it again, by
      master_enable alone), back to OUT1 and IN1, and later removes them and
      adds them again at OUT3 and IN3: once the active documents name the new
      place, the staged ones name it too; the park and the enable leave the
      streams where they are
Prints "FAIL ..." lines and exits 1 on any failure."""

import json
import os
import socket as sockets
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nmos_http  # noqa: E402
import owned_processes  # noqa: E402
from free_ports import free_udp_port  # noqa: E402
from nmos_http import fail, failures  # noqa: E402

BASE = "/x-nmos/connection/v1.1"
TAI_OFFSET = 37


def request(port, path, method="GET", body=None):
    return nmos_http.local(port, path, method, body)


def schema(document, name, what):
    nmos_http.judge(document, "is05", name, what)


def get_json(port, path, status=200, schema_name=None):
    return nmos_http.get_json(port, path, "is05", status, schema_name)


def ids(port, kind):
    return [i.rstrip("/") for i in get_json(port, BASE + "/single/%s/" % kind)]


def rtp_senders(port):
    return [i for i in ids(port, "senders")
            if json.loads(request(port, BASE + "/single/senders/%s/transporttype" % i)[2]) == "urn:x-nmos:transport:rtp"]


def websocket_senders(port):
    return [i for i in ids(port, "senders") if i not in rtp_senders(port)]


def wait_for_resources(port, timeout=20):
    end = time.time() + timeout
    while time.time() < end:
        if rtp_senders(port) and ids(port, "receivers"):
            return True
        time.sleep(0.2)
    fail("the streams never became IS-05 resources")
    return False


def patch(port, kind, rid, body, status, stage_schema=True):
    """PATCHes a staged endpoint; the request and answer are judged by the schemas."""
    if stage_schema:
        schema(body, "%s-stage-schema.json" % kind[:-1], "PATCH body %s" % json.dumps(body))
    raw = body if isinstance(body, bytes) else json.dumps(body).encode()
    got, headers, text = request(port, "%s/single/%s/%s/staged" % (BASE, kind, rid), "PATCH", raw)
    if got != status:
        fail("PATCH %s %s answered %d, not %d: %s" % (kind, raw[:120], got, status, text))
    answer = json.loads(text) if text else None
    if got < 300:
        schema(answer, "%s-response-schema.json" % kind[:-1], "PATCH answer")
    else:
        schema(answer, "error.json", "PATCH error answer")
    return answer


def tai_now():
    return time.time() + TAI_OFFSET


def routes(port, sender, receiver):
    table = [
        ("/x-nmos/connection", ["v1.1/"], None),
        ("/x-nmos/connection/", ["v1.1/"], None),
        (BASE, ["bulk/", "single/"], "connectionapi-base.json"),
        (BASE + "/", ["bulk/", "single/"], "connectionapi-base.json"),
        (BASE + "/single", ["senders/", "receivers/"], "connectionapi-single.json"),
        (BASE + "/bulk/", ["senders/", "receivers/"], "connectionapi-bulk.json"),
        (BASE + "/single/senders/" + sender,
         ["constraints/", "staged/", "active/", "transportfile/", "transporttype/"], "connectionapi-sender.json"),
        (BASE + "/single/receivers/%s/" % receiver,
         ["constraints/", "staged/", "active/", "transporttype/"], "connectionapi-receiver.json"),
        (BASE + "/single/senders/%s/transporttype" % sender, "urn:x-nmos:transport:rtp",
         "transporttype-response-schema.json"),
        (BASE + "/single/receivers/%s/transporttype/" % receiver, "urn:x-nmos:transport:rtp",
         "transporttype-response-schema.json"),
    ]
    for path, expected, schema_name in table:
        got = get_json(port, path, 200, schema_name)
        if got != expected:
            fail("GET %s gave %s" % (path, got))
    for kind, rid in (("senders", sender), ("receivers", receiver)):
        one = kind[:-1]
        get_json(port, "%s/single/%s/%s/constraints" % (BASE, kind, rid), 200, "constraints-schema.json")
        get_json(port, "%s/single/%s/%s/staged/" % (BASE, kind, rid), 200, one + "-response-schema.json")
        get_json(port, "%s/single/%s/%s/active" % (BASE, kind, rid), 200, one + "-response-schema.json")
    errors = [
        (BASE + "/single/senders/nope/staged", 404, {"code": 404, "debug": "nope", "error": "Not found"}),
        (BASE + "/single/senders/%s/staged" % receiver, 404, {"code": 404, "debug": receiver, "error": "Not found"}),
        (BASE + "/single/receivers/%s" % sender, 404, {"code": 404, "debug": sender, "error": "Not found"}),
        (BASE + "/single/senders/%s/transportfile" % receiver, 404,
         {"code": 404, "debug": receiver, "error": "No transport file"}),
        (BASE + "/single/senders/nope/transportfile", 404, {"code": 404, "debug": "nope", "error": "No transport file"}),
        (BASE + "/bulk/senders", 405, {"code": 405, "debug": "", "error": "Method not allowed: POST an array of {id, params}"}),
        (BASE + "/bulk/receivers/", 405,
         {"code": 405, "debug": "", "error": "Method not allowed: POST an array of {id, params}"}),
        (BASE + "/single/senders/%s/staged/extra" % sender, 404, None),
        (BASE + "/single/senders/a/b", 404, None),
        ("/x-nmos/connection/v1.0/", 404, None),
    ]
    for path, status, body in errors:
        got = get_json(port, path, status)
        if body is not None and got != body:
            fail("GET %s error body %s" % (path, got))
    # The IS-07 event senders are websocket senders without a transport file.
    events = websocket_senders(port)
    if not events:
        fail("no websocket senders")
    for ws in events[:1]:
        if get_json(port, BASE + "/single/senders/%s/transporttype" % ws) != "urn:x-nmos:transport:websocket":
            fail("transport type of %s" % ws)
        get_json(port, BASE + "/single/senders/%s/constraints" % ws, 200, "constraints-schema.json")
        get_json(port, BASE + "/single/senders/%s/active" % ws, 200, "sender-response-schema.json")
        get_json(port, BASE + "/single/senders/%s/transportfile" % ws, 404)
        answer = patch(port, "senders", ws, {"transport_params": [{"connection_authorization": True}]}, 400)
        if answer and answer["debug"] != "connection_authorization is not one of the values in /constraints":
            fail("websocket sender refusal %s" % answer)
        patch(port, "senders", ws, {"transport_params": [{"connection_authorization": "auto"}],
                                    "activation": {"mode": "activate_immediate"}}, 200)
        active = get_json(port, BASE + "/single/senders/%s/active" % ws, 200, "sender-response-schema.json")
        if active["transport_params"][0]["connection_authorization"] is not False:
            fail("websocket sender active %s" % active)
    got, _, _ = request(port, BASE + "/single/senders/%s/active" % sender, "PATCH", b"{}")
    if got != 404:
        fail("PATCH of an active endpoint answered %d" % got)


def transport_file(port, sender, out_port):
    status, headers, sdp = request(port, BASE + "/single/senders/%s/transportfile" % sender)
    if status != 200 or headers.get("Content-Type") != "application/sdp":
        fail("transport file %d %s" % (status, headers.get("Content-Type")))
    for line in ("v=0", "m=audio %d RTP/AVP 96" % out_port, "c=IN IP4 127.0.0.1", "a=rtpmap:96 L24/48000/2",
                 "a=ptime:1", "s=to the truck"):
        if line not in sdp.split("\r\n"):
            fail("transport file lacks %r: %r" % (line, sdp))
    return sdp


def play_with_sdpdemux(sdp):
    """GStreamer plays the sender from its transport file: samples arrive."""
    with tempfile.NamedTemporaryFile("w", suffix=".sdp", delete=False) as f:
        f.write(sdp)
    pipeline = owned_processes.popen(
        ["gst-launch-1.0", "-q", "filesrc", "location=" + f.name, "!", "sdpdemux", "latency=50", "!",
         "rtpL24depay", "!", "fdsink", "fd=1"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    got = 0
    end = time.time() + 8
    os.set_blocking(pipeline.stdout.fileno(), False)
    while time.time() < end and got < 48000 * 6 // 4:
        chunk = pipeline.stdout.read(65536)
        if chunk:
            got += len(chunk)
        else:
            time.sleep(0.05)
    pipeline.kill()
    err = pipeline.communicate()[1]
    os.unlink(f.name)
    if got < 48000 * 6 // 4:
        fail("sdpdemux played %d bytes of the sender: %s" % (got, err.decode(errors="replace")[-300:]))


def packets_in(listener, seconds):
    count = 0
    end = time.time() + seconds
    while time.time() < end:
        try:
            listener.recv(2048)
            count += 1
        except sockets.timeout:
            pass
    return count


def drain(listener):
    listener.setblocking(False)
    try:
        while True:
            listener.recv(2048)
    except BlockingIOError:
        pass
    listener.settimeout(0.05)


def destination_state(socket_path, out_port):
    """The live state and error the API lists for the stream's destination at out_port."""
    from orvex_grpc import Engine
    engine = Engine(socket_path)
    try:
        for stream in engine.call("OutboundAudioService", "GetOutboundAudioStreams").streams:
            for destination in stream.destination_addresses:
                if destination.port == out_port:
                    return destination.live_status.status, destination.live_status.last_error
    finally:
        engine.close()
    return None, None


def master_enable(socket_path, port, sender, out_port):
    listener = sockets.socket(sockets.AF_INET, sockets.SOCK_DGRAM)
    listener.bind(("127.0.0.1", out_port))
    listener.settimeout(0.05)
    if packets_in(listener, 0.3) == 0:
        fail("the sender sends nothing while enabled")
    # Its documents name the port its packets leave from, the one source
    # port its constraints offer: the system chooses it, not a controller.
    sent_from = None
    for _ in range(100):
        try:
            sent_from = listener.recvfrom(2048)[1][1]
            break
        except sockets.timeout:
            pass
    active = get_json(port, BASE + "/single/senders/%s/active" % sender, 200, "sender-response-schema.json")
    constraints = get_json(port, BASE + "/single/senders/%s/constraints" % sender, 200, "constraints-schema.json")
    if active["transport_params"][0]["source_port"] != sent_from or \
            constraints[0]["source_port"] != {"enum": [sent_from]}:
        fail("packets from port %s, the active document names %s and the constraints %s" %
             (sent_from, active["transport_params"][0]["source_port"], constraints[0]["source_port"]))
    if sent_from is not None:
        patch(port, "senders", sender, {"transport_params": [{"source_port": sent_from % 65535 + 1}]}, 400)
    answer = patch(port, "senders", sender, {"master_enable": False, "activation": {"mode": "activate_immediate"}}, 200)
    if answer and answer["activation"]["mode"] != "activate_immediate":
        fail("immediate answer %s" % answer)
    time.sleep(0.05)
    drain(listener)
    stopped = packets_in(listener, 0.4)
    if stopped != 0:
        fail("%d packets after master_enable false" % stopped)
    active = get_json(port, BASE + "/single/senders/%s/active" % sender, 200, "sender-response-schema.json")
    if active["master_enable"] is not False:
        fail("active document %s" % active)
    # A destination that gets nothing is not listed as served.
    if destination_state(socket_path, out_port) != (1, "sending is off"):
        fail("destination of the disabled sender listed as %s" % (destination_state(socket_path, out_port),))
    # The activation is published: the IS-04 sender shows its subscription.
    node = json.loads(request(port, "/x-nmos/node/v1.3/senders/" + sender)[2])
    if node["subscription"] != {"receiver_id": None, "active": False}:
        fail("IS-04 subscription after disabling %s" % node["subscription"])
    receiver_id = "0d6b8e3c-5a2f-4c1e-9b7d-2f4a6c8e0a1b"
    patch(port, "senders", sender, {"master_enable": True, "receiver_id": receiver_id,
                                    "activation": {"mode": "activate_immediate"}}, 200)
    node = json.loads(request(port, "/x-nmos/node/v1.3/senders/" + sender)[2])
    if node["subscription"] != {"receiver_id": receiver_id, "active": True}:
        fail("IS-04 subscription after enabling %s" % node["subscription"])
    if packets_in(listener, 0.4) == 0:
        fail("no packets after master_enable true")
    if destination_state(socket_path, out_port)[0] != 3:
        fail("destination of the enabled sender listed as %s" % (destination_state(socket_path, out_port),))
    listener.close()


def places(socket_path):
    """(where outbound stream 21 sends, where inbound stream 11 receives) as the API lists them: ports."""
    from orvex_grpc import Engine
    engine = Engine(socket_path)
    try:
        sent = [s.destination_addresses[0].port
                for s in engine.call("OutboundAudioService", "GetOutboundAudioStreams").streams
                if s.session_id == 21 and s.destination_addresses]
        heard = [s.remote_address.port
                 for s in engine.call("InboundStreamService", "GetInboundAudioStreams").inbound_streams
                 if s.session_id == 11]
    finally:
        engine.close()
    return (sent[0] if sent else None, heard[0] if heard else None)


def leg_port(port, kind, rid, document):
    answer = json.loads(request(port, BASE + "/single/%s/%s/%s" % (kind, rid, document))[2])
    legs = answer.get("transport_params") if isinstance(answer, dict) else None
    return legs[0].get("destination_port") if legs else None


def elsewhere(socket_path, port, out1, in1, out2, in2, out3, in3):
    from orvex_grpc import Engine, message
    nmos_http.add_streams(socket_path, in1, out1)
    if not wait_for_resources(port):
        return
    sender, receiver = rtp_senders(port)[0], ids(port, "receivers")[0]

    def configure(out_port, in_port):
        engine = Engine(socket_path)
        try:
            full = message("FullConfigurationRequest")
            full.configuration_name, full.configuration_version = "moved", out_port
            s = full.outbound_streams.add(session_id=21, stream_name="to the truck", number_of_channels=2,
                                          sample_rate=48000, codec=2, packet_time=3, session_version=out_port)
            s.destination_addresses.add(ip_address="127.0.0.1", port=out_port)
            r = full.inbound_streams.add(session_id=11, stream_name="from the desk", number_of_channels=2,
                                         sample_rate=48000, codec=2, packet_time=3)
            r.remote_address.ip_address = "127.0.0.1"
            r.remote_address.port = in_port
            if engine.call("SystemService", "FullConfiguration", full).status != 1:
                fail("the configuration to %d and %d was not applied" % (out_port, in_port))
        finally:
            engine.close()

    def readd(out_port, in_port):
        engine = Engine(socket_path)
        try:
            remove = message("RemoveOutboundAudioStreamsRequest")
            remove.session_ids.append(21)
            engine.call("OutboundAudioService", "RemoveOutboundAudioStreams", remove)
            remove = message("RemoveInboundAudioStreamsRequest")
            remove.remote_addresses.add(ip_address="127.0.0.1", port=places(socket_path)[1])
            engine.call("InboundStreamService", "RemoveInboundAudioStream", remove)
        finally:
            engine.close()
        end = time.time() + 20
        while time.time() < end and (sender in rtp_senders(port) or receiver in ids(port, "receivers")):
            time.sleep(0.1)
        if sender in rtp_senders(port) or receiver in ids(port, "receivers"):
            fail("the removed streams stayed IS-05 resources")
        nmos_http.add_streams(socket_path, in_port, out_port)

    def switch(what, out_port, in_port):
        for kind, rid in (("senders", sender), ("receivers", receiver)):
            for on in (False, True):
                patch(port, kind, rid, {"master_enable": on, "activation": {"mode": "activate_immediate"}}, 200)
        now = places(socket_path)
        print("%s: the streams at %s after a park and an enable" % (what, now), flush=True)
        if now != (out_port, in_port):
            fail("%s: parked and enabled again, the streams went to %s from %s" % (what, now, (out_port, in_port)))

    # Switched at once, before the node's next look at its streams.
    configure(out2, in2)
    switch("configured elsewhere, switched at once", out2, in2)
    for what, move, out_port, in_port in (("configured elsewhere", configure, out1, in1),
                                          ("removed and added elsewhere", readd, out3, in3)):
        move(out_port, in_port)
        end = time.time() + 20
        while time.time() < end and (leg_port(port, "senders", sender, "active") != out_port or
                                     leg_port(port, "receivers", receiver, "active") != in_port):
            time.sleep(0.1)
        if (leg_port(port, "senders", sender, "active"), leg_port(port, "receivers", receiver, "active")) != \
                (out_port, in_port):
            fail("%s: the active documents never named %d and %d" % (what, out_port, in_port))
            continue
        staged = (leg_port(port, "senders", sender, "staged"), leg_port(port, "receivers", receiver, "staged"))
        if staged != (out_port, in_port):
            fail("%s: the staged documents name %s, not where the streams are" % (what, staged))
        switch(what, out_port, in_port)


def refused(port, sender, receiver):
    """Bad input gets 400 or 404 with its reason; nothing staged changes."""
    staged = {k: get_json(port, "%s/single/%s/%s/staged" % (BASE, k, r)) for k, r in (("senders", sender),
                                                                                       ("receivers", receiver))}
    table = [
        ("senders", sender, b"{broken", 400, "Invalid JSON", None),
        ("senders", sender, b"", 400, "Invalid JSON", None),
        ("senders", sender, b"[1]", 400, "Invalid request", "Body must be an object"),
        ("senders", sender, b'{"master_enable":"yes"}', 400, "Invalid request", "master_enable must be a boolean"),
        ("senders", sender, b'{"transport_params":[{"destination_port":99999999999999999999999}]}', 400,
         "Invalid request", "destination_port must be an integer or \"auto\""),
        ("senders", sender, b'{"transport_params":[{"destination_port":0}]}', 400, "Invalid request",
         "destination_port out of range"),
        ("senders", sender, b'{"transport_params":[{"destination_ip":"0.0.0.0"}]}', 400, "Invalid request",
         "destination_ip 0.0.0.0 is not an address a stream can be sent to"),
        ("senders", sender, b'{"transport_params":[{"source_ip":"127.0.0.2"}]}', 400, "Invalid request",
         "source_ip is not one of the values in /constraints"),
        ("senders", sender, b'{"transport_params":[{"source_port":-5}]}', 400, "Invalid request",
         "source_port out of range"),
        ("senders", sender, b'{"activation":{"mode":"activate_scheduled_absolute","requested_time":"99999999999999:0"}}',
         400, "Invalid request", "activation.requested_time must be <seconds>:<nanoseconds> or null"),
        ("senders", sender, b'{"activation":{"mode":"activate_scheduled_relative","requested_time":"9223372036:0"}}',
         400, "Invalid request", "activation.requested_time is too far ahead"),
        ("senders", sender, b'{"sender_id":null}', 400, "Invalid request", "Unknown field sender_id"),
        ("receivers", receiver, b'{"transport_params":[{"interface_ip":"10.9.9.9"}]}', 400, "Invalid request",
         "interface_ip is not one of the values in /constraints"),
        ("receivers", receiver, b'{"transport_params":[{"multicast_ip":"239.1.1.1\\u0000x"}]}', 400, "Invalid request",
         "multicast_ip is not an IP address"),
        ("receivers", receiver, b'{"transport_params":[{"source_ip":"::1"}]}', 400, "Invalid request",
         "source_ip ::1 is an IPv6 address, and IPv6 is switched off in the network settings"),
        ("receivers", receiver, b'{"transport_file":{"data":5}}', 400, "Invalid request",
         "transport_file.data must be a string or null"),
        ("receivers", receiver, b'{"sender_id":"NOT-A-UUID"}', 400, "Invalid request", "sender_id must be a UUID or null"),
        ("senders", "nope", b"{}", 404, "Not found", "nope"),
        ("receivers", sender, b"{}", 404, "Not found", sender),
    ]
    for kind, rid, raw, status, error, debug in table:
        got, _, text = request(port, "%s/single/%s/%s/staged" % (BASE, kind, rid), "PATCH", raw)
        body = json.loads(text) if text else {}
        schema(body, "error.json", "error of %r" % raw)
        if got != status or body.get("error") != error or (debug is not None and body.get("debug") != debug):
            fail("PATCH %r answered %d %s" % (raw, got, text))
    for k, r in (("senders", sender), ("receivers", receiver)):
        if get_json(port, "%s/single/%s/%s/staged" % (BASE, k, r)) != staged[k]:
            fail("a refused request changed the staged %s" % k)
    # The engine keeps serving.
    get_json(port, BASE + "/", 200)


def no_channels(port, receiver):
    """A transport file of a stream of no channels (rtpmap .../0) moving the
    receiver to another port is refused with why, before the receiver's
    stream is touched: it keeps receiving (the case judges from the log that
    it was never stopped)."""
    moved = free_udp_port()
    sdp = ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=empty\r\nt=0 0\r\nm=audio %d RTP/AVP 96\r\n"
           "c=IN IP4 127.0.0.1\r\na=rtpmap:96 L24/48000/0\r\na=ptime:1\r\n" % moved)
    body = {"transport_file": {"type": "application/sdp", "data": sdp},
            "transport_params": [{"source_ip": "127.0.0.1", "destination_port": moved}],
            "activation": {"mode": "activate_immediate"}}
    path = "%s/single/receivers/%s/staged" % (BASE, receiver)
    got, _, text = request(port, path, "PATCH", body)
    answer = json.loads(text) if text else {}
    expected = ("receiver 11 cannot receive 127.0.0.1:%d in the format asked: "
                "an inbound stream needs at least one channel" % moved)
    if got != 500 or answer.get("error") != "Activation failed" or answer.get("debug") != expected:
        fail("a transport file of 0 channels answered %d %s" % (got, text))
    active = get_json(port, "%s/single/receivers/%s/active" % (BASE, receiver))
    if active["transport_params"][0].get("destination_port") == moved:
        fail("the refused transport file became active: %s" % active)


def hosts_in_file(port, receiver):
    """SDP may name hosts where IS-05 takes addresses: a transport file's
    host names are judged as staged parameters are. A connection line naming
    a host leaves multicast_ip and source_ip as they were; a source (the
    origin's FQDN, a source filter's host) that is no address leaves the group
    any-source, and the receiver joins it at once."""
    path = "%s/single/receivers/%s/staged" % (BASE, receiver)
    moved = free_udp_port()
    group = "239.71.3.%d" % (moved % 200 + 1)

    def sdp(origin, connection, source_filter=None, mode="incl", port=None):
        text = "v=0\r\no=- 7 1 IN IP4 %s\r\ns=desk\r\nt=0 0\r\nm=audio %d RTP/AVP 96\r\nc=IN IP4 %s\r\n" % (
            origin, port or moved, connection)
        if source_filter:
            text += "a=source-filter: %s IN IP4 %s %s\r\n" % (mode, connection.split("/")[0], source_filter)
        return text + "a=rtpmap:96 L24/48000/2\r\na=ptime:1\r\n"

    # A second leg (ST 2022-7): its media section after the first one's.
    second_leg = sdp("10.1.1.1", "239.72.3.1/32", "10.2.2.5", port=moved + 2)
    second_leg = second_leg[second_leg.index("m=audio"):]

    before = get_json(port, path)["transport_params"][0]
    table = [
        # (what, file, activate, multicast_ip, source_ip)
        ("a unicast host as connection", sdp("10.1.1.1", "desk.example.com"), False,
         before["multicast_ip"], before["source_ip"]),
        ("a source filter naming a host", sdp("10.1.1.1", group + "/32", "desk.example.com"), False, group, None),
        # An excluded source is no source to join: the group is any-source.
        ("a source filter excluding a source", sdp("10.1.1.1", group + "/32", "10.9.9.9", "excl"), False, group, None),
        # A receiver of one leg takes the first of a sender's two.
        ("a file of two legs", sdp("10.1.1.1", group + "/32", "10.1.1.5").replace(
            "t=0 0\r\n", "t=0 0\r\na=group:DUP 1 2\r\n", 1) + second_leg, False, group, "10.1.1.5"),
        ("an origin FQDN, no source filter", sdp("desk.example.com", group + "/32"), True, group, None),
    ]
    for what, data, activate, multicast_ip, source_ip in table:
        body = {"transport_file": {"type": "application/sdp", "data": data}}
        if activate:
            body["activation"] = {"mode": "activate_immediate"}
        got, _, text = request(port, path, "PATCH", body)
        leg = json.loads(text).get("transport_params", [{}])[0] if got == 200 else {}
        if got != 200 or leg.get("multicast_ip") != multicast_ip or leg.get("source_ip") != source_ip \
                or leg.get("destination_port") != moved:
            fail("%s staged %d %s" % (what, got, text))
        if activate:
            active = get_json(port, "%s/single/receivers/%s/active" % (BASE, receiver))["transport_params"][0]
            if (active.get("multicast_ip"), active.get("source_ip"), active.get("destination_port")) != \
                    (group, None, moved):
                fail("%s: the receiver did not move: %s" % (what, active))


def bulk(port, sender, receiver):
    body = [{"id": sender, "params": {"master_enable": True}}, {"id": receiver}]
    schema(body[:1], "bulk-sender-post-schema.json", "bulk body")
    got, _, text = request(port, BASE + "/bulk/senders", "POST", body)
    answer = json.loads(text)
    schema(answer, "bulk-response-schema.json", "bulk answer")
    expected = [{"code": 200, "id": sender},
                {"code": 400, "debug": "", "error": "Each entry needs an id and params", "id": receiver}]
    if got != 200 or answer != expected:
        fail("bulk senders %d %s" % (got, text))
    got, _, text = request(port, BASE + "/bulk/receivers/", "POST", [{"id": sender, "params": {}}])
    answer = json.loads(text)
    schema(answer, "bulk-response-schema.json", "bulk answer")
    if got != 200 or answer != [{"code": 404, "debug": sender, "error": "Not found", "id": sender}]:
        fail("bulk receivers with a sender id %d %s" % (got, text))
    got, _, text = request(port, BASE + "/bulk/senders", "POST", {"id": sender})
    if got != 400 or json.loads(text) != {"code": 400, "debug": "", "error": "Body must be an array"}:
        fail("bulk with an object %d %s" % (got, text))
    got, _, text = request(port, BASE + "/bulk/senders", "POST", b"[oops")
    if got != 400 or json.loads(text)["error"] != "Invalid JSON":
        fail("bulk with broken JSON %d %s" % (got, text))
    # The same id twice: the second meets the first's pending activation.
    due = "%d:0" % (int(tai_now()) + 3600)
    body = [{"id": sender, "params": {"activation": {"mode": "activate_scheduled_absolute", "requested_time": due}}},
            {"id": sender, "params": {"master_enable": False}},
            {"id": sender, "params": {"activation": {"mode": None}}}]
    schema(body, "bulk-sender-post-schema.json", "bulk body")
    got, _, text = request(port, BASE + "/bulk/senders", "POST", body)
    answer = json.loads(text)
    schema(answer, "bulk-response-schema.json", "bulk answer")
    if [e["code"] for e in answer] != [202, 423, 200]:
        fail("bulk with one id thrice %s" % text)


def api(socket_path, port, out_port, in_port):
    nmos_http.add_streams(socket_path, in_port, out_port)
    if not wait_for_resources(port):
        return
    sender, receiver = rtp_senders(port)[0], ids(port, "receivers")[0]
    routes(port, sender, receiver)
    refused(port, sender, receiver)
    no_channels(port, receiver)
    bulk(port, sender, receiver)
    play_with_sdpdemux(transport_file(port, sender, out_port))
    master_enable(socket_path, port, sender, out_port)
    hosts_in_file(port, receiver)


def registered_sender(log_path, sender):
    """The last IS-04 sender of that id the node posted to the registry."""
    last = None
    with open(log_path) as log:
        for line in log:
            try:
                entry = json.loads(line)
            except ValueError:
                continue
            body = entry.get("body")
            if entry.get("method") == "POST" and isinstance(body, dict) and body.get("type") == "sender" \
                    and body["data"].get("id") == sender:
                last = body["data"]
    return last


def subscription(socket_path, port, unicast, group, log_path):
    nmos_http.add_streams(socket_path, free_udp_port(), free_udp_port())
    if not wait_for_resources(port):
        return
    sender = rtp_senders(port)[0]
    node_path = "/x-nmos/node/v1.3/senders/" + sender
    # The Connection API may list a sender a moment before the Node API does.
    end = time.time() + 10
    while time.time() < end and request(port, node_path)[0] != 200:
        time.sleep(0.05)
    nmos_receiver = "3f9c2b1e-7d4a-4e8b-a6c5-0b1d2e3f4a5b"
    cases = [
        ("to an NMOS receiver by unicast",
         {"master_enable": True, "receiver_id": nmos_receiver, "transport_params": [{"destination_ip": unicast}]},
         {"receiver_id": nmos_receiver, "active": True}),
        ("parked by master_enable false alone", {"master_enable": False}, {"receiver_id": None, "active": False}),
        ("enabled again", {"master_enable": True}, {"receiver_id": nmos_receiver, "active": True}),
        ("to a non-NMOS receiver (receiver_id null)", {"receiver_id": None}, {"receiver_id": None, "active": True}),
        ("to a multicast group, naming a receiver",
         {"receiver_id": nmos_receiver, "transport_params": [{"destination_ip": group}]},
         {"receiver_id": None, "active": True}),
        ("its leg switched off by rtp_enabled false",
         {"transport_params": [{"destination_ip": unicast, "rtp_enabled": False}]},
         {"receiver_id": None, "active": False}),
    ]
    for what, body, expected in cases:
        before = nmos_http.get_json(port, node_path, "is04")
        body = dict(body, activation={"mode": "activate_immediate"})
        if before is None or patch(port, "senders", sender, body, 200) is None:
            continue
        node = nmos_http.get_json(port, node_path, "is04")
        if node is None:
            continue
        if node["subscription"] != expected:
            fail("%s: the Node API's sender shows %s, not %s" % (what, node["subscription"], expected))
        if node["version"] == before["version"]:
            fail("%s: the sender's version stayed %s" % (what, node["version"]))
        end = time.time() + 5
        posted = registered_sender(log_path, sender)
        while time.time() < end and (posted is None or posted["version"] != node["version"]):
            time.sleep(0.05)
            posted = registered_sender(log_path, sender)
        if posted is None or posted["version"] != node["version"]:
            fail("%s: the registry never got version %s (last %s)" % (what, node["version"], posted))
        elif posted["subscription"] != expected:
            fail("%s: the registry holds %s, not %s" % (what, posted["subscription"], expected))
        print(json.dumps({"case": what, "subscription": node["subscription"]}), flush=True)


def schedule(port, seconds):
    sender = rtp_senders(port)[0]
    due = "%d:0" % (int(tai_now()) + seconds)
    answer = patch(port, "senders", sender,
                   {"master_enable": False, "activation": {"mode": "activate_scheduled_absolute", "requested_time": due}},
                   202)
    if answer and answer["activation"]["activation_time"] != due:
        fail("scheduled answer %s" % answer)
    patch(port, "senders", sender, {"master_enable": True}, 423)
    print(due)


def pending(port):
    if not wait_for_resources(port):
        return
    sender = rtp_senders(port)[0]
    staged = get_json(port, BASE + "/single/senders/%s/staged" % sender, 200, "sender-response-schema.json")
    if staged["activation"]["mode"] != "activate_scheduled_absolute":
        fail("the pending activation did not survive the restart: %s" % staged)
    patch(port, "senders", sender, {"master_enable": True}, 423)
    end = time.time() + 30
    while time.time() < end:
        active = get_json(port, BASE + "/single/senders/%s/active" % sender)
        if active["activation"]["mode"] == "activate_scheduled_absolute":
            schema(active, "sender-response-schema.json", "active after the scheduled activation")
            if active["master_enable"] is not False:
                fail("applied activation %s" % active)
            staged = get_json(port, BASE + "/single/senders/%s/staged" % sender)
            if staged["activation"] != {"mode": None, "requested_time": None, "activation_time": None}:
                fail("staged after the activation %s" % staged)
            return
        time.sleep(0.1)
    fail("the scheduled activation never ran")


def parked(port):
    if not wait_for_resources(port):
        return
    sender = rtp_senders(port)[0]
    active = get_json(port, BASE + "/single/senders/%s/active" % sender, 200, "sender-response-schema.json")
    if active and active["master_enable"] is not False:
        fail("the parked sender sends again after the restart: %s" % active)


def multicast(socket_path, port, sdp_file, out_host, out_port):
    from orvex_grpc import Engine, message
    engine = Engine(socket_path)
    add = message("AddInboundAudioStreamsRequest")
    s = add.inbound_streams.add(session_id=11, stream_name="from the network", number_of_channels=2,
                                sample_rate=48000, codec=2, packet_time=3)
    s.remote_address.ip_address = "127.0.0.1"
    s.remote_address.port = free_udp_port()
    engine.call("InboundStreamService", "AddInboundAudioStreams", add)
    add = message("AddOutboundAudioStreamsRequest")
    s = add.streams.add(session_id=21, stream_name="to the decoder", number_of_channels=2, sample_rate=48000,
                        codec=2, packet_time=3, session_version=1)
    s.destination_addresses.add(ip_address=out_host, port=out_port)
    engine.call("OutboundAudioService", "AddOutboundAudioStreams", add)
    if not wait_for_resources(port):
        return
    receiver = ids(port, "receivers")[0]
    with open(sdp_file) as f:
        sdp = f.read()
    answer = patch(port, "receivers", receiver,
                   {"master_enable": True, "transport_file": {"data": sdp, "type": "application/sdp"},
                    "activation": {"mode": "activate_immediate"}}, 200)
    active = get_json(port, BASE + "/single/receivers/%s/active" % receiver, 200, "receiver-response-schema.json")
    leg = active["transport_params"][0]
    if answer and (leg["multicast_ip"] != "239.69.9.9" or leg["destination_port"] != 5004):
        fail("the receiver's active leg %s" % leg)
    # What the receiver hears goes out to the decoder.
    route_into_sender(engine, 9, 11, True)


def route_into_sender(engine, entity_type, session, per_channel, outbound=21):
    """Routes two channels of that source (its channels 0 and 1, or its one
    channel into both) into the outbound stream (21 unless named)."""
    from orvex_grpc import message
    route = message("AddSourceChannelsToOutboundAudioStreamRequest")
    for channel in (0, 1):
        a = route.associations.add()
        a.source_channel.entity_type = entity_type
        a.source_channel.session_id = session
        a.source_channel.channel_index = channel if per_channel else 0
        a.destination_channel.entity_type = 8
        a.destination_channel.session_id = outbound
        a.destination_channel.channel_index = channel
    answer = engine.call("OutboundAudioService", "AddSourceChannelsToOutboundAudioStream", route)
    if list(answer.status) != [1, 1]:
        fail("routes %s" % answer)


def tai_nanoseconds(text):
    seconds, nanoseconds = text.split(":")
    return int(seconds) * 1000000000 + int(nanoseconds)


def punctual(socket_path, port):
    nmos_http.add_streams(socket_path, free_udp_port(), free_udp_port())
    if not wait_for_resources(port):
        return
    sender = rtp_senders(port)[0]
    reported, observed = [], []
    for trial in range(5):
        before = get_json(port, BASE + "/single/senders/%s/active" % sender)["activation"]["activation_time"]
        answer = patch(port, "senders", sender,
                       {"master_enable": trial % 2 == 1,
                        "activation": {"mode": "activate_scheduled_relative", "requested_time": "0:200000000"}}, 202)
        if not answer:
            return
        due = tai_nanoseconds(answer["activation"]["activation_time"])
        end = time.time() + 2
        while time.time() < end:
            active = get_json(port, BASE + "/single/senders/%s/active" % sender)
            if active["activation"]["activation_time"] != before:
                seen = int((time.time() + TAI_OFFSET) * 1e9)
                reported.append((tai_nanoseconds(active["activation"]["activation_time"]) - due) / 1e6)
                observed.append((seen - due) / 1e6)
                break
            time.sleep(0.002)
        else:
            fail("scheduled activation %d was never applied" % trial)
    # The transport file names the clock the IS-04 node describes.
    clock = json.loads(request(port, "/x-nmos/node/v1.3/self")[2])["clocks"][0]
    sdp = request(port, BASE + "/single/senders/%s/transportfile" % sender)[2]
    mac = json.loads(request(port, "/x-nmos/node/v1.3/self")[2])["interfaces"][0]["port_id"].upper()
    if clock["ref_type"] == "internal" and "a=ts-refclk:localmac=%s\r\n" % mac not in sdp:
        fail("a free-running node's transport file names another clock: %s" % sdp)
    if clock["ref_type"] == "ptp" and "a=ts-refclk:ptp=" not in sdp:
        fail("a PTP node's transport file names another clock: %s" % sdp)
    print(json.dumps({"clock": clock["ref_type"]}), flush=True)
    # The receiver's IS-04 subscription: its sender while enabled, none once parked.
    receiver = ids(port, "receivers")[0]
    peer = "0d6b8e3c-5a2f-4c1e-9b7d-2f4a6c8e0a1b"
    for body, expected in (({"sender_id": peer, "master_enable": True}, {"sender_id": peer, "active": True}),
                           ({"master_enable": False}, {"sender_id": None, "active": False})):
        body["activation"] = {"mode": "activate_immediate"}
        patch(port, "receivers", receiver, body, 200)
        node = json.loads(request(port, "/x-nmos/node/v1.3/receivers/" + receiver)[2])
        if node["subscription"] != expected:
            fail("IS-04 subscription after %s: %s" % (body, node["subscription"]))
    print(json.dumps({"reported_ms": reported, "observed_ms": observed}), flush=True)


def is_tone_packet(data, source, engine_host):
    return source[0] == engine_host and len(data) >= 12 and data[1] & 0x7F == 96


def heard_tone(listener, engine_host, packets, limit=20.0):
    """(packets, rms, crossings per second, longest sequence step) of the next
    so many L24 stereo RTP packets from engine_host, channel 0, or of those
    heard until the limit (seconds) ran out. Judged by count, not by what
    arrived in a time: a host held up by other work delays packets it does
    not lose."""
    # Received first, read afterwards: a slow reader must not lose packets.
    received = []
    end = time.time() + limit
    while len(received) < packets and time.time() < end:
        try:
            data, source = listener.recvfrom(2048)
        except sockets.timeout:
            continue
        if is_tone_packet(data, source, engine_host):
            received.append(data)
    samples, sequences = [], []
    for data in received:
        sequences.append(int.from_bytes(data[2:4], "big"))
        payload = data[12:]
        for at in range(0, len(payload) - 5, 6):
            value = int.from_bytes(payload[at:at + 3], "big", signed=True)
            samples.append(value / 8388608.0)
    if not samples:
        return 0, 0.0, 0.0, 0
    rms = (sum(v * v for v in samples) / len(samples)) ** 0.5
    crossings = sum(1 for a, b in zip(samples, samples[1:]) if a < 0 <= b)
    steps = [(b - a) % 65536 for a, b in zip(sequences, sequences[1:])]
    return len(sequences), rms, crossings * 48000.0 / len(samples), max(steps) if steps else 0


def destination(socket_path, engine_host, port, here):
    from orvex_grpc import Engine, message
    engine = Engine(socket_path)
    tone = message("AddToneChannelsRequest")
    tone.channels.add(session_id=31, stream_name="reference", frequency=1000, gain=-6, sample_rate=48000, shape=1)
    engine.call("ToneChannelService", "AddToneChannels", tone)
    add = message("AddOutboundAudioStreamsRequest")
    s = add.streams.add(session_id=21, stream_name="to the truck", number_of_channels=2, sample_rate=48000,
                        codec=2, packet_time=3, session_version=1)
    s.destination_addresses.add(ip_address="127.0.0.1", port=16200)
    engine.call("OutboundAudioService", "AddOutboundAudioStreams", add)
    route_into_sender(engine, 11, 31, False)
    end = time.time() + 20
    while time.time() < end and not rtp_senders(port):
        time.sleep(0.2)
    if not rtp_senders(port):
        fail("the stream never became an IS-05 sender")
        return
    sender = rtp_senders(port)[0]
    constraints = get_json(port, BASE + "/single/senders/%s/constraints" % sender, 200, "constraints-schema.json")
    if constraints[0]["destination_ip"] != {} or constraints[0]["destination_port"] != {"minimum": 1, "maximum": 65535}:
        fail("the sender's destination is pinned: %s" % constraints)
    unicast = sockets.socket(sockets.AF_INET, sockets.SOCK_DGRAM)
    unicast.setsockopt(sockets.SOL_SOCKET, sockets.SO_RCVBUF, 4 << 20)
    unicast.bind((here, 16202))
    unicast.settimeout(0.05)
    if packets_in(unicast, 0.3) != 0:
        fail("packets reached here before the destination was staged")
    # Staged first, then activated: the stream moves only at the activation.
    patch(port, "senders", sender, {"transport_params": [{"destination_ip": here, "destination_port": 16202}]}, 200)
    if packets_in(unicast, 0.3) != 0:
        fail("a staged destination moved the stream before its activation")
    patch(port, "senders", sender, {"activation": {"mode": "activate_immediate"}}, 200)
    count, rms, frequency, step = heard_tone(unicast, engine_host, 1000)
    print(json.dumps({"unicast": {"packets": count, "rms": rms, "hz": frequency, "step": step}}), flush=True)
    if count < 1000 or rms < 0.2 or abs(frequency - 1000) > 20 or step != 1:
        fail("the tone at %s:16202: %d packets, rms %.3f, %.0f Hz, sequence step %d" % (here, count, rms, frequency, step))
    sdp = request(port, BASE + "/single/senders/%s/transportfile" % sender)[2]
    if "c=IN IP4 %s\r\n" % here not in sdp or "m=audio 16202 " not in sdp:
        fail("the transport file names another destination: %s" % sdp)
    active = get_json(port, BASE + "/single/senders/%s/active" % sender, 200, "sender-response-schema.json")
    if active and active["transport_params"][0]["destination_ip"] != here:
        fail("active document %s" % active)
    # Moved, the stream sends from a socket made anew, of another port: at
    # once its constraints offer that one, and its staged leg sent back as
    # read is taken.
    constraints = get_json(port, BASE + "/single/senders/%s/constraints" % sender, 200, "constraints-schema.json")
    if active and constraints[0]["source_port"] != {"enum": [active["transport_params"][0]["source_port"]]}:
        fail("moved, the sender names source_port %s and its constraints %s" %
             (active["transport_params"][0]["source_port"], constraints[0]["source_port"]))
    staged = get_json(port, BASE + "/single/senders/%s/staged" % sender, 200, "sender-response-schema.json")
    if staged:
        patch(port, "senders", sender, {"transport_params": staged["transport_params"]}, 200)
    # Then a multicast group, with the multicast TTL changed while the engine
    # runs; the unicast listener falls silent.
    settings = message("SetSystemSettingsRequest")
    settings.system_settings.multicast_ttl = 5
    reply = engine.call("SystemService", "SetSystemSettings", settings)
    if reply.status != 1:
        fail("multicast_ttl 5 not taken: %s" % reply)
    group = "239.69.7.7"
    multicast = sockets.socket(sockets.AF_INET, sockets.SOCK_DGRAM)
    multicast.setsockopt(sockets.SOL_SOCKET, sockets.SO_REUSEADDR, 1)
    multicast.setsockopt(sockets.SOL_SOCKET, sockets.SO_RCVBUF, 4 << 20)
    multicast.setsockopt(sockets.IPPROTO_IP, getattr(sockets, "IP_RECVTTL", 12), 1)
    multicast.bind((group, 16204))
    multicast.setsockopt(sockets.IPPROTO_IP, sockets.IP_ADD_MEMBERSHIP,
                         sockets.inet_aton(group) + sockets.inet_aton(here))
    multicast.settimeout(0.05)
    patch(port, "senders", sender, {"transport_params": [{"destination_ip": group, "destination_port": 16204}],
                                    "activation": {"mode": "activate_immediate"}}, 200)
    count, rms, frequency, step = heard_tone(multicast, engine_host, 1000)
    print(json.dumps({"multicast": {"packets": count, "rms": rms, "hz": frequency, "step": step}}), flush=True)
    if count < 1000 or rms < 0.2 or abs(frequency - 1000) > 20 or step != 1:
        fail("the tone at %s:16204: %d packets, rms %.3f, %.0f Hz, sequence step %d" % (group, count, rms, frequency, step))
    # The transport file names the TTL the sender's packets arrive with: the
    # new one once the move made its socket, the one it was made with while
    # a later change has not reached it.
    for ttl, expected in ((5, 5), (6, 5)):
        if ttl != 5:
            settings.system_settings.multicast_ttl = ttl
            if engine.call("SystemService", "SetSystemSettings", settings).status != 1:
                fail("multicast_ttl %d not taken" % ttl)
        drain(multicast)
        sent_ttl = arrival_ttl(multicast, engine_host)
        sdp = request(port, BASE + "/single/senders/%s/transportfile" % sender)[2]
        if sent_ttl != expected or "c=IN IP4 %s/%d\r\n" % (group, sent_ttl) not in sdp:
            fail("multicast_ttl %d: packets arrive with TTL %s, the transport file says: %s" % (ttl, sent_ttl, sdp))
    drain(unicast)
    if packets_in(unicast, 0.3) != 0:
        fail("the old destination still gets packets")
    # A destination the stream cannot send to is refused and changes nothing.
    patch(port, "senders", sender, {"transport_params": [{"destination_ip": "::1"}],
                                    "activation": {"mode": "activate_immediate"}}, 400)
    drain(multicast)
    count, _, _, step = heard_tone(multicast, engine_host, 100)
    if count < 100 or step != 1:
        fail("a refused destination stopped the stream: %d packets, sequence step %d" % (count, step))
    # A stream made without a destination sends nowhere until a controller
    # gives it one: its constraints allow any address and port, and an
    # activation that names one is where it then sends.
    before = set(rtp_senders(port))
    add = message("AddOutboundAudioStreamsRequest")
    add.streams.add(session_id=22, stream_name="to be placed", number_of_channels=2, sample_rate=48000, codec=2,
                    packet_time=3, session_version=1)
    engine.call("OutboundAudioService", "AddOutboundAudioStreams", add)
    route_into_sender(engine, 11, 31, False, outbound=22)
    end = time.time() + 20
    while time.time() < end and not set(rtp_senders(port)) - before:
        time.sleep(0.2)
    placed = sorted(set(rtp_senders(port)) - before)
    if not placed:
        fail("the stream without a destination never became an IS-05 sender")
        return
    constraints = get_json(port, BASE + "/single/senders/%s/constraints" % placed[0], 200, "constraints-schema.json")
    if constraints[0]["destination_ip"] != {} or constraints[0]["destination_port"] != {"minimum": 1, "maximum": 65535}:
        fail("a sender without a destination is pinned: %s" % constraints)
    # Sending nowhere, it has no transport file: no SDP describes it.
    get_json(port, BASE + "/single/senders/%s/transportfile" % placed[0], 404)
    placed_listener = sockets.socket(sockets.AF_INET, sockets.SOCK_DGRAM)
    placed_listener.setsockopt(sockets.SOL_SOCKET, sockets.SO_RCVBUF, 4 << 20)
    placed_listener.bind((here, 16206))
    placed_listener.settimeout(0.05)
    patch(port, "senders", placed[0], {"transport_params": [{"destination_ip": here, "destination_port": 16206}],
                                       "activation": {"mode": "activate_immediate"}}, 200)
    count, rms, frequency, step = heard_tone(placed_listener, engine_host, 1000)
    print(json.dumps({"placed": {"packets": count, "rms": rms, "hz": frequency, "step": step}}), flush=True)
    if count < 1000 or rms < 0.2 or abs(frequency - 1000) > 20 or step != 1:
        fail("the tone at %s:16206: %d packets, rms %.3f, %.0f Hz, sequence step %d" % (here, count, rms, frequency, step))
    sdp = request(port, BASE + "/single/senders/%s/transportfile" % placed[0])[2]
    if "c=IN IP4 %s\r\n" % here not in sdp or "m=audio 16206 " not in sdp:
        fail("the placed sender's transport file names another destination: %s" % sdp)


def arrival_ttl(listener, engine_host, limit=5.0):
    """The IP TTL of the next packet from engine_host (IP_RECVTTL set on the
    listener), or None when none came within the limit (seconds)."""
    end = time.time() + limit
    while time.time() < end:
        try:
            _, ancillary, _, source = listener.recvmsg(2048, sockets.CMSG_SPACE(4))
        except sockets.timeout:
            continue
        if source[0] != engine_host:
            continue
        for level, kind, data in ancillary:
            if level == sockets.IPPROTO_IP and kind == sockets.IP_TTL:
                return int.from_bytes(data[:4], sys.byteorder)
    return None


def written_bytes(pid):
    with open("/proc/%d/io" % pid) as io:
        return int(next(line for line in io if line.startswith("wchar:")).split()[1])


def sdp_of_size(size):
    head = ("v=0\r\no=- 1 1 IN IP4 10.231.0.2\r\ns=large\r\nt=0 0\r\nm=audio 5004 RTP/AVP 96\r\n"
            "c=IN IP4 239.69.9.10/32\r\na=rtpmap:96 L24/48000/2\r\na=ptime:1\r\n")
    note = "a=x-note:" + "n" * 80 + "\r\n"
    return head + note * ((size - len(head)) // len(note))


def bulkload(port, pid):
    receiver = ids(port, "receivers")[0]
    patch(port, "receivers", receiver, {"transport_file": {"data": sdp_of_size(70 * 1024), "type": "application/sdp"}},
          400)
    patch(port, "receivers", receiver, {"transport_file": {"data": sdp_of_size(60 * 1024), "type": "application/sdp"}},
          200)
    body = [{"id": receiver, "params": {"master_enable": n % 2 == 0}} for n in range(1000)]
    before = written_bytes(pid)
    got, _, text = request(port, BASE + "/bulk/receivers", "POST", body)
    written = written_bytes(pid) - before
    answer = json.loads(text) if got == 200 else []
    if got != 200 or len(answer) != 1000 or any(e["code"] != 200 for e in answer):
        fail("bulk of 1000 answered %d %s" % (got, text[:200]))
    print(json.dumps({"written": written}), flush=True)


def bulktime(socket_path, port, rounds):
    nmos_http.add_streams(socket_path, free_udp_port(), free_udp_port())
    if not wait_for_resources(port):
        return
    rtp = set(rtp_senders(port))
    senders = ids(port, "senders")
    times = []
    for n in range(rounds):
        body = [{"id": s, "params": {"transport_params": [{"destination_port": 5004 + 2 * (n % 100)}]}} if s in rtp
                else {"id": s, "params": {"master_enable": n % 2 == 0}} for s in senders]
        start = time.monotonic()
        got, _, text = request(port, BASE + "/bulk/senders", "POST", body)
        times.append(round((time.monotonic() - start) * 1000, 1))
        answer = json.loads(text) if got == 200 else []
        if got != 200 or [e["code"] for e in answer] != [200] * len(senders):
            fail("bulk of every sender answered %d %s" % (got, text[:200]))
    print(json.dumps({"senders": len(senders), "ms": times}), flush=True)


def patchflood(socket_path, port, seconds, clients):
    import http.client
    import threading
    nmos_http.add_streams(socket_path, free_udp_port(), free_udp_port())
    if not wait_for_resources(port):
        return
    targets = [("senders", rtp_senders(port)[0]), ("receivers", ids(port, "receivers")[0])]
    counts = [0] * clients
    refused = []
    end = time.monotonic() + seconds

    def controller(n):
        connection = http.client.HTTPConnection(nmos_http.HOST, port, timeout=10)
        kind, rid = targets[n % len(targets)]
        path = "%s/single/%s/%s/staged" % (BASE, kind, rid)
        on = False
        while time.monotonic() < end:
            on = not on
            body = json.dumps({"master_enable": on, "activation": {"mode": "activate_immediate"}})
            connection.request("PATCH", path, body, {"Content-Type": "application/json"})
            answer = connection.getresponse()
            answer.read()
            if answer.status != 200:
                refused.append(answer.status)
                break
            counts[n] += 1
        connection.close()

    threads = [threading.Thread(target=controller, args=(n,)) for n in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if refused:
        fail("PATCHes refused: %s" % refused[:5])
    print(json.dumps({"patches": sum(counts), "seconds": seconds}), flush=True)


def moveflood(socket_path, port, seconds, clients, in_a, in_b, out_port):
    import http.client
    import threading
    nmos_http.add_streams(socket_path, in_a, out_port)
    if not wait_for_resources(port):
        return
    path = "%s/single/receivers/%s/staged" % (BASE, ids(port, "receivers")[0])
    counts = [0] * clients
    refused = []
    end = time.monotonic() + seconds

    def controller(n):
        connection = http.client.HTTPConnection(nmos_http.HOST, port, timeout=10)
        turn = n
        while time.monotonic() < end:
            turn += 1
            leg = {"source_ip": "127.0.0.1", "destination_port": in_a if turn % 2 else in_b}
            body = json.dumps({"master_enable": True, "transport_params": [leg],
                               "activation": {"mode": "activate_immediate"}})
            connection.request("PATCH", path, body, {"Content-Type": "application/json"})
            answer = connection.getresponse()
            answer.read()
            if answer.status != 200:
                refused.append(answer.status)
                break
            counts[n] += 1
        connection.close()

    threads = [threading.Thread(target=controller, args=(n,)) for n in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if refused:
        fail("PATCHes refused: %s" % refused[:5])
    print(json.dumps({"patches": sum(counts), "seconds": seconds}), flush=True)


def active_port(port, kind, rid):
    legs = get_json(port, "%s/single/%s/%s/active" % (BASE, kind, rid)).get("transport_params") or [{}]
    return legs[0].get("destination_port")


def of_port(port, kind, wanted, timeout=20):
    """The resource whose active document's first leg has that destination port."""
    end = time.time() + timeout
    while time.time() < end:
        for rid in (ids(port, "receivers") if kind == "receivers" else rtp_senders(port)):
            if active_port(port, kind, rid) == wanted:
                return rid
        time.sleep(0.2)
    fail("no %s with destination port %d" % (kind, wanted))
    return None


def move(socket_path, port, in_a, in_b, out_port):
    from orvex_grpc import Engine
    nmos_http.add_streams(socket_path, in_a, out_port)
    route_into_sender(Engine(socket_path), 9, 11, True)
    receiver = of_port(port, "receivers", in_a)
    if receiver is None:
        return
    patch(port, "receivers", receiver, {"master_enable": True, "activation": {"mode": "activate_immediate"},
                                        "transport_params": [{"source_ip": "127.0.0.1", "destination_port": in_b}]}, 200)
    # Where the receiver listens moved, not where its audio goes.
    routed(socket_path)


def routed(socket_path):
    from orvex_grpc import Engine, message
    asked = message("GetOutboundStreamChannelAssociationsRequest")
    asked.session_id = 21
    answer = Engine(socket_path).call("OutboundAudioService", "GetOutboundStreamChannelAssociations", asked)
    routes = sorted((a.source_channel.entity_type, a.source_channel.session_id, a.source_channel.channel_index,
                     a.destination_channel.channel_index) for a in answer.outbound_channel_associations)
    if routes != [(9, 11, 0, 0), (9, 11, 1, 1)]:
        fail("the routes into outbound stream 21 are %s, not the inbound stream's two channels" % routes)


def inbound_format(socket_path, port, in_port, timeout=20):
    """Inbound stream 11 is L16 of 4 channels on in_port, retimed as its transport file's free-running
    clock asks, its receiver's active document names that file, and its IS-08 input has 4 channels
    (waits for all)."""
    from orvex_grpc import Engine
    engine = Engine(socket_path)
    # 2: CLOCK_REFERENCE_INDEPENDENT, as the transport file's clock line says.
    wanted = [(in_port, 1, 4, 2)]
    end = time.time() + timeout
    while True:
        listed = [i for i in engine.call("InboundStreamService", "GetInboundAudioStreams").inbound_streams
                  if i.session_id == 11]
        got = [(i.remote_address.port, i.codec, i.number_of_channels, i.remote_address.live_status.clock_reference)
               for i in listed]
        status, _, text = request(port, "/x-nmos/channelmapping/v1.0/io")
        inputs = json.loads(text).get("inputs", {}) if status == 200 else {}
        channels = [len(i.get("channels", [])) for i in inputs.values()]
        files = []
        for receiver in ids(port, "receivers"):
            status, _, text = request(port, "%s/single/receivers/%s/active" % (BASE, receiver))
            files.append((json.loads(text).get("transport_file") or {}).get("data") if status == 200 else None)
        if got == wanted and channels == [4] and files == [four_channel_sdp(in_port)]:
            return
        if time.time() >= end:
            fail("inbound stream 11 is listed as (port, codec, channels, clock reference) %s, the IS-08 inputs have "
                 "%s channels and the receivers' active transport files are %s, not %s, [4] and the one it was "
                 "activated with" % (got, channels, files, wanted))
            return
        time.sleep(0.2)


def four_channel_sdp(in_port):
    """The transport file of an L16 sender of 4 channels on its own clock (free running)."""
    return ("v=0\r\no=- 7 7 IN IP4 127.0.0.1\r\ns=four\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
            "m=audio %d RTP/AVP 97\r\na=rtpmap:97 L16/48000/4\r\na=ptime:1\r\n"
            "a=ts-refclk:localmac=00-1D-C1-12-34-56\r\na=mediaclk:direct=0\r\n" % in_port)


def reformat(socket_path, port, in_port, out_port):
    nmos_http.add_streams(socket_path, in_port, out_port)
    receiver = of_port(port, "receivers", in_port)
    if receiver is None:
        return
    patch(port, "receivers", receiver, {"master_enable": True, "activation": {"mode": "activate_immediate"},
                                        "transport_file": {"data": four_channel_sdp(in_port),
                                                           "type": "application/sdp"}}, 200)
    inbound_format(socket_path, port, in_port)


def securemove(socket_path, port, in_a, in_b, key):
    from orvex_grpc import Engine, message
    engine = Engine(socket_path)
    add = message("AddInboundAudioStreamsRequest")
    s = add.inbound_streams.add(session_id=12, stream_name="sealed desk", number_of_channels=2, sample_rate=48000,
                                codec=2, packet_time=3)
    s.remote_address.ip_address, s.remote_address.port = "127.0.0.1", in_a
    s.remote_address.clock_reference = 2  # independent
    s.remote_address.security.encryption, s.remote_address.security.key = 1, key
    if list(engine.call("InboundStreamService", "AddInboundAudioStreams", add).status) != [1]:
        fail("the encrypted inbound stream was refused")
        return
    receiver = of_port(port, "receivers", in_a)
    if receiver is None:
        return
    patch(port, "receivers", receiver, {"master_enable": True, "activation": {"mode": "activate_immediate"},
                                        "transport_params": [{"source_ip": "127.0.0.1", "destination_port": in_b}]}, 200)
    listed = [i for i in engine.call("InboundStreamService", "GetInboundAudioStreams").inbound_streams
              if i.session_id == 12]
    if len(listed) != 1:
        fail("inbound stream 12 is listed %d times" % len(listed))
        return
    address = listed[0].remote_address
    got = (address.port, address.security.encryption, address.security.key_set, address.clock_reference)
    if got != (in_b, 1, True, 2):
        fail("the moved stream has (port, encryption, key_set, clock_reference) %s, not %s" % (got, (in_b, 1, True, 2)))
    print("moved to %d, still encrypted" % address.port, flush=True)


def unmovable(socket_path, port, outs):
    """Senders whose streams cannot send to a multicast group (ML-KEM, TCP,
    SRT), each activated onto one: 500 with why, the stream still sending
    where it did, as listed and as its active document says."""
    from orvex_grpc import Engine, message
    engine = Engine(socket_path)
    table = [  # (session, encryption, transport, tcp role, why)
        (41, 1, 1, 0, "ENCRYPTION_MLKEM needs a unicast destination, not multicast 239.69.4.4"),
        (42, 0, 2, 1, "destination 239.69.4.4:%d: a TCP stream connects two hosts and can't use the multicast "
                      "address 239.69.4.4; multicast needs UDP"),
        (43, 0, 6, 1, "destination 239.69.4.4:%d: an SRT stream connects two hosts and can't use the multicast "
                      "address 239.69.4.4; multicast needs UDP"),
    ]
    add = message("AddOutboundAudioStreamsRequest")
    for (session, encryption, transport, role, _), out in zip(table, outs):
        s = add.streams.add(session_id=session, stream_name="unmovable %d" % session, number_of_channels=2,
                            sample_rate=48000, codec=2, packet_time=3, encryption=encryption)
        d = s.destination_addresses.add(ip_address="127.0.0.1", port=out, transport_protocol=transport)
        d.tcp_role = role
    if list(engine.call("OutboundAudioService", "AddOutboundAudioStreams", add).status) != [1] * len(table):
        fail("the streams were refused")
        return
    group = free_udp_port()
    for (session, _, _, _, why), out in zip(table, outs):
        sender = of_port(port, "senders", out)
        if sender is None:
            continue
        path = "%s/single/senders/%s/staged" % (BASE, sender)
        got, _, text = request(port, path, "PATCH", {"activation": {"mode": "activate_immediate"},
                                                     "transport_params": [{"destination_ip": "239.69.4.4",
                                                                           "destination_port": group}]})
        answer = json.loads(text) if text else {}
        expected = "sender %d could not be moved to 239.69.4.4:%d: " % (session, group) + (
            why % group if "%d" in why else why)
        if got != 500 or answer.get("error") != "Activation failed" or answer.get("debug") != expected:
            fail("stream %d moved to a group answered %d %s" % (session, got, text))
        if active_port(port, "senders", sender) != out:
            fail("stream %d's refused activation became active" % session)
    listed = {s.session_id: [(d.ip_address, d.port) for d in s.destination_addresses]
              for s in engine.call("OutboundAudioService", "GetOutboundAudioStreams").streams}
    for (session, _, _, _, _), out in zip(table, outs):
        if listed.get(session) != [("127.0.0.1", out)]:
            fail("stream %d is listed sending to %s, not 127.0.0.1:%d" % (session, listed.get(session), out))
    print("each refused with why, each still sending where it did", flush=True)


def duplexmove(socket_path, port, rx_a, rx_b, tx_a, tx_b):
    from orvex_grpc import Engine, message
    engine = Engine(socket_path)
    add = message("AddDuplexStreamsRequest")
    d = add.streams.add(session_id=31, stream_name="duplex to the desk", number_of_channels=2)
    d.receive.remote_address.ip_address = "127.0.0.1"
    d.receive.remote_address.port = rx_a
    d.receive.sample_rate, d.receive.codec, d.receive.packet_time = 48000, 2, 3
    d.send.destination_addresses.add(ip_address="127.0.0.1", port=tx_a)
    d.send.sample_rate, d.send.codec, d.send.packet_time, d.send.session_version = 48000, 2, 3, 1
    status = list(engine.call("DuplexStreamService", "AddDuplexStreams", add).status)
    if status != [1]:
        fail("the duplex stream was answered %s" % status)
        return
    receiver, sender = of_port(port, "receivers", rx_a), of_port(port, "senders", tx_a)
    if receiver is None or sender is None:
        return
    now = {"mode": "activate_immediate"}
    patch(port, "receivers", receiver, {"master_enable": True, "activation": now,
                                        "transport_params": [{"source_ip": "127.0.0.1", "destination_port": rx_b}]}, 200)
    patch(port, "senders", sender, {"master_enable": True, "activation": now,
                                    "transport_params": [{"destination_ip": "127.0.0.1", "destination_port": tx_b}]}, 200)


def duplexports(socket_path, port, rx, tx):
    from orvex_grpc import Engine
    listed = [d for d in Engine(socket_path).call("DuplexStreamService", "GetDuplexStreams").streams if d.session_id == 31]
    if len(listed) != 1:
        fail("duplex stream 31 is listed %d times" % len(listed))
        return
    got = (listed[0].receive.remote_address.port, [a.port for a in listed[0].send.destination_addresses])
    if got != (rx, [tx]):
        fail("duplex stream 31 receives on %d and sends to %s, not %d and [%d]" % (got[0], got[1], rx, tx))
    of_port(port, "receivers", rx)
    # The staged documents are whole, whatever the state file held.
    for kind in ("senders", "receivers"):
        for rid in ids(port, kind):
            staged = get_json(port, BASE + "/single/%s/%s/staged" % (kind, rid), 200, "%s-response-schema.json" % kind[:-1])
            if staged is not None and len(staged.get("transport_params", [])) != 1:
                fail("the staged document of %s %s has no leg: %s" % (kind[:-1], rid, staged))
    print("duplex stream 31 receives on %d and sends to %s" % got, flush=True)


def every_resource(port):
    return [("senders", rid) for rid in ids(port, "senders")] + [("receivers", rid) for rid in ids(port, "receivers")]


def restage(socket_path, port, in_port, out_port):
    """Stages every sender and receiver as it is (master_enable true): their
    staged documents are kept in the state file."""
    nmos_http.add_streams(socket_path, in_port, out_port)
    if not wait_for_resources(port) or not websocket_senders(port):
        fail("no websocket senders")
        return
    for kind, rid in every_resource(port):
        patch(port, kind, rid, {"master_enable": True}, 200)


def allowed(document, constraints, what):
    """Each parameter of the document's legs that its constraint holds to a
    set of values takes one of them."""
    for leg, constraint in zip(document["transport_params"], constraints):
        for name, value in leg.items():
            options = constraint.get(name, {}).get("enum")
            if options is not None and value not in options:
                fail("%s names %s %s, not one of %s" % (what, name, json.dumps(value), options))


def restaged(port):
    """After a restart with another interface address and event port: every
    staged document names the addresses the constraints now allow, and so
    does the active document of its activation."""
    if not wait_for_resources(port):
        return
    for kind, rid in every_resource(port):
        one = kind[:-1]
        constraints = get_json(port, BASE + "/single/%s/%s/constraints" % (kind, rid), 200, "constraints-schema.json")
        staged = get_json(port, BASE + "/single/%s/%s/staged" % (kind, rid), 200, one + "-response-schema.json")
        allowed(staged, constraints, "the staged document of %s %s" % (one, rid))
        patch(port, kind, rid, {"activation": {"mode": "activate_immediate"}}, 200)
        active = get_json(port, BASE + "/single/%s/%s/active" % (kind, rid), 200, one + "-response-schema.json")
        allowed(active, constraints, "the active document of %s %s" % (one, rid))


def redundant(socket_path, port, low, high):
    """Inbound stream 11 with its first leg from 127.0.0.1:high and a
    redundant leg from 127.0.0.1:low (which sorts first): the receiver's
    documents name the first leg, and a transport file naming where it
    already receives keeps both legs."""
    from orvex_grpc import Engine, message
    engine = Engine(socket_path)
    add = message("AddInboundAudioStreamsRequest")
    for at, leg in ((high, False), (low, True)):
        s = add.inbound_streams.add(session_id=11, stream_name="from the desk", number_of_channels=2,
                                    sample_rate=48000, codec=2, packet_time=3, redundant_leg=leg)
        s.remote_address.ip_address = "127.0.0.1"
        s.remote_address.port = at
    engine.call("InboundStreamService", "AddInboundAudioStreams", add)

    def legs():
        return sorted((s.remote_address.port, s.redundant_leg) for s in
                      engine.call("InboundStreamService", "GetInboundAudioStreams").inbound_streams
                      if s.session_id == 11)
    end = time.time() + 20
    while time.time() < end and not ids(port, "receivers"):
        time.sleep(0.2)
    receiver = ids(port, "receivers")[0]
    for document in ("active", "staged"):
        if leg_port(port, "receivers", receiver, document) != high:
            fail("the receiver's %s document names port %s, not its first leg's %d" %
                 (document, leg_port(port, "receivers", receiver, document), high))
    sdp = ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=desk\r\nt=0 0\r\nm=audio %d RTP/AVP 96\r\n"
           "c=IN IP4 127.0.0.1\r\na=rtpmap:96 L24/48000/2\r\na=ptime:1\r\n" % high)
    patch(port, "receivers", receiver, {"transport_file": {"data": sdp, "type": "application/sdp"},
                                        "activation": {"mode": "activate_immediate"}}, 200)
    if legs() != [(low, True), (high, False)]:
        fail("after an activation naming where the receiver receives, its legs are %s" % legs())
    engine.close()


def enable(port, on):
    receiver = ids(port, "receivers")[0]
    patch(port, "receivers", receiver, {"master_enable": on, "activation": {"mode": "activate_immediate"}}, 200)


def otherfamily(socket_path, port, out_port):
    """A sender the API sends to an IPv6 address from an IPv4 interface: its
    staged leg sent back as read, and activated, is taken and leaves the
    stream where it sends; a move to another address of that family is
    still refused."""
    from orvex_grpc import Engine, message
    engine = Engine(socket_path)
    add = message("AddOutboundAudioStreamsRequest")
    s = add.streams.add(session_id=24, stream_name="over six", number_of_channels=2, sample_rate=48000,
                        codec=2, packet_time=3, session_version=1)
    s.destination_addresses.add(ip_address="::1", port=out_port)
    engine.call("OutboundAudioService", "AddOutboundAudioStreams", add)
    end = time.time() + 20
    while time.time() < end and not rtp_senders(port):
        time.sleep(0.2)
    if not rtp_senders(port):
        fail("the stream never became an IS-05 sender")
        return
    sender = rtp_senders(port)[0]
    staged = get_json(port, BASE + "/single/senders/%s/staged" % sender, 200, "sender-response-schema.json")
    if staged["transport_params"][0]["destination_ip"] != "::1":
        fail("staged document %s" % staged)
    patch(port, "senders", sender, {"transport_params": staged["transport_params"]}, 200)
    patch(port, "senders", sender, {"transport_params": staged["transport_params"],
                                    "activation": {"mode": "activate_immediate"}}, 200)
    sends_to = [(d.ip_address, d.port) for stream in engine.call("OutboundAudioService", "GetOutboundAudioStreams").streams
                if stream.session_id == 24 for d in stream.destination_addresses]
    if sends_to != [("::1", out_port)]:
        fail("after its own leg was activated the stream sends to %s" % sends_to)
    answer = patch(port, "senders", sender, {"transport_params": [{"destination_ip": "::2"}],
                                             "activation": {"mode": "activate_immediate"}}, 400)
    if answer and "address family" not in answer["debug"]:
        fail("a move to ::2 refused with %s" % answer)
    engine.close()


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "api":
        api(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
    elif mode == "schedule":
        schedule(int(sys.argv[2]), int(sys.argv[3]))
    elif mode == "parked":
        parked(int(sys.argv[2]))
    elif mode == "pending":
        pending(int(sys.argv[2]))
    elif mode == "multicast":
        multicast(sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5], int(sys.argv[6]))
    elif mode == "destination":
        nmos_http.HOST = sys.argv[3]
        destination(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5])
    elif mode == "punctual":
        nmos_http.HOST = sys.argv[3]
        punctual(sys.argv[2], int(sys.argv[4]))
    elif mode == "bulkload":
        nmos_http.HOST = sys.argv[2]
        bulkload(int(sys.argv[3]), int(sys.argv[4]))
    elif mode == "bulktime":
        bulktime(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif mode == "patchflood":
        patchflood(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5]))
    elif mode == "moveflood":
        moveflood(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]),
                  int(sys.argv[7]), int(sys.argv[8]))
    elif mode == "duplexmove":
        duplexmove(sys.argv[2], *[int(a) for a in sys.argv[3:8]])
    elif mode == "move":
        move(sys.argv[2], *[int(a) for a in sys.argv[3:7]])
    elif mode == "unmovable":
        unmovable(sys.argv[2], int(sys.argv[3]), [int(p) for p in sys.argv[4:]])
    elif mode == "securemove":
        securemove(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6])
    elif mode == "receives":
        of_port(int(sys.argv[2]), "receivers", int(sys.argv[3]))
    elif mode == "routed":
        routed(sys.argv[2])
    elif mode == "reformat":
        reformat(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
    elif mode == "format":
        inbound_format(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif mode == "duplexports":
        duplexports(sys.argv[2], *[int(a) for a in sys.argv[3:6]])
    elif mode == "enable":
        enable(int(sys.argv[2]), sys.argv[3] == "true")
    elif mode == "elsewhere":
        elsewhere(sys.argv[2], *[int(a) for a in sys.argv[3:10]])
    elif mode == "redundant":
        redundant(sys.argv[2], *[int(a) for a in sys.argv[3:6]])
    elif mode == "restage":
        restage(sys.argv[2], *[int(a) for a in sys.argv[3:6]])
    elif mode == "restaged":
        restaged(int(sys.argv[2]))
    elif mode == "otherfamily":
        otherfamily(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif mode == "subscription":
        subscription(sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6])
    sys.exit(1 if failures else 0)
