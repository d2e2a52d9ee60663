"""SIP callers that lie, through the running engine (SipSpoofProcessTest.cpp).

An auto-answer account registered at kamailio with the allow list ["far"].
From another host, a sender writes INVITEs straight to the engine's SIP port
naming the allow-listed caller (From: sip:far@..., and FAR), one more from
the registrar's own host on another port, and one over TCP from the
registrar's host and its UDP port: each rings, for someone to answer, and is
cancelled; none is answered 200 and no audio reaches the sender. Baresip, registered as far, is answered through
kamailio. A spoofed INVITE left ringing (never cancelled) is ended with 480
at the engine's ring limit (RING_SECONDS here), and baresip's call then is
answered, not refused busy. A caller through kamailio that never ACKs the 200 has its call ended
within a few seconds and baresip's next call is answered, not refused busy. A
caller through kamailio that sends a thousand re-INVITEs in its dialog gets
each one answered (the engine's log of them is judged by the C++ side).

Usage: sip_spoof_client.py spoof <grpc socket> <domain> <baresip control port>
       <engine SIP address> <sender address> <registrar's network namespace>
"""

import socket
import subprocess
import sys
import time

from free_ports import free_udp_port
from orvex_grpc import Engine, fail
from sip_calls_client import Baresip, Stream, account, call_is_active, registration, sip, wait_for

OK = 1
ENGINE_ID = 5
RE_INVITES = 1000
# The engine's ring limit in this test (ORVEX_SIP_RING_MS).
RING_SECONDS = 3.0
# What a final answer may take on a loaded host; the engine answers at once.
ANSWER_LIMIT = 5.0


def sdp(address, port):
    return ("v=0\r\no=- 1 1 IN IP4 %s\r\ns=-\r\nc=IN IP4 %s\r\nt=0 0\r\nm=audio %d RTP/AVP 96\r\n"
            "a=rtpmap:96 opus/48000/2\r\n" % (address, address, port))


def request(method, uri, me, call_id, cseq, from_user, domain, tag, to_user="engine", to_tag="", body="",
            cseq_method=None):
    lines = ["%s %s SIP/2.0" % (method, uri),
             "Via: SIP/2.0/UDP %s;branch=z9hG4bK-%s-%d-%s;rport" % (me, call_id, cseq, method.lower()),
             "Max-Forwards: 70",
             "From: <sip:%s@%s>;tag=%s" % (from_user, domain, tag),
             "To: <sip:%s@%s>%s" % (to_user, domain, ";tag=" + to_tag if to_tag else ""),
             "Call-ID: %s" % call_id,
             "CSeq: %d %s" % (cseq, cseq_method or method),
             "Contact: <sip:%s@%s>" % (from_user, me)]
    if body:
        lines.append("Content-Type: application/sdp")
    lines.append("Content-Length: %d" % len(body.encode()))
    return ("\r\n".join(lines) + "\r\n\r\n" + body).encode()


