"""Drives the running engine's NMOS node as a controller would:
  nmos_engine_client.py routes PORT        Node API, IS-07 REST and errors as a table; schemas
  nmos_engine_client.py tokens PORT SECRET  bearer tokens as a table (HS256 made here with hmac)
  nmos_engine_client.py nosecret PORT       tokens required without a secret
  nmos_engine_client.py events PORT WSPORT SOCKET  the IS-07 websocket, and the changes when gRPC
                                            switches the inbound stream's receiving off, an IS-05
                                            activation parks the outbound one and enables it again,
                                            and the outbound one is removed
  nmos_engine_client.py streams SOCKET PORT INPORT OUTPORT [SECRET]  adds an L16 inbound and outbound stream over
                                            gRPC and waits for the node to publish them
  nmos_engine_client.py eventsenders PORT URI [SECRET]  the websocket senders of the IS-07 events (in IS-04 and
                                            IS-05) give URI as their address; "none": they give none (null);
                                            with SECRET they say a connection needs a token, else that it needs none
Where a SECRET is given, every request carries a bearer token signed with it.
  nmos_engine_client.py wide SOCKET PORT INPORT OUTPORT  an inbound and an outbound stream of 256 channels (the
                                            most a stream holds): the source, the transport file and the
                                            channel mapping each show all 256
  nmos_engine_client.py soon PORT            started as the node starts: the two streams of "streams", restored
                                            from the stored configuration, are published in IS-04, IS-05 and
                                            IS-07 within 3 s
  nmos_engine_client.py advertises PORT HOST  the node's self names HOST in its href, hostname and API endpoints
  nmos_engine_client.py nameless SOCKET PORT INPORT OUTPORT  an inbound and an outbound stream added without a
                                            name are published labelled by their session ids
  nmos_engine_client.py pages SOCKET PORT INPORT OUTPORT  with the two streams of "streams", every collection
                                            walked by its prev links from the newest page, and by its next links from
                                            the first, gives each resource once, in version order, and ends
Prints "FAIL ..." lines and exits 1 on any failure."""

import base64
import hashlib
import hmac
import json
import sys
import time

# When this client began ("soon" is started once the node has started).
STARTED = time.monotonic()

import urllib.error
import urllib.request

sys.path.insert(0, __file__.rsplit("/", 1)[0])
try:
    import nmos_schemas
except ImportError:
    nmos_schemas = None

failures = []
# The Authorization header every request carries (a node that requires tokens).
bearer = None


def fail(text):
    failures.append(text)
    print("FAIL " + text, flush=True)


def request(port, path, method="GET", headers=None, body=None):
    if headers is None and bearer is not None:
        headers = {"Authorization": bearer}
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), method=method, headers=headers or {},
                                 data=body)
    try:
        with urllib.request.urlopen(req, timeout=5) as answer:
            return answer.status, dict(answer.headers), answer.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, dict(error.headers), error.read().decode()


def schema(document, api, name, what):
    if nmos_schemas is None:
        return
    try:
        nmos_schemas.check(document, api, name)
    except Exception as error:  # noqa: BLE001
        fail("%s does not pass %s: %s" % (what, name, str(error).splitlines()[0]))


