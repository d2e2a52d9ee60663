"""Panels of two engines of a mesh spoken to over their websockets (run
inside each engine's network namespace): texts and remote mic kills relayed
between the cores.
  talker SOCKET DATA_FOLDER PORT LINE   dave on this core talks on the line
        (an aiortc 440 Hz microphone, his key latched) and prints "pressed";
        erin, a listener on the line (an aiortc receiver), prints
        "heard <dB>" once the tone stands out of her audio; then dave prints
        "text <fromCoreId> <text>" for each text he is sent until a remote mic
        kill closes his key ("killed <frame>"), and erin prints
        "silent <dB before> <dB after>" once the tone is gone from her audio
  sender SOCKET DATA_FOLDER PORT LINE TEXT   carol texts the line from this
        core and prints "delivered <count>" once the other cores answered
  holder SOCKET DATA_FOLDER PORT LINE made|shared   dave signs in to this
        core's panel (his role and user made here, or shared by the mesh
        from another core: he signs in once they are there) and latches his
        key on the line (an aiortc 440 Hz microphone), prints "pressed",
        then "killed" once a remote mic
        kill closes it
  peer TARGET CA CERTIFICATE KEY NOBLE_DIR DATA_FOLDER FROM_CORE LINE_UUID TEXT
        a peer core of its own (python3-grpcio over mutual TLS) texts the
        line on the core at TARGET: the plain text is refused with
        "sealed_required" and the core's key, then sealed here (ML-KEM-768 of
        @noble/post-quantum, HKDF-SHA256 and AES-256-GCM of
        python3-cryptography) it is taken: prints "key <bytes>", then
        "sealed <overhead bytes>" and "delivered <count>"
"""

import asyncio
import base64
import json
import os
import sys
import time

import grpc
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "engine"))

from mesh_files_client import connect  # noqa: E402
from panel_crypto_client import Noble  # noqa: E402
from panel_protocol_client import Panel, Peer, call, expect, fail, level_at, make_user  # noqa: E402
from web_panel_client import curl  # noqa: E402

from aiortc_tone import RATE  # noqa: E402
from orvex_grpc import Engine, message  # noqa: E402

TONE_HZ = 440
# The tone stands this far over the median bin of erin's last second to be
# heard; after the kill it must stay under SILENT_DB (more than 20 dB lower).
HEARD_DB, SILENT_DB = 30, 10
# What a core's peer text is sealed with, as the cores seal it.
TEXT_KEY_LABEL = b"orvex mesh text v1"
AAD_PREFIX = b"orvex peer text:"


def prepare(socket_path, port, line, user, listener=None):
    """A role whose one key talks, listens and texts on the line, and the user in it. The
    mesh shares the roles of all cores: each core's role is named by its line. A listener
    gets a role of her own without keys (line + 1), never a text nor a kill."""
    engine = Engine(socket_path)
    roles = [{"roleId": line, "name": "Crew %d" % line, "allPartyLines": True, "hasKeys": True,
              "keys": [{"keyId": 1, "label": "Stage", "textMessaging": 3, "talkTargets": [{"partyLineId": line}],
                        "listenTargets": [{"partyLineId": line}]}]}]
    if listener:
        roles.append({"roleId": line + 1, "name": "Listeners %d" % line, "allPartyLines": True})
    call(engine, "WebUserService", "SetRoles", {"roles": roles})
    make_user(engine, port, user, line)
    if listener:
        make_user(engine, port, listener, line + 1)


def texts_on(panel):
    frame = {"type": "orvex.text_messages", "enabled": True}
    expect("texts on", panel.ask(frame), dict(frame, status="success"))


def samples(peer):
    return sum(len(chunk) for chunk in peer.received)


async def tone_level(peer, wanted, timeout, after=0):
    """Waits until wanted(level) holds for the tone's level in the last second
    the peer heard, once a second has come from sample after on; the level."""
    loop = asyncio.get_event_loop()
    deadline = loop.time() + timeout
    level = None
    while loop.time() < deadline:
        if samples(peer) - after >= RATE:
            level = level_at(peer.heard(1.0), TONE_HZ)
            if wanted(level):
                return level
        await asyncio.sleep(0.3)
    fail("the tone's level at the listener stays %s dB (%d samples)" % (level, samples(peer) - after))


def frame_after(panel, start, types, timeout):
    """The first frame of one of the types from index start on, and its index."""
    frame = panel.wait("one of " + ", ".join(types), lambda f: f.get("type") in types, timeout, start)
    with panel.cond:
        return frame, next(i for i, f in enumerate(panel.frames) if f is frame)


def talker(socket_path, folder, port, line):
    prepare(socket_path, port, line, "dave", listener="erin")
    panel = Panel(port, "dave", role=line, folder=folder)
    panel.connect()
    texts_on(panel)
    ear = Panel(port, "erin", role=line + 1, folder=folder)
    ear.connect()

    async def run():
        peer, listener = Peer(panel, TONE_HZ), Peer(ear)
        await peer.start()
        await listener.start()
        listen = {"type": "orvex.join_party_line_listen", "id": line}
        expect("erin listens", ear.ask(listen), dict(listen, status="success"))
        loop = asyncio.get_event_loop()
        talk = {"type": "orvex.key_talk", "keyId": 1, "active": True, "latched": True}
        panel.send(talk)
        print("pressed", flush=True)
        before = await tone_level(listener, lambda level: level >= HEARD_DB, 60)
        print("heard %.1f" % before, flush=True)
        start = 0
        while True:
            frame, index = await loop.run_in_executor(None, lambda: frame_after(
                panel, start, ("orvex.text_message", "orvex.rmk_killed"), 180))
            start = index + 1
            if frame["type"] == "orvex.rmk_killed":
                break
            print("text %s %s" % (frame.get("fromCoreId"), frame.get("text")), flush=True)
        killed_at = samples(listener)
        print("killed %s" % frame, flush=True)
        after = await tone_level(listener, lambda level: level < SILENT_DB, 30, killed_at)
        print("silent %.1f %.1f" % (before, after), flush=True)
        await peer.close()
        await listener.close()

    asyncio.run(run())
    return 0