def parse(data):
    text = data.decode(errors="replace")
    head = text.split("\r\n\r\n", 1)[0].split("\r\n")
    headers = {}
    for line in head[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            headers.setdefault(name.strip().lower(), []).append(value.strip())
    first = head[0]
    if first.startswith("SIP/2.0 "):
        return {"code": int(first[8:11]), "method": None, "headers": headers}
    return {"code": None, "method": first.split(" ", 1)[0], "headers": headers}


def tag_of(value):
    for part in value.split(";")[1:]:
        if part.strip().startswith("tag="):
            return part.strip()[4:]
    return ""


class Caller:
    """A raw SIP sender on one UDP socket (or, with tcp_port, a TCP connection from that port), with an RTP
    socket its SDP names."""

    def __init__(self, address, domain, tcp_port=None):
        self.address = address
        self.domain = domain
        self.tcp = tcp_port is not None
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM if self.tcp else socket.SOCK_DGRAM)
        if self.tcp:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, tcp_port if self.tcp else free_udp_port()))
        self.connected = False
        self.stream = b""
        self.rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.rtp.bind((address, free_udp_port()))
        self.rtp.setblocking(False)
        self.me = "%s:%d" % self.sock.getsockname()

    def send(self, data, target):
        if not self.tcp:
            self.sock.sendto(data, target)
            return
        if not self.connected:
            self.sock.connect(target)
            self.connected = True
        self.sock.sendall(data.replace(b"SIP/2.0/UDP", b"SIP/2.0/TCP"))

    def _whole_message(self):
        """Over TCP, the first whole message received (its head and the body its Content-Length gives)."""
        head, separator, _ = self.stream.partition(b"\r\n\r\n")
        if not separator:
            return None
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() in (b"content-length", b"l"):
                length = int(value.strip() or 0)
        end = len(head) + 4 + length
        if len(self.stream) < end:
            return None
        data, self.stream = self.stream[:end], self.stream[end:]
        return data

    def receive(self, limit):
        """The next message within the limit, or None."""
        end = time.monotonic() + limit
        while True:
            if self.tcp:
                data = self._whole_message()
                if data is not None:
                    message = parse(data)
                    message["source"] = self.sock.getpeername()
                    return message
            self.sock.settimeout(max(0.01, end - time.monotonic()))
            try:
                data, source = self.sock.recvfrom(65536)
            except socket.timeout:
                return None
            if not self.tcp:
                message = parse(data)
                message["source"] = source
                return message
            if not data:
                return None
            self.stream += data

    def final_answer(self, cseq_method="INVITE", limit=ANSWER_LIMIT, cseq=None):
        """The first final answer to our request of that method (and CSeq number, when given)."""
        end = time.monotonic() + limit
        while time.monotonic() < end:
            message = self.receive(end - time.monotonic())
            if message is None:
                break
            number, _, method = message["headers"].get("cseq", [""])[0].partition(" ")
            if message["code"] is not None and message["code"] >= 200 and method == cseq_method and \
                    (cseq is None or number == str(cseq)):
                return message
        return None

    def rtp_packets(self):
        count = 0
        while True:
            try:
                self.rtp.recv(2048)
            except BlockingIOError:
                return count
            count += 1

    def close(self):
        self.sock.close()
        self.rtp.close()


def spoofed_invite(caller, target, from_user):
    """An INVITE straight to the engine naming from_user. A call that rings is cancelled, so that the final
    answer comes after any answer the engine would have given at once: the final answer's code."""
    call_id = "spoof-%s-%d" % (from_user, time.monotonic_ns())
    uri = "sip:engine@%s:%d" % target
    invite = request("INVITE", uri, caller.me, call_id, 1, from_user, caller.domain, "s1",
                     body=sdp(caller.address, caller.rtp.getsockname()[1]))
    caller.send(invite, target)
    end = time.monotonic() + ANSWER_LIMIT
    while time.monotonic() < end:
        message = caller.receive(end - time.monotonic())
        if message is None:
            break
        code = message["code"]
        if code == 180:
            # Same branch as the INVITE: a CANCEL names the transaction it ends.
            caller.send(request("CANCEL", uri, caller.me, call_id, 1, from_user, caller.domain, "s1")
                        .replace(b"-cancel;", b"-invite;"), target)
        elif code is not None and code >= 200 and message["headers"].get("cseq", [""])[0].endswith("INVITE"):
            if code != 200:
                to_tag = tag_of(message["headers"]["to"][0])
                caller.send(request("ACK", uri, caller.me, call_id, 1, from_user, caller.domain, "s1", to_tag=to_tag)
                            .replace(b"-ack;", b"-invite;"), target)
            return code
    return None


def spoofed(status, caller, target, from_user, what):
    code = spoofed_invite(caller, target, from_user)
    if code == 200 or call_is_active(status):
        fail("%s: the engine answered an INVITE that names %r but did not come through its registrar"
             % (what, from_user))
    if code is None:
        fail("%s: no final answer" % what)
    # Audio flows only after a 200: nothing may have come.
    packets = caller.rtp_packets()
    if packets:
        fail("%s: %d RTP packets reached the sender" % (what, packets))
    print("%s: %d, no audio" % (what, code), flush=True)


def invite_beside_registrar(registrar_namespace, arguments, sender, refusal, shown):
    """One INVITE sent from the registrar's namespace by this script's "beside" command; fails when answered."""
    result = subprocess.run(["ip", "netns", "exec", registrar_namespace, "/usr/bin/python3", __file__, "beside"]
                            + arguments, capture_output=True, text=True, timeout=30)
    if result.returncode != 0:
        fail("the %s beside the registrar failed: %s%s" % (sender, result.stdout, result.stderr))
    code = int(result.stdout.strip().splitlines()[-1])
    if code == 200:
        fail("the engine answered an INVITE " + refusal)
    print("INVITE naming far %s: %d" % (shown, code), flush=True)