def routes(port):
    base = "/x-nmos/node/v1.3/"
    # Every API root and version listing answers with and without the
    # trailing slash.
    table = []
    for path, listing in (("/x-nmos", ["node/", "connection/", "events/", "channelmapping/"]),
                          ("/x-nmos/node", ["v1.3/"]),
                          ("/x-nmos/node/v1.3", ["self/", "devices/", "sources/", "flows/", "senders/", "receivers/"]),
                          ("/x-nmos/connection", ["v1.1/"]),
                          ("/x-nmos/connection/v1.1", ["bulk/", "single/"]),
                          ("/x-nmos/channelmapping", ["v1.0/"]),
                          ("/x-nmos/channelmapping/v1.0", ["inputs/", "outputs/", "map/", "io/"]),
                          ("/x-nmos/events", ["v1.0/"]),
                          ("/x-nmos/events/v1.0", ["sources/"])):
        table += [(path, 200, listing), (path + "/", 200, listing)]
    table += [("/x-nmos/node/v1.2/", 404, None), ("/x-nmos/node/v1.2", 404, None), ("/x-nmos//", 404, None)]
    for path, status, body in table:
        got, headers, text = request(port, path)
        if got != status:
            fail("%s answered %d, not %d" % (path, got, status))
        if body is not None and json.loads(text) != body:
            fail("%s answered %s" % (path, text))
        if headers.get("Access-Control-Allow-Origin") != "*":
            fail("%s has no CORS headers" % path)
        if status == 404 and json.loads(text) != {"code": 404, "debug": None, "error": "Error"}:
            fail("%s 404 body %s" % (path, text))
    # HEAD answers as GET does, without the body.
    for path, status, body in table + [(base + "self", 200, None), (base + "senders", 200, None)]:
        got, headers, text = request(port, path, method="HEAD")
        length = len(request(port, path)[2].encode())
        if got != status or text != "" or headers.get("Content-Length") != str(length):
            fail("HEAD %s answered %d, %r, Content-Length %s, not %d with no body and %d" %
                 (path, got, text, headers.get("Content-Length"), status, length))
    status, headers, text = request(port, "/x-nmos/node/v1.3/", method="OPTIONS")
    if status != 200 or text != "" or "Access-Control-Allow-Methods" not in headers:
        fail("OPTIONS answered %d %r" % (status, text))
    status, _, text = request(port, "/other", method="OPTIONS")
    if status != 404:
        fail("OPTIONS outside /x-nmos answered %d" % status)

    status, _, text = request(port, base + "self")
    node = json.loads(text)
    schema(node, "is04", "node.json", "self")
    status, headers, text = request(port, base + "devices/")
    devices = json.loads(text)
    if len(devices) != 1:
        fail("devices: %s" % text)
    schema(devices, "is04", "devices.json", "devices")
    if request(port, base + "devices/" + devices[0]["id"])[0] != 200:
        fail("device item")
    status, _, text = request(port, base + "devices/nope")
    if status != 404 or json.loads(text) != {"code": 404, "debug": "nope", "error": "Resource not found"}:
        fail("unknown device %d %s" % (status, text))
    for name, schema_name in (("sources", "sources.json"), ("flows", "flows.json"), ("senders", "senders.json"),
                              ("receivers", "receivers.json")):
        status, headers, text = request(port, base + name + "/")
        listed = json.loads(text)
        schema(listed, "is04", schema_name, name)
        for item in listed:
            if json.loads(request(port, base + name + "/" + item["id"] + "/")[2]) != item:
                fail("%s item %s differs" % (name, item["id"]))
    senders = json.loads(request(port, base + "senders")[2])
    receivers = json.loads(request(port, base + "receivers")[2])
    if not senders or not receivers:
        fail("the engine's streams are not published: %d senders, %d receivers" % (len(senders), len(receivers)))
    # Paging on the flows (audio and event flows).
    flows = json.loads(request(port, base + "flows")[2])
    versions = sorted(f["version"] for f in flows)
    paging = [("abc", "1"), ("0", "1"), ("-3", "1"), ("1000", "100"), ("7x", "7")]
    for value, limit in paging:
        headers = request(port, base + "flows?paging.limit=" + value)[1]
        if headers.get("X-Paging-Limit") != limit:
            fail("paging.limit=%s gave %s" % (value, headers.get("X-Paging-Limit")))
    status, headers, text = request(port, base + "flows?paging.since=99999999999:0")
    if json.loads(text) != [] or headers.get("X-Paging-Since") != "99999999999:0":
        fail("since after every version: %s %s" % (text, headers))
    if "rel=\"next\"" not in headers.get("Link", ""):
        fail("no Link header: %s" % headers)
    receiver = receivers[0]["id"]
    status, _, text = request(port, base + "receivers/%s/target" % receiver, method="PUT", body=b"{}",
                              headers={"Content-Type": "application/json"})
    if status != 501 or json.loads(text)["error"] != "Use the IS-05 Connection API":
        fail("target of a receiver %d %s" % (status, text))
    if request(port, base + "receivers/nope/target", method="PUT", body=b"{}")[0] != 404:
        fail("target of an unknown receiver")
    if request(port, base + "receivers/%s/target" % receiver)[0] != 404:
        fail("GET of a target matched a route")
    sources = json.loads(request(port, "/x-nmos/events/v1.0/sources/")[2])
    if not sources:
        fail("no event sources")
    for source in sources:
        state = json.loads(request(port, "/x-nmos/events/v1.0/sources/" + source + "state")[2])
        schema(state, "is07", "event.json", "event state")
        typed = json.loads(request(port, "/x-nmos/events/v1.0/sources/" + source + "type")[2])
        schema(typed, "is07", "type.json", "event type")
    status, _, text = request(port, "/x-nmos/events/v1.0/sources/nope/state")
    if status != 404 or json.loads(text)["debug"] != "nope":
        fail("unknown event source %d %s" % (status, text))


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def token(secret, claims, alg="HS256"):
    head = b64(json.dumps({"alg": alg, "typ": "JWT"}).encode())
    body = b64(json.dumps(claims).encode())
    signature = b64(hmac.new(secret.encode(), ("%s.%s" % (head, body)).encode(), hashlib.sha256).digest())
    return "%s.%s.%s" % (head, body, signature)


