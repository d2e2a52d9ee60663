"""Every source of lines at once against the running engine (LogFloodProcessTest.cpp).

For SECONDS, from threads of its own: every unary method of the API called
with a request of bad values (numbers out of range, unknown enum values,
texts with control bytes, nested the same way); junk to the browser panel's
port (bytes that are no TLS or HTTP, and HTTP requests for paths that are
not there); junk datagrams and bad SIP requests to the SIP port; IS-05
PATCHes of bad and of good stagings in a loop; junk to the PTP ports. The
methods that end, restart or reset the engine, or that stream, are not
called. Prints one JSON object: how many of each were sent.

Usage: log_flood_client.py SOCKET ENGINE_ADDRESS NMOS_PORT PANEL_PORT SECONDS
"""

import http.client
import json
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "nmos"))
from free_ports import free_udp_port  # noqa: E402
from orvex_grpc import Engine, fail  # noqa: E402
import nmos_http  # noqa: E402

# Methods a bad request must not reach: they end or restart the engine, reset
# or replace its data, run for long by design, or ask hosts off this machine.
NOT_CALLED = ("Restart", "ResetToDefault", "ApplyUpdate", "Upload", "Restore", "Shutdown", "ResetIntermesh",
              "Export", "RunLinkTest", "Stop", "PublicIp", "WebPanelCertificates")

BAD_TEXT = "bad\x01\x7fname\\" + "x" * 40


def bad_request(engine, descriptor, depth=0):
    """A request of the type with every field set to a value no caller should send."""
    request = engine.message(descriptor)
    for field in descriptor.fields:
        if field.containing_oneof is not None and request.WhichOneof(field.containing_oneof.name):
            continue
        repeated = field.label == field.LABEL_REPEATED
        if field.type == field.TYPE_MESSAGE:
            if depth >= 3 or field.message_type.GetOptions().map_entry:
                continue
            item = bad_request(engine, field.message_type, depth + 1)
            if repeated:
                getattr(request, field.name).add().CopyFrom(item)
            else:
                getattr(request, field.name).CopyFrom(item)
            continue
        value = bad_value(field)
        if value is None:
            continue
        try:
            if repeated:
                getattr(request, field.name).append(value)
            else:
                setattr(request, field.name, value)
        except (TypeError, ValueError):
            pass
    return request


def bad_value(field):
    kinds = {field.TYPE_STRING: BAD_TEXT, field.TYPE_BYTES: b"\x00\xff" * 8, field.TYPE_BOOL: True,
             field.TYPE_DOUBLE: float("nan"), field.TYPE_FLOAT: float("inf"),
             field.TYPE_INT32: -2147483648, field.TYPE_SINT32: -2147483648, field.TYPE_SFIXED32: -2147483648,
             field.TYPE_INT64: -(2 ** 63), field.TYPE_SINT64: -(2 ** 63), field.TYPE_SFIXED64: -(2 ** 63),
             field.TYPE_UINT32: 2 ** 32 - 1, field.TYPE_FIXED32: 2 ** 32 - 1,
             field.TYPE_UINT64: 2 ** 64 - 1, field.TYPE_FIXED64: 2 ** 64 - 1, field.TYPE_ENUM: 9999}
    return kinds.get(field.type)


def api_methods(engine):
    methods = []
    for service_name, service in engine.services():
        for method in service.methods:
            if method.client_streaming or method.server_streaming:
                continue
            if any(word in method.name for word in NOT_CALLED):
                continue
            methods.append((service_name, method))
    return methods


def api_flood(socket_path, end, counts, threads=4):
    engine = Engine(socket_path)
    methods = api_methods(engine)
    requests = [(service, method.name, bad_request(engine, method.input_type)) for service, method in methods]
    counts["api_methods"] = len(requests)

    def caller(n):
        mine = Engine(socket_path)
        sent = 0
        while time.monotonic() < end:
            for service, name, request in requests[n::threads]:
                started = time.monotonic()
                try:
                    mine.invoke(service, name, request, timeout=10)
                except Exception:  # a refusal is what the flood is for
                    pass
                if time.monotonic() - started > 2:
                    counts.setdefault("slow", []).append(name)
                sent += 1
                if time.monotonic() >= end:
                    break
        counts["api_%d" % n] = sent
        mine.close()

    workers = [threading.Thread(target=caller, args=(n,)) for n in range(threads)]
    for worker in workers:
        worker.start()
    return workers


def loop(end, counts, name, step):
    def run():
        sent = 0
        while time.monotonic() < end:
            try:
                step()
            except OSError:
                time.sleep(0.01)
            sent += 1
        counts[name] = sent
    worker = threading.Thread(target=run)
    worker.start()
    return worker


def panel_junk(address, port):
    def step():
        with socket.create_connection((address, port), timeout=2) as connection:
            connection.sendall(b"\x16\x03\x01\x00\x05junk!" if step.turn % 2 else
                               b"GET /no/such/page/%d HTTP/1.1\r\nHost: x\r\n\r\n" % step.turn)
            step.turn += 1
            connection.settimeout(0.5)
            try:
                connection.recv(4096)
            except OSError:
                pass
    step.turn = 0
    return step