def spoofed_from_registrar_host(registrar_namespace, registrar_address, target, domain):
    """From the registrar's own address but another port: a program beside the registrar."""
    invite_beside_registrar(registrar_namespace, [registrar_address, target[0], str(target[1]), domain], "sender",
                            "from the registrar's address on another port",
                            "from the registrar's host, another port")


def spoofed_over_tcp_from_registrar(registrar_namespace, registrar_address, registrar_port, target, domain):
    """Over TCP from the registrar's own address and its UDP port number: another sender all the same."""
    invite_beside_registrar(registrar_namespace,
                            [registrar_address, target[0], str(target[1]), domain, str(registrar_port)], "TCP sender",
                            "over TCP from the registrar's address and UDP port",
                            "over TCP from the registrar's address and UDP port")


def run_beside(address, host, port, domain, tcp_port=None):
    caller = Caller(address, domain, None if tcp_port is None else int(tcp_port))
    print(spoofed_invite(caller, (host, int(port)), "far"), flush=True)
    caller.close()


def left_ringing(caller, target, bs, status):
    """A spoofed INVITE that rings and is never cancelled: the engine ends it at its ring limit, and the
    allow-listed caller is answered after it."""
    call_id = "ringing-%d" % time.monotonic_ns()
    uri = "sip:engine@%s:%d" % target
    caller.send(request("INVITE", uri, caller.me, call_id, 1, "far", caller.domain, "s1",
                        body=sdp(caller.address, caller.rtp.getsockname()[1])), target)
    rang = None
    final = None
    end = time.monotonic() + RING_SECONDS + 10
    while time.monotonic() < end and final is None:
        message = caller.receive(end - time.monotonic())
        if message is None:
            break
        if message["headers"].get("call-id", [""])[0] != call_id:
            continue  # an earlier call's retransmission
        if message["code"] == 180 and rang is None:
            rang = time.monotonic()
        elif message["code"] is not None and message["code"] >= 200:
            final = message
    if rang is None or final is None:
        fail("the INVITE left ringing: %s" % ("no 180" if rang is None else "no final answer"))
    took = time.monotonic() - rang
    if final["code"] != 480:
        fail("the INVITE left ringing ended %d, not 480" % final["code"])
    caller.send(request("ACK", uri, caller.me, call_id, 1, "far", caller.domain, "s1",
                        to_tag=tag_of(final["headers"]["to"][0])).replace(b"-ack;", b"-invite;"), target)
    if took < RING_SECONDS - 0.5 or took > RING_SECONDS + 3:
        fail("the INVITE left ringing ended after %.1f s, the ring limit is %.0f s" % (took, RING_SECONDS))
    print("an INVITE left ringing: 480 after %.1f s" % took, flush=True)
    answered_next(bs, caller.domain, status, "the ringing one")


def answered_next(bs, domain, status, after):
    """Baresip's call is answered at once (the account is not left busy), then hung up."""
    mark = bs.mark()
    bs.command("dial", "sip:engine@" + domain)
    closed_or_up = wait_for("baresip's call after " + after,
                            lambda: bs.event("CALL_ESTABLISHED", mark) or bs.event("CALL_CLOSED", mark), 20)
    if closed_or_up.get("type") != "CALL_ESTABLISHED":
        fail("baresip's call after %s ended: %r" % (after, closed_or_up.get("param")))
    wait_for("the engine's active call", lambda: call_is_active(status))
    print("baresip's call after %s answered" % after, flush=True)
    bs.command("hangup")
    wait_for("baresip's end of the call", lambda: bs.event("CALL_CLOSED", mark))
    wait_for("the engine's end of the call", lambda: not call_is_active(status))


def through_registrar(caller, registrar, call_id, from_user="far"):
    """An INVITE through kamailio, answered; the 200 or a failure."""
    caller.send(request("INVITE", "sip:engine@" + caller.domain, caller.me, call_id, 1, from_user, caller.domain,
                        "r1", body=sdp(caller.address, caller.rtp.getsockname()[1])), registrar)
    answer = caller.final_answer()
    if answer is None or answer["code"] != 200:
        fail("the INVITE %s through the registrar got %s, not 200" % (call_id, answer and answer["code"]))
    return answer


