"""What the python NMOS clients share: failures printed as they are found,
one HTTP request whose error statuses are answers like any other, JSON
documents judged by their schemas, and the engine's two test streams."""

import json
import urllib.error
import urllib.request

import nmos_schemas

failures = []


def fail(text):
    failures.append(text)
    print("FAIL " + text, flush=True)


def request(url, method="GET", body=None):
    """(status, headers, text); a body that is not bytes is sent as JSON."""
    data = body if isinstance(body, (bytes, type(None))) else json.dumps(body).encode()
    req = urllib.request.Request(url, method=method, data=data,
                                 headers={"Content-Type": "application/json"} if data is not None else {})
    try:
        with urllib.request.urlopen(req, timeout=10) as answer:
            return answer.status, dict(answer.headers), answer.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, dict(error.headers), error.read().decode()


HOST = "127.0.0.1"  # the engine's address; a controller on another host sets it


def local(port, path, method="GET", body=None):
    """request() of a path on the engine (HOST) at that port."""
    return request("http://%s:%d%s" % (HOST, port, path), method, body)


def judge(document, api, name, what):
    """A failure when the document does not pass that schema of the api ("is05", "is08" ...)."""
    try:
        nmos_schemas.check(document, api, name)
    except Exception as error:  # noqa: BLE001
        fail("%s does not pass %s: %s" % (what, name, str(error).splitlines()[0]))


def get_json(port, path, api, status=200, schema_name=None):
    """The JSON document of a GET on the engine, judged by its schema (error
    answers by error.json); None when the status is not the one expected."""
    got, headers, text = local(port, path)
    if got != status:
        fail("GET %s answered %d, not %d: %s" % (path, got, status, text))
        return None
    if headers.get("Content-Type") != "application/json":
        fail("GET %s content type %s" % (path, headers.get("Content-Type")))
    document = json.loads(text)
    if schema_name:
        judge(document, api, schema_name, "GET " + path)
    if got >= 400:
        judge(document, api, "error.json", "error of GET " + path)
    return document


def add_streams(socket_path, in_port, out_port, clock_reference=None):
    """Over gRPC: the L24 stereo inbound stream 11 "from the desk" from
    127.0.0.1:in_port and the L24 stereo outbound stream 21 "to the truck" to
    127.0.0.1:out_port."""
    from orvex_grpc import Engine, message
    engine = Engine(socket_path)
    add = message("AddInboundAudioStreamsRequest")
    s = add.inbound_streams.add(session_id=11, stream_name="from the desk", number_of_channels=2,
                                sample_rate=48000, codec=2, packet_time=3)
    s.remote_address.ip_address = "127.0.0.1"
    s.remote_address.port = in_port
    if clock_reference is not None:
        s.remote_address.clock_reference = clock_reference
    engine.call("InboundStreamService", "AddInboundAudioStreams", add)
    add = message("AddOutboundAudioStreamsRequest")
    s = add.streams.add(session_id=21, stream_name="to the truck", number_of_channels=2, sample_rate=48000,
                        codec=2, packet_time=3, session_version=1)
    s.destination_addresses.add(ip_address="127.0.0.1", port=out_port)
    engine.call("OutboundAudioService", "AddOutboundAudioStreams", add)