def tokens(port, secret, ws_port=None):
    now = int(time.time())
    good = token(secret, {"sub": "test"})
    table = [
        ("no header", None, 401, "Missing Authorization header"),
        ("bare Bearer", "Bearer", 401, "Authorization header must be a Bearer token"),
        ("lower-case scheme", "bearer " + good, 401, "Authorization header must be a Bearer token"),
        ("Basic", "Basic dXNlcjpwYXNz", 401, "Authorization header must be a Bearer token"),
        ("signed", "Bearer " + good, 200, None),
        ("any alg", "Bearer " + token(secret, {}, alg="none"), 200, None),
        ("signed, exp ahead", "Bearer " + token(secret, {"exp": now + 600}), 200, None),
        ("expired", "Bearer " + token(secret, {"exp": now - 60}), 401, "Token expired"),
        ("exp ages ago", "Bearer " + token(secret, {"exp": -1e300}), 401, "Token expired"),
        ("exp at the least int64", "Bearer " + token(secret, {"exp": -9223372036854775808}), 401, "Token expired"),
        ("exp ages ahead", "Bearer " + token(secret, {"exp": 1e300}), 200, None),
        ("other secret", "Bearer " + token(secret + "x", {}), 401, "Invalid token signature"),
        ("changed signature", "Bearer " + good[:-1] + ("A" if good[-1] != "A" else "B"), 401, "Invalid token signature"),
        ("padded signature", "Bearer " + good + "=", 401, "Invalid token signature"),
        ("malformed", "Bearer abc", 401, "Malformed JWT"),
    ]
    for name, value, status, reason in table:
        headers = {} if value is None else {"authorization": value}
        got, answer_headers, text = request(port, "/x-nmos", headers=headers)
        if got != status:
            fail("%s: %d, not %d" % (name, got, status))
        if reason is not None:
            body = json.loads(text)
            if body != {"code": 401, "debug": reason, "error": "Unauthorized"}:
                fail("%s: body %s" % (name, text))
            if answer_headers.get("WWW-Authenticate") != "Bearer":
                fail("%s: no WWW-Authenticate" % name)
    if request(port, "/x-nmos/node/v1.3/", method="OPTIONS")[0] != 200:
        fail("OPTIONS needs no token")
    if ws_port is None:
        return
    # The IS-07 websocket takes the same token at its upgrade.
    import websocket
    url = "ws://127.0.0.1:%d/" % ws_port
    for name, value in (("no header", None), ("other secret", "Bearer " + token(secret + "x", {})),
                        ("expired", "Bearer " + token(secret, {"exp": now - 60}))):
        try:
            ws = websocket.create_connection(url, timeout=5, header=[] if value is None else ["Authorization: " + value])
            ws.close()
            fail("websocket, %s: let in" % name)
        except websocket.WebSocketBadStatusException as refused:
            if refused.status_code != 401:
                fail("websocket, %s: %d, not 401" % (name, refused.status_code))
    ws = websocket.create_connection(url, timeout=5, header=["Authorization: Bearer " + good])
    ws.send(json.dumps({"command": "health", "timestamp": "5:6"}))
    if json.loads(ws.recv()).get("message_type") != "health":
        fail("websocket with a token: no health answer")
    ws.close()


