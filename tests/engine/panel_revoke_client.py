"""Client of PanelHardeningProcessTest's Chromium revocation: headless Chromium
panels against the running engine, set up over gRPC (lines, roles, users).
Panel B (dave) listens on line 1. Panel A (carol, 440 Hz) talks on it until
carol is deleted; then panel C (ed, 600 Hz) talks on it until ed is reset.
Each time B hears the talker's tone, and within 3 s of the call it is gone
from B's analyser, the talker's websocket is closed, and a new socket of the
talker's page is refused its "/connect".
  SOCKET DATA_FOLDER PORT SPKI WAV_A WAV_B WAV_C
"""

import sys
import time

from panel_page import Page
from panel_protocol_client import call, expect, fail, make_user, set_up
from panel_intercom_client import heard

# A new socket of a page whose account was removed: the status of its "/connect".
RECONNECT_SCRIPT = r"""
const done = arguments[arguments.length - 1];
(async () => {
  try {
    const ws = new WebSocket('wss://' + location.host + '/ws');
    const token = await new Promise((resolve, reject) => {
      ws.onmessage = (event) => { const frame = JSON.parse(event.data); if (frame.token) resolve(frame.token); };
      ws.onclose = () => resolve(null);
      ws.onerror = reject;
      setTimeout(() => resolve(null), 5000);
    });
    const connect = await fetch('/connect', {method: 'POST', headers: {'Content-Type': 'application/json'},
                                             body: JSON.stringify({connToken: token, protocol: 4})});
    ws.close();
    done({connect: connect.status, token: !!token});
  } catch (e) {
    done({error: String(e)});
  }
})();
"""


def wait_heard(page, hz, wanted, timeout):
    """Seconds until page's analyser hears (wanted) or no longer hears the tone."""
    start = time.monotonic()
    while time.monotonic() - start < timeout:
        level = heard(page.spectrum(), hz)
        if (level > 30) == wanted:
            return time.monotonic() - start
        time.sleep(0.2)
    fail("B %s %d Hz within %.0f s: %s" % ("never heard" if wanted else "still hears", hz, timeout, page.spectrum()))


def talk_then_remove(engine, listener, talker, user, hz, method):
    expect(user + " joins to talk", talker.ask({"type": "orvex.join_party_line_talk", "id": 1}),
           {"type": "orvex.join_party_line_talk", "id": 1, "status": "success"})
    wait_heard(listener, hz, True, 20)
    print("B hears %s at %d Hz" % (user, hz), flush=True)
    call(engine, "WebUserService", method, {"userId": user})
    removed = time.monotonic()
    gone = wait_heard(listener, hz, False, 3)
    if not talker.closed(timeout=max(0.1, 3 - (time.monotonic() - removed))):
        fail("%s of %s: the panel's websocket is still open after 3 s" % (method, user))
    closed = time.monotonic() - removed
    print("%s of %s: tone gone from B after %.2f s, socket closed after %.2f s" % (method, user, gone, closed),
          flush=True)
    again = talker.driver.execute_async_script(RECONNECT_SCRIPT)
    if again.get("error") or again.get("connect") != 401:
        fail("%s of %s: a new socket's /connect: %s" % (method, user, again))
    print("%s of %s: a new socket is refused (/connect %d)" % (method, user, again["connect"]), flush=True)


def main():
    socket_path, folder, port, spki, wav_a, wav_b, wav_c = sys.argv[1:8]
    port = int(port)
    engine = set_up(socket_path, port)
    make_user(engine, port, "ed", 1)
    pages = []
    try:
        a = Page(port, spki, wav_a, folder)
        b = Page(port, spki, wav_b, folder)
        pages += [a, b]
        a.call("carol", 1)
        b.call("dave", 2)
        expect("dave listens", b.ask({"type": "orvex.join_party_line_listen", "id": 1}),
               {"type": "orvex.join_party_line_listen", "id": 1, "status": "success"})
        talk_then_remove(engine, b, a, "carol", 440, "DeleteUser")
        c = Page(port, spki, wav_c, folder)
        pages.append(c)
        c.call("ed", 1)
        talk_then_remove(engine, b, c, "ed", 600, "ResetUser")
    finally:
        for page in pages:
            page.quit()
    print("OK", flush=True)


if __name__ == "__main__":
    main()
