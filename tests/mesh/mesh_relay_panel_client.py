"""Panels of two engines of a mesh spoken to over their websockets (run
inside each engine's network namespace): texts and remote mic kills relayed
between the cores.
  talker SOCKET DATA_FOLDER PORT LINE   dave on this core talks on the line
        (an aiortc 440 Hz microphone, his key latched) and prints "pressed";
        then prints "text <fromCoreId> <text>" for the text he is sent and
        "killed <by>" when a remote mic kill closes his key
  sender SOCKET DATA_FOLDER PORT LINE TEXT   carol texts the line from this
        core and prints "delivered <count>" once the other cores answered
"""

import asyncio
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "engine"))

from panel_protocol_client import Panel, Peer, call, expect, make_user  # noqa: E402

from orvex_grpc import Engine  # noqa: E402


def prepare(socket_path, port, line, user):
    """A role whose one key talks, listens and texts on the line, and the user in it. The
    mesh shares the roles of all cores: each core's role is named by its line."""
    engine = Engine(socket_path)
    call(engine, "WebUserService", "SetRoles", {"roles": [{
        "roleId": line, "name": "Crew %d" % line, "allPartyLines": True, "hasKeys": True,
        "keys": [{"keyId": 1, "label": "Stage", "textMessaging": 3, "talkTargets": [{"partyLineId": line}],
                  "listenTargets": [{"partyLineId": line}]}]}]})
    make_user(engine, port, user, line)


def texts_on(panel):
    frame = {"type": "orvex.text_messages", "enabled": True}
    expect("texts on", panel.ask(frame), dict(frame, status="success"))


def talker(socket_path, folder, port, line):
    prepare(socket_path, port, line, "dave")
    panel = Panel(port, "dave", role=line, folder=folder)
    panel.connect()
    texts_on(panel)

    async def run():
        peer = Peer(panel, 440)
        await peer.start()
        loop = asyncio.get_event_loop()
        talk = {"type": "orvex.key_talk", "keyId": 1, "active": True, "latched": True}
        panel.send(talk)
        print("pressed", flush=True)
        text = await loop.run_in_executor(None, lambda: panel.wait(
            "a relayed text", lambda f: f.get("type") == "orvex.text_message", 120))
        print("text %s %s" % (text.get("fromCoreId"), text.get("text")), flush=True)
        killed = await loop.run_in_executor(None, lambda: panel.wait(
            "the remote mic kill", lambda f: f.get("type") == "orvex.rmk_killed", 120))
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


def main():
    mode, socket_path, folder, port, line = sys.argv[1:6]
    if mode == "talker":
        return talker(socket_path, folder, int(port), int(line))
    return sender(socket_path, folder, int(port), int(line), sys.argv[6])


if __name__ == "__main__":
    sys.exit(main())