def holder(socket_path, folder, port, line, made):
    if made:
        prepare(socket_path, port, line, "dave")
    else:
        deadline = time.time() + 60
        while curl(port, "POST", "/login", json.dumps({"userId": "dave", "password": "panel secret"}))[0] != 200:
            if time.time() > deadline:
                fail("dave's user does not reach this core")
            time.sleep(0.2)
    panel = Panel(port, "dave", role=line, folder=folder)
    panel.connect()

    async def run():
        peer = Peer(panel, TONE_HZ)
        await peer.start()
        start = panel.count()
        talk = {"type": "orvex.key_talk", "keyId": 1, "active": True, "latched": True}
        state = panel.ask(talk, "orvex.key_state")
        expect("dave's key talks", state.get("talking"), True)
        print("pressed", flush=True)
        killed = await asyncio.get_event_loop().run_in_executor(None, lambda: panel.wait(
            "the kill", lambda f: f.get("type") == "orvex.rmk_killed", 180, start))
        print("killed %s" % killed, flush=True)
        await peer.close()

    asyncio.run(run())
    return 0


def sender(socket_path, folder, port, line, text):
    prepare(socket_path, port, line, "carol")
    panel = Panel(port, "carol", role=line, folder=folder)
    panel.connect()
    texts_on(panel)
    start = panel.count()
    reply = panel.ask({"type": "orvex.text_send", "keyId": 1, "text": text})
    expect("carol's text", reply.get("status"), "success")
    done = panel.wait("the other cores' count", lambda f: f.get("type") == "orvex.text_delivered", 60, start)
    print("delivered %s" % done.get("delivered"), flush=True)
    return 0


def sealing_peer(target, ca, certificate, key, noble_dir, folder, from_core, line_uuid, text):
    api = connect(target, ca, certificate, key)
    request = message("DeliverPeerTextRequest")
    request.msg_id = "peer-%d" % time.time_ns()
    request.sent_at = int(time.time() * 1000)
    request.from_core_id = from_core
    request.from_user_id = "frank"
    request.line_uuids.append(line_uuid)
    request.text = text
    # A sender's id is held to a user id's length, the message's id to a
    # name's, where the relayed text arrives.
    long_sender = message("DeliverPeerTextRequest")
    long_sender.CopyFrom(request)
    long_sender.from_user_id = "f" * 3000000
    code, _, details = api.call("WebUserService", "DeliverPeerText", long_sender)
    expect("a 3 MB sender's answer", (code, details),
           (grpc.StatusCode.INVALID_ARGUMENT, "from_user_id is 3000000 bytes long, over the limit of 4096 bytes"))
    long_id = message("DeliverPeerTextRequest")
    long_id.CopyFrom(request)
    long_id.msg_id = "m" * 3000000
    code, _, details = api.call("WebUserService", "DeliverPeerText", long_id)
    expect("a 3 MB message id's answer", (code, details),
           (grpc.StatusCode.INVALID_ARGUMENT, "msg_id is 3000000 bytes long, over the limit of 256 bytes"))
    plain = api.invoke("WebUserService", "DeliverPeerText", request)
    expect("the plain text's answer", (plain.sealed_required, plain.delivered, plain.key_epoch != 0),
           (True, 0, True))
    print("key %d" % len(plain.public_key), flush=True)

    sealed = Noble(folder, noble_dir).encapsulate(base64.b64encode(plain.public_key).decode())
    secret = bytes.fromhex(sealed["secret"])
    text_key = HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=TEXT_KEY_LABEL).derive(secret)
    nonce = os.urandom(12)
    aad = AAD_PREFIX + ("%d:%s" % (from_core, request.msg_id)).encode()
    request.sealed_text = (base64.b64decode(sealed["ciphertext"]) + nonce +
                           AESGCM(text_key).encrypt(nonce, text.encode(), aad))
    request.key_epoch = plain.key_epoch
    request.ClearField("text")
    print("sealed %d" % (len(request.sealed_text) - len(text.encode())), flush=True)
    answer = api.invoke("WebUserService", "DeliverPeerText", request)
    expect("the sealed text's answer", (answer.sealed_required, answer.key_epoch), (False, plain.key_epoch))
    print("delivered %d" % answer.delivered, flush=True)
    return 0


def main():
    mode = sys.argv[1]
    if mode == "peer":
        target, ca, certificate, key, noble_dir, folder, from_core, line_uuid, text = sys.argv[2:11]
        return sealing_peer(target, ca, certificate, key, noble_dir, folder, int(from_core), line_uuid, text)
    socket_path, folder, port, line = sys.argv[2:6]
    if mode == "holder":
        return holder(socket_path, folder, int(port), int(line), sys.argv[6] == "made")
    if mode == "talker":
        return talker(socket_path, folder, int(port), int(line))
    return sender(socket_path, folder, int(port), int(line), sys.argv[6])


if __name__ == "__main__":
    sys.exit(main())