def nosecret(port):
    for value in ("Bearer x", "Bearer " + token("guess", {})):
        status, _, text = request(port, "/x-nmos", headers={"Authorization": value})
        if status != 401:
            fail("without a secret %r was let in (%d)" % (value, status))


def events(port, ws_port):
    import websocket
    sources = [s.rstrip("/") for s in json.loads(request(port, "/x-nmos/events/v1.0/sources/")[2])]
    ws = websocket.create_connection("ws://127.0.0.1:%d/" % ws_port, timeout=5)
    ws.send("not json")
    ws.send("[1, 2]")
    ws.send_binary(b"\x00\x01")
    ws.send(json.dumps({"command": "subscription", "sources": sources + ["unknown", 7]}))
    got = []
    for _ in sources:
        message = json.loads(ws.recv())
        schema(message, "is07", "event.json", "state message")
        got.append(message["identity"]["source_id"])
    if got != sorted(sources):
        fail("state messages %s for %s" % (got, sources))
    ws.send(json.dumps({"command": "health", "timestamp": "5:6"}))
    health = json.loads(ws.recv())
    schema(health, "is07", "message_health.json", "health reply")
    if health["timing"]["origin_timestamp"] != "5:6":
        fail("health reply %s" % health)
    ws.send(json.dumps({"command": "health", "timestamp": 5}))
    health = json.loads(ws.recv())
    if health["timing"]["origin_timestamp"] != health["timing"]["creation_timestamp"]:
        fail("health reply to a number %s" % health)
    from orvex_grpc import Engine, message
    labels = {s["id"]: s["label"] for s in json.loads(request(port, "/x-nmos/node/v1.3/sources")[2])}
    inbound = [s for s in sources if labels.get(s) == "from the desk Active"]
    outbound = [s for s in sources if labels.get(s) == "to the truck Active"]
    if len(inbound) != 1 or len(outbound) != 1:
        fail("the event sources %s are not the two streams' (%s)" % (sources, labels))
        return
    # The node looks at its streams every few seconds; the changes are pushed
    # then. Meanwhile the client says it is there, as IS-07 asks.
    ws.settimeout(4)

    def changes(count):
        got = {}
        deadline = time.monotonic() + 15
        while len(got) < count and time.monotonic() < deadline:
            try:
                change = json.loads(ws.recv() or "null")
            except websocket.WebSocketTimeoutException:
                ws.send(json.dumps({"command": "health", "timestamp": "5:6"}))
                continue
            if not change:
                break
            if change.get("message_type") == "health":
                continue
            schema(change, "is07", "event.json", "change message")
            got[change["identity"]["source_id"]] = change["payload"]
        return got

    # The inbound stream switched off over gRPC, the outbound one parked by
    # an IS-05 activation: neither is active any more.
    switch = message("SetInboundAudioStreamReceivingRequest")
    switch.session_id = 11
    switch.receiving = False
    Engine(sys.argv[4]).call("InboundStreamService", "SetInboundAudioStreamReceiving", switch)
    sender = [s["id"] for s in json.loads(request(port, "/x-nmos/node/v1.3/senders")[2])
              if s["label"] == "to the truck"]
    staged = "/x-nmos/connection/v1.1/single/senders/%s/staged" % (sender[0] if sender else "none")

    def enable(on):
        body = json.dumps({"master_enable": on, "activation": {"mode": "activate_immediate"}}).encode()
        status = request(port, staged, "PATCH", {"Content-Type": "application/json"}, body)[0]
        if status != 200:
            fail("the activation with master_enable %s answered %d" % (on, status))

    enable(False)
    got = changes(2)
    if got != {inbound[0]: {"value": False}, outbound[0]: {"value": False}}:
        fail("change messages %s for the inbound %s switched off and the outbound %s parked" %
             (got, inbound, outbound))
    enable(True)
    got = changes(1)
    if got != {outbound[0]: {"value": True}}:
        fail("change messages %s for the outbound %s enabled again" % (got, outbound))
    # A stream removed goes from the sources; its subscribers, shown it
    # active, are told it no longer is.
    remove = message("RemoveOutboundAudioStreamsRequest")
    remove.session_ids.append(21)
    Engine(sys.argv[4]).call("OutboundAudioService", "RemoveOutboundAudioStreams", remove)
    got = changes(1)
    if got != {outbound[0]: {"value": False}}:
        fail("change messages %s for the outbound %s removed" % (got, outbound))
    elif json.loads(request(port, "/x-nmos/events/v1.0/sources/")[2]) != [inbound[0] + "/"]:
        fail("the removed stream's source is still listed")
    ws.close()