def unacknowledged(caller, registrar, bs, status):
    call_id = "no-ack-%d" % time.monotonic_ns()
    started = time.monotonic()
    through_registrar(caller, registrar, call_id)
    # Never ACKed: the 200 comes again and again, then the engine ends the call.
    bye = None
    end = time.monotonic() + 20
    while time.monotonic() < end and bye is None:
        message = caller.receive(end - time.monotonic())
        if message and message["method"] == "BYE":
            bye = message
    freed_after = time.monotonic() - started
    if bye is None:
        fail("the unacknowledged call was not ended within 20 s")
    if freed_after > 8:
        fail("the unacknowledged call held the account for %.1f s" % freed_after)
    print("an INVITE answered and never acknowledged: BYE after %.1f s" % freed_after, flush=True)
    answered_next(bs, caller.domain, status, "the unacknowledged one")


def re_invites(caller, registrar, target):
    call_id = "re-invite-%d" % time.monotonic_ns()
    answer = through_registrar(caller, registrar, call_id)
    to_tag = tag_of(answer["headers"]["to"][0])
    uri = "sip:engine@%s:%d" % target

    def ack(cseq):
        caller.send(request("ACK", uri, caller.me, call_id, cseq, "far", caller.domain, "r1", to_tag=to_tag),
                    target)

    ack(1)
    started = time.monotonic()
    body = sdp(caller.address, caller.rtp.getsockname()[1])
    for cseq in range(2, RE_INVITES + 2):
        caller.send(request("INVITE", uri, caller.me, call_id, cseq, "far", caller.domain, "r1", to_tag=to_tag,
                            body=body), target)
        answer = caller.final_answer(cseq=cseq)
        if answer is None or answer["code"] != 200:
            fail("re-INVITE %d got %s" % (cseq - 1, answer and answer["code"]))
        ack(cseq)
    took = time.monotonic() - started
    caller.send(request("BYE", uri, caller.me, call_id, RE_INVITES + 2, "far", caller.domain, "r1", to_tag=to_tag),
                target)
    answer = caller.final_answer("BYE")
    if answer is None or answer["code"] != 200:
        fail("BYE after the re-INVITEs got %s" % (answer and answer["code"]))
    print("%d re-INVITEs answered in %.1f s" % (RE_INVITES, took), flush=True)


def run_spoof(socket_path, domain, control_port, engine_address, sender_address, registrar_namespace):
    engine = Engine(socket_path)
    bs = Baresip(control_port)
    status = Stream(engine, "ListenForSipStatus", "ListenForSipStatusRequest", "SipStatusUpdate", {})
    reply = sip(engine, "AddSipAccounts", {"accounts": [
        account(ENGINE_ID, "engine", "engine-secret", domain, autoAnswer=True, allowList=["far"])]})
    if list(reply.status) != [OK]:
        fail("AddSipAccounts: " + str(reply))
    wait_for("REGISTERED", lambda: registration(status, ENGINE_ID) == 3, 30)
    target = (engine_address, engine.invoke("SystemService", "GetServerInfo").sip_port)
    registrar_address, registrar_port = domain.rsplit(":", 1)
    registrar = (registrar_address, int(registrar_port))

    caller = Caller(sender_address, domain)
    spoofed(status, caller, target, "far", "INVITE naming far from another host")
    spoofed(status, caller, target, "FAR", "INVITE naming FAR from another host")
    spoofed_from_registrar_host(registrar_namespace, registrar_address, target, domain)
    spoofed_over_tcp_from_registrar(registrar_namespace, registrar_address, registrar_port, target, domain)

    # Baresip as far, through the registrar: answered with nobody on the engine's side.
    mark = bs.mark()
    bs.command("dial", "sip:engine@" + domain)
    wait_for("baresip's established call", lambda: bs.event("CALL_ESTABLISHED", mark), 20)
    wait_for("the engine's active call", lambda: call_is_active(status))
    print("far through the registrar: answered", flush=True)
    bs.command("hangup")
    wait_for("baresip's end of the call", lambda: bs.event("CALL_CLOSED", mark))
    wait_for("the engine's end of the call", lambda: not call_is_active(status))

    left_ringing(caller, target, bs, status)
    unacknowledged(caller, registrar, bs, status)
    re_invites(caller, registrar, target)
    caller.close()
    status.close()
    engine.close()


if __name__ == "__main__":
    if sys.argv[1] == "spoof":
        run_spoof(*sys.argv[2:8])
    elif sys.argv[1] == "beside":
        run_beside(*sys.argv[2:7])
    else:
        fail("unknown mode " + sys.argv[1])
