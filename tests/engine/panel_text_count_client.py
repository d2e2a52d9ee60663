"""Client of PanelCryptoProcessTest's text count case: an engine in no mesh
with another core. The roles "Ann" (key 74 sends texts to the user bob) and
"Bob" (key 81 receives texts from ann) and the users ann and bob are made
over gRPC; both panels ask for texts. ann texts bob: the reply counts 1 and
bob gets the text; the script prints "sent <msgId>". Once GO_FILE is there
(the test writes it when the engine has logged that no count follows), ann
asks for texts once more and the script prints "after: " and the types of
the frames ann got after the text's reply, up to that answer.
  SOCKET DATA_FOLDER PORT GO_FILE
"""

import os
import sys
import time

from panel_protocol_client import Panel, call, expect, fail, make_user

from orvex_grpc import Engine


def main():
    socket_path, folder, port, go_file = sys.argv[1:5]
    port = int(port)
    engine = Engine(socket_path)
    call(engine, "WebUserService", "SetRoles", {"roles": [
        {"roleId": 1, "name": "Ann", "allPartyLines": True, "hasKeys": True,
         "keys": [{"keyId": 74, "label": "Bob", "textMessaging": "KEY_TEXT_MESSAGING_BOTH",
                   "talkTargets": [{"webUserId": "bob"}]}]},
        {"roleId": 2, "name": "Bob", "allPartyLines": True, "hasKeys": True,
         "keys": [{"keyId": 81, "label": "Ann", "textMessaging": "KEY_TEXT_MESSAGING_RECEIVE",
                   "listenTargets": [{"webUserId": "ann"}]}]}]})
    make_user(engine, port, "ann", 1)
    make_user(engine, port, "bob", 2)
    ann, bob = Panel(port, "ann", role=1, folder=folder), Panel(port, "bob", role=2, folder=folder)
    for name, panel in (("ann", ann), ("bob", bob)):
        panel.connect()
        frame = {"type": "orvex.text_messages", "enabled": True}
        expect(name + " asks for texts", panel.ask(frame), dict(frame, status="success"))

    start = bob.count()
    with ann.cond:
        sent_at = len(ann.frames)
    reply = ann.ask({"type": "orvex.text_send", "keyId": 74, "text": "bob?"})
    expect("ann's reply", (reply["status"], reply["delivered"]), ("success", 1))
    got = bob.wait("bob's text", lambda f: f.get("type") == "orvex.text_message", start=start)
    expect("bob's text", (got["keyIds"], got["text"], got["direct"]), ([81], "bob?", True))
    print("sent %s" % reply["msgId"], flush=True)

    deadline = time.time() + 60
    while not os.path.exists(go_file):
        if time.time() > deadline:
            fail("the test did not say go")
        time.sleep(0.05)
    answer = ann.ask({"type": "orvex.text_messages", "enabled": True})
    with ann.cond:
        after = ann.frames[sent_at:]
    types = [f.get("type") for f in after[after.index(reply) + 1:after.index(answer)]]
    print("after: %s" % " ".join(types), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