def streams(socket, port):
    from orvex_grpc import Engine, message
    engine = Engine(socket)
    add = message("AddInboundAudioStreamsRequest")
    s = add.inbound_streams.add(session_id=11, stream_name="from the desk", number_of_channels=2,
                                    sample_rate=48000, codec=2, packet_time=3)
    s.remote_address.ip_address = "127.0.0.1"
    s.remote_address.port = int(sys.argv[4])
    engine.call("InboundStreamService", "AddInboundAudioStreams", add)
    add = message("AddOutboundAudioStreamsRequest")
    s = add.streams.add(session_id=21, stream_name="to the truck", number_of_channels=2, sample_rate=48000,
                            codec=2, packet_time=3, session_version=1)
    s.destination_addresses.add(ip_address="127.0.0.1", port=int(sys.argv[5]))
    engine.call("OutboundAudioService", "AddOutboundAudioStreams", add)
    # The node refreshes its model every few seconds.
    for _ in range(150):
        senders = json.loads(request_json(port, "/x-nmos/node/v1.3/senders"))
        receivers = json.loads(request_json(port, "/x-nmos/node/v1.3/receivers"))
        if any(x["label"] == "to the truck" for x in senders) and receivers:
            return
        time.sleep(0.1)
    fail("the streams were not published")


def wide(socket, port):
    from orvex_grpc import Engine, message
    engine = Engine(socket)
    # L24 at 8 kHz, one frame a packet: 256 channels fit a datagram.
    add = message("AddInboundAudioStreamsRequest")
    s = add.inbound_streams.add(session_id=31, stream_name="wide in", number_of_channels=256, sample_rate=8000,
                                codec=2, packet_time=1)
    s.remote_address.ip_address = "127.0.0.1"
    s.remote_address.port = int(sys.argv[4])
    answer = engine.call("InboundStreamService", "AddInboundAudioStreams", add)
    add = message("AddOutboundAudioStreamsRequest")
    s = add.streams.add(session_id=41, stream_name="wide out", number_of_channels=256, sample_rate=8000, codec=2,
                        packet_time=1, session_version=1)
    s.destination_addresses.add(ip_address="127.0.0.1", port=int(sys.argv[5]))
    answer = engine.call("OutboundAudioService", "AddOutboundAudioStreams", add)
    node = "/x-nmos/node/v1.3/"
    sender = receiver = None
    for _ in range(150):
        sender = next((x for x in json.loads(request_json(port, node + "senders")) if x["label"] == "wide out"), None)
        receiver = next((x for x in json.loads(request_json(port, node + "receivers")) if x["label"] == "wide in"),
                        None)
        if sender and receiver:
            break
        time.sleep(0.1)
    if not sender or not receiver:
        fail("the 256-channel streams were not published")
        return
    flow = json.loads(request_json(port, node + "flows/" + sender["flow_id"]))
    source = json.loads(request_json(port, node + "sources/" + flow["source_id"]))
    if len(source.get("channels", [])) != 256:
        fail("the source of 256 channels lists %d" % len(source.get("channels", [])))
    status, _, text = request(port, "/x-nmos/connection/v1.1/single/senders/%s/transportfile" % sender["id"])
    if status != 200 or "a=rtpmap:96 L24/8000/256\r\n" not in text:
        fail("the transport file of 256 channels reads %d %r" % (status, text))
    io = json.loads(request_json(port, "/x-nmos/channelmapping/v1.0/io"))
    for side, key in (("outputs", sender["id"]), ("inputs", receiver["id"])):
        got = len(io[side].get(key, {}).get("channels", []))
        if got != 256:
            fail("the channel mapping's %s of 256 channels lists %d" % (side, got))