SIP_JUNK = [b"INVITE sip:x@%s SIP/2.0\r\nVia: garbage\r\n\r\n", b"\x00\x01junk" * 20,
            b"OPTIONS sip:a@b SIP/2.0\r\nContent-Length: 99999\r\n\r\n",
            b"REGISTER sip:a SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.9:9;branch=z9hG4bK%d\r\nFrom: <sip:a@b>;tag=1\r\n"
            b"To: <sip:a@b>\r\nCall-ID: %d\r\nCSeq: 1 REGISTER\r\nContent-Length: 0\r\n\r\n",
            b"INVITE sip:nobody@%s SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.9:9;branch=z9hG4bK%d\r\nFrom: <sip:x@y>;tag=2\r\n"
            b"To: <sip:nobody@z>\r\nCall-ID: i%d\r\nCSeq: 1 INVITE\r\nContact: <sip:x@192.0.2.9:9>\r\n"
            b"Content-Length: 0\r\n\r\n"]


def sip_junk(address, port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)

    def step():
        step.turn += 1
        for message in SIP_JUNK:
            data = message.replace(b"%s", address.encode()).replace(b"%d", str(step.turn).encode())
            sock.sendto(data, (address, port))
        time.sleep(0.001)
    step.turn = 0
    return step


def ptp_junk(address):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)

    def step():
        for port in (319, 320):
            # A header of a message type and version no one sends, then bytes.
            sock.sendto(bytes([0x0f, 0x07]) + b"\xff" * 42, (address, port))
            sock.sendto(bytes([0x0b, 0x02, 0x00, 0x40]) + b"\x00" * 60, (address, port))
        time.sleep(0.001)
    return step


def nmos_flood(address, port, end, counts, in_a, in_b):
    """PATCHes of the receiver's staging: moves between two ports, activated at once, and stagings that are
    refused; of the sender's too."""
    base = "/x-nmos/connection/v1.1/single"

    def run():
        sent = 0
        connection = http.client.HTTPConnection(address, port, timeout=5)
        kinds = []
        while time.monotonic() < end:
            try:
                if not kinds:
                    for kind in ("senders", "receivers"):
                        connection.request("GET", "%s/%s/" % (base, kind))
                        answer = connection.getresponse()
                        listed = json.loads(answer.read() or b"[]") if answer.status == 200 else []
                        kinds += [(kind, rid.strip("/")) for rid in listed]
                    kinds = kinds or [("receivers", "00000000-0000-0000-0000-000000000000")]
                kind, rid = kinds[sent % len(kinds)]
                leg = {"source_ip": "127.0.0.1", "destination_port": in_a if sent % 2 else in_b}
                bodies = [{"master_enable": True, "transport_params": [leg] if kind == "receivers" else [{}],
                           "activation": {"mode": "activate_immediate"}},
                          {"transport_params": [{"destination_port": "not a port"}]},
                          {"activation": {"mode": "activate_scheduled_absolute", "requested_time": "junk"}},
                          "not json {"]
                body = bodies[(sent // len(kinds)) % len(bodies)]
                connection.request("PATCH", "%s/%s/%s/staged" % (base, kind, rid),
                                   body if isinstance(body, str) else json.dumps(body),
                                   {"Content-Type": "application/json"})
                connection.getresponse().read()
            except (OSError, http.client.HTTPException, ValueError) as error:
                counts.setdefault("nmos_errors", repr(error))
                connection.close()
                connection = http.client.HTTPConnection(address, port, timeout=5)
                time.sleep(0.01)
            sent += 1
        counts["nmos_patches"] = sent
    worker = threading.Thread(target=run)
    worker.start()
    return worker


def wait_for_receiver(address, port, limit=20):
    """Until the node lists a receiver (the inbound stream's)."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            connection = http.client.HTTPConnection(address, port, timeout=2)
            connection.request("GET", "/x-nmos/connection/v1.1/single/receivers/")
            answer = connection.getresponse()
            listed = json.loads(answer.read() or b"[]") if answer.status == 200 else []
            connection.close()
            if listed:
                return True
        except (OSError, http.client.HTTPException, ValueError):
            pass
        time.sleep(0.1)
    return False


def wait_listening(address, port, limit=10):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            socket.create_connection((address, port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


def main(socket_path, address, nmos_port, panel_port, seconds):
    engine = Engine(socket_path)
    info = engine.invoke("SystemService", "GetServerInfo")
    # The panel serves once it has a certificate; the NMOS node has a receiver
    # and a sender to stage once there are streams.
    engine.call("SystemService", "GenerateWebPanelCertificates", {})
    engine.close()
    in_a, in_b = free_udp_port(), free_udp_port()
    nmos_http.add_streams(socket_path, in_a, free_udp_port())
    counts = {"panel_serving": wait_listening(address, panel_port), "receiver": wait_for_receiver(address, nmos_port)}
    end = time.monotonic() + seconds
    workers = api_flood(socket_path, end, counts)
    workers.append(loop(end, counts, "panel_connections", panel_junk(address, panel_port)))
    workers.append(loop(end, counts, "sip_rounds", sip_junk(address, info.sip_port)))
    workers.append(loop(end, counts, "ptp_rounds", ptp_junk(address)))
    workers.append(nmos_flood(address, nmos_port, end, counts, in_a, in_b))
    for worker in workers:
        worker.join()
    if counts.get("api_methods", 0) < 100:
        fail("only %d API methods to call" % counts.get("api_methods", 0))
    print(json.dumps(counts), flush=True)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]))