def nameless(socket, port):
    """Streams added without a name are labelled by their session ids."""
    from orvex_grpc import Engine, message
    engine = Engine(socket)
    add = message("AddInboundAudioStreamsRequest")
    s = add.inbound_streams.add(session_id=51, number_of_channels=2, sample_rate=48000, codec=2, packet_time=3)
    s.remote_address.ip_address = "127.0.0.1"
    s.remote_address.port = int(sys.argv[4])
    engine.call("InboundStreamService", "AddInboundAudioStreams", add)
    add = message("AddOutboundAudioStreamsRequest")
    s = add.streams.add(session_id=61, number_of_channels=2, sample_rate=48000, codec=2, packet_time=3,
                        session_version=1)
    s.destination_addresses.add(ip_address="127.0.0.1", port=int(sys.argv[5]))
    engine.call("OutboundAudioService", "AddOutboundAudioStreams", add)
    node = "/x-nmos/node/v1.3/"
    wanted = {"receivers": ["Receiver 51"], "senders": ["Receiver 51 Active", "Sender 61 Active", "Source 61"]}
    labels = {}
    for _ in range(150):
        labels = {c: sorted(x["label"] for x in json.loads(request_json(port, node + c))) for c in wanted}
        if labels == wanted:
            return
        time.sleep(0.1)
    fail("the nameless streams are published as %s" % labels)


def eventsenders(port, uri):
    want = None if uri == "none" else uri
    senders = []
    for _ in range(150):
        senders = [x for x in json.loads(request_json(port, "/x-nmos/node/v1.3/senders"))
                   if x["transport"] == "urn:x-nmos:transport:websocket"]
        if senders:
            break
        time.sleep(0.1)
    if not senders:
        fail("no websocket sender was published")
    for sender in senders:
        schema(sender, "is04", "sender.json", "websocket sender")
        if sender["manifest_href"] != want:
            fail("websocket sender %s gives manifest_href %r" % (sender["label"], sender["manifest_href"]))
        base = "/x-nmos/connection/v1.1/single/senders/%s/" % sender["id"]
        active = json.loads(request_json(port, base + "active"))
        got = [leg.get("connection_uri") for leg in active["transport_params"]]
        if got != [want]:
            fail("websocket sender %s is active on %s" % (sender["label"], got))
        constraints = json.loads(request_json(port, base + "constraints"))
        got = [leg.get("connection_uri", {}).get("enum") for leg in constraints]
        if got != [[want]]:
            fail("websocket sender %s is constrained to %s" % (sender["label"], got))
        # Its websocket takes the node's tokens: a controller is told whether it needs one.
        needed = bearer is not None
        got = [leg.get("connection_authorization") for leg in active["transport_params"]]
        if got != [needed]:
            fail("websocket sender %s is active with connection_authorization %s" % (sender["label"], got))
        got = [leg.get("connection_authorization", {}).get("enum") for leg in constraints]
        if got != [[needed]]:
            fail("websocket sender %s constrains connection_authorization to %s" % (sender["label"], got))
        staged = json.loads(request_json(port, base + "staged"))
        got = [leg.get("connection_authorization") for leg in staged["transport_params"]]
        if got != [needed]:
            fail("websocket sender %s is staged with connection_authorization %s" % (sender["label"], got))


def advertises(port, host):
    node = json.loads(request(port, "/x-nmos/node/v1.3/self")[2])
    if node.get("href") != "http://%s:%d/" % (host, port):
        fail("self href is %r" % node.get("href"))
    if node.get("hostname") != host:
        fail("self hostname is %r" % node.get("hostname"))
    hosts = [endpoint.get("host") for endpoint in node.get("api", {}).get("endpoints", [])]
    if hosts != [host]:
        fail("self API endpoints name the hosts %s" % hosts)


def version_key(version):
    seconds, nanoseconds = version.split(":")
    return int(seconds), int(nanoseconds)


def walk(port, path, relation):
    """The versions of the pages met following the relation's links from path, in version order; None when the
    walk did not end on an empty page."""
    import re
    versions = []
    for _ in range(100):
        status, headers, text = request(port, path)
        page = json.loads(text) if status == 200 else []
        if not page:
            return sorted(versions, key=version_key)
        versions += [resource["version"] for resource in page]
        links = dict((rel, url) for url, rel in re.findall(r'<([^>]+)>; rel="(\w+)"', headers.get("Link", "")))
        if relation not in links:
            fail("%s: no %s link" % (path, relation))
            return None
        path = "/x-nmos/" + links[relation].split("/x-nmos/", 1)[1]
    return None


def pages(socket, port):
    """Paging by the links walks each collection once in either direction."""
    streams(socket, port)
    base = "/x-nmos/node/v1.3/"
    for collection in ("sources", "flows", "senders", "receivers", "devices"):
        listed = json.loads(request_json(port, base + collection + "?paging.limit=100"))
        everything = sorted((resource["version"] for resource in listed), key=version_key)
        if not everything:
            fail("%s: nothing to page" % collection)
            continue
        back = walk(port, base + collection + "?paging.limit=1", "prev")
        if back != everything:
            fail("%s walked back by prev links gave %s, not %s" % (collection, back, everything))
        ahead = walk(port, base + collection + "?paging.limit=1&paging.since=0:0", "next")
        if ahead != everything:
            fail("%s walked on by next links gave %s, not %s" % (collection, ahead, everything))
        # A page until a version before every resource is empty and spans
        # (0:0, until]: its prev link ends the walk back, where it named the
        # oldest resource, which comes after it.
        status, headers, text = request(port, base + collection + "?paging.until=1:0")
        if (status, json.loads(text), headers.get("X-Paging-Since"), headers.get("X-Paging-Until")) != \
                (200, [], "0:0", "1:0"):
            fail("%s until 1:0 answers %s %s spanning (%s, %s]" % (collection, status, text,
                                                                   headers.get("X-Paging-Since"),
                                                                   headers.get("X-Paging-Until")))
        # The newest page of all spans the versions after the one before it.
        headers = request(port, base + collection + "?paging.limit=1")[1]
        before = everything[-2] if len(everything) > 1 else "0:0"
        if (headers.get("X-Paging-Since"), headers.get("X-Paging-Until")) != (before, everything[-1]):
            fail("%s newest page spans (%s, %s], not (%s, %s]" % (collection, headers.get("X-Paging-Since"),
                                                                    headers.get("X-Paging-Until"), before,
                                                                    everything[-1]))


def request_json(port, path):
    return request(port, path)[2]


def soon(port):
    """The outbound and inbound stream of "streams", restored at a start, are
    published within 3 s of the node's start: in IS-04, IS-05 and IS-07."""
    found = {}
    while time.monotonic() < STARTED + 3:
        senders = json.loads(request_json(port, "/x-nmos/node/v1.3/senders"))
        receivers = json.loads(request_json(port, "/x-nmos/node/v1.3/receivers"))
        sources = json.loads(request_json(port, "/x-nmos/node/v1.3/sources"))
        found = {"sender": [s["id"] for s in senders if s["label"] == "to the truck"],
                 "receiver": [r["id"] for r in receivers if r["label"] == "from the desk"],
                 "event": [s["id"] for s in sources if s["label"] == "to the truck Active"]}
        if all(found.values()):
            base = "/x-nmos/connection/v1.1/single/"
            if (request(port, base + "senders/" + found["sender"][0] + "/staged")[0] == 200 and
                    request(port, base + "receivers/" + found["receiver"][0] + "/staged")[0] == 200):
                return
        time.sleep(0.05)
    fail("the restored streams were not published within 3 s of the start: %s" % found)


def sign_requests(secret):
    global bearer
    bearer = "Bearer " + token(secret, {"sub": "controller"})


if sys.argv[1] in ("streams", "wide", "nameless", "pages"):
    if len(sys.argv) > 6:
        sign_requests(sys.argv[6])
    {"streams": streams, "wide": wide, "nameless": nameless, "pages": pages}[sys.argv[1]](sys.argv[2],
                                                                                       int(sys.argv[3]))
    sys.exit(1 if failures else 0)
mode, port = sys.argv[1], int(sys.argv[2])
if mode == "routes":
    routes(port)
elif mode == "tokens":
    tokens(port, sys.argv[3], int(sys.argv[4]) if len(sys.argv) > 4 else None)
elif mode == "nosecret":
    nosecret(port)
elif mode == "eventsenders":
    if len(sys.argv) > 4:
        sign_requests(sys.argv[4])
    eventsenders(port, sys.argv[3])
elif mode == "events":
    events(port, int(sys.argv[3]))
elif mode == "advertises":
    advertises(port, sys.argv[3])
elif mode == "soon":
    soon(port)
print("schemas %s" % ("checked" if nmos_schemas and getattr(nmos_schemas, "jsonschema", None) else "unchecked"))
sys.exit(1 if failures else 0)
