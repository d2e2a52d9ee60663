"""Client of PanelWebProcessTest: what the hand does on the panel
application's keys, with Chromium's own input (DevTools Input.dispatchMouseEvent
and Input.dispatchTouchEvent) on two pages on their real clocks. A holds its
talk key, B listens to the line; what the engine says of the key
(WebUserService/GetPanelKeyStates) and the level of what B receives, sampled
in B's page every 5 ms, are judged against the moment the pointer is lifted
(and, in MODE "starve", against the press, before and after the engine is
starved of its CPUs).
  SOCKET DATA_FOLDER PORT SPKI WAV_A WAV_B ARTEFACTS DIST MODE
"""

import json
import math
import os
import signal
import sys
import threading
import time

from orvex_grpc import Engine, fail
from panel_web_client import Visit, signed_in_to_keys
from panel_protocol_client import call, make_user

# B's received audio: its RMS level in dBFS every 5 ms, as (epoch ms, dB), over
# 1024 samples (21 ms), in window.orvexLevels.
SAMPLE_LEVELS = r"""
const audio = document.querySelector('#remote-audio');
if (!audio || !audio.srcObject) return false;
if (!window.orvexLevels) {
  const context = new AudioContext({sampleRate: 48000});
  const analyser = context.createAnalyser();
  analyser.fftSize = 1024;
  context.createMediaStreamSource(audio.srcObject).connect(analyser);
  const samples = new Float32Array(analyser.fftSize);
  window.orvexLevels = [];
  setInterval(() => {
    if (context.state !== 'running') context.resume().catch(() => {});
    analyser.getFloatTimeDomainData(samples);
    let sum = 0;
    for (const s of samples) sum += s * s;
    const db = sum > 0 ? 10 * Math.log10(sum / samples.length) : -200;
    window.orvexLevels.push([performance.timeOrigin + performance.now(), db]);
    if (window.orvexLevels.length > 4000) window.orvexLevels.splice(0, 1000);
  }, 5);
}
return true;
"""

TALK = ".key[data-key-id='1'] .key-talk"
LINE_TALK = ".line[data-line-id='1'] .line-talk"
QUIET_DB = -40.0


def centre(visit, selector):
    box = visit.js("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                   "return [r.left + r.width / 2, r.top + r.height / 2];", selector)
    return box[0], box[1]


class Hand:
    """A pointer of one kind ("mouse" or "touch") on a page, through DevTools."""

    def __init__(self, visit, kind):
        self.visit, self.kind = visit, kind

    def cdp(self, method, params):
        self.visit.driver.execute_cdp_cmd(method, params)

    def down(self, selector):
        x, y = centre(self.visit, selector)
        self.at = (x, y)
        if self.kind == "mouse":
            self.cdp("Input.dispatchMouseEvent", {"type": "mouseMoved", "x": x, "y": y})
            self.cdp("Input.dispatchMouseEvent", {"type": "mousePressed", "x": x, "y": y, "button": "left",
                                                  "buttons": 1, "clickCount": 1})
        else:
            self.cdp("Input.dispatchTouchEvent", {"type": "touchStart", "touchPoints": [{"x": x, "y": y}]})
        return time.time()

    def up(self):
        x, y = self.at
        if self.kind == "mouse":
            self.cdp("Input.dispatchMouseEvent", {"type": "mouseReleased", "x": x, "y": y, "button": "left",
                                                  "buttons": 0, "clickCount": 1})
        else:
            self.cdp("Input.dispatchTouchEvent", {"type": "touchEnd", "touchPoints": []})
        return time.time()


def key_on_one_line(engine, *roles):
    """Party line 1 "Alpha", and role 1 "Keys" with key 1 talking and listening on it (and the other roles given)."""
    call(engine, "PartyLineService", "AddPartyLines", {"partylines": [{"partyLineId": 1, "partyLineName": "Alpha"}]})
    call(engine, "WebUserService", "SetRoles", {"roles": [
        {"roleId": 1, "name": "Keys", "allPartyLines": True, "hasKeys": True,
         "keys": [{"keyId": 1, "label": "Alpha", "talkTargets": [{"partyLineId": 1}],
                   "listenTargets": [{"partyLineId": 1}]}]}] + list(roles)})


def key_view(engine, user):
    """(talk pressed, talk latched) of key 1 on the user's live panel."""
    view = engine.invoke("WebUserService", "GetPanelKeyStates", {"web_user_id": user})
    for panel in view.panels:
        if panel.live:
            for key in panel.keys:
                if key.key_id == 1:
                    return key.talk_pressed, key.talk_latched
    return None


def engine_waits(engine, user, wanted, limit):
    """Seconds until key 1 of the user's panel is (pressed, latched) == wanted; None past the limit."""
    start = time.time()
    while time.time() - start < limit:
        if key_view(engine, user) == wanted:
            return time.time() - start
        time.sleep(0.005)
    return None


def levels_since(visit, since):
    return visit.js("return window.orvexLevels.filter(l => l[0] >= arguments[0]);", since * 1000.0)


def quiet_after(b, lifted, settle=1.0):
    """Seconds from the lift until what B receives stays below QUIET_DB for the rest of `settle` s."""
    time.sleep(settle)
    samples = levels_since(b, lifted)
    loud = [t for t, db in samples if db >= QUIET_DB]
    if not samples:
        fail("B sampled nothing after the lift")
    return (max(loud) / 1000.0 - lifted) if loud else 0.0, max(db for _, db in samples)


def loud_now(b, window=0.2):
    samples = levels_since(b, time.time() - window)
    return max((db for _, db in samples), default=-200)


def hands(engine, folder, port, spki, wav_a, wav_b, artefacts, dist):
    key_on_one_line(engine, {"roleId": 2, "name": "Lines", "allPartyLines": True, "partyLineIds": [1]})
    make_user(engine, port, "carol", 1)
    make_user(engine, port, "dave", 1)
    make_user(engine, port, "frank", 2)
    a = Visit(port, spki, wav_a, folder, timing={})
    b = Visit(port, spki, wav_b, folder, timing={})
    c = None
    try:
        signed_in_to_keys(((a, "carol"), (b, "dave")))
        b.click(".key[data-key-id='1'] .key-listen")
        b.wait("B listens", "return document.querySelector(\".key[data-key-id='1'] .key-listen\").classList.contains('on');")
        b.wait("B's received audio sampled", SAMPLE_LEVELS)
        time.sleep(0.5)
        if loud_now(b) >= QUIET_DB:
            fail("B receives %.1f dBFS before anyone talks" % loud_now(b))

        rows = []
        for kind in ("mouse", "touch"):
            hand = Hand(a, kind)
            for held in (0.3, 1.0, 3.0):
                a.js("document.querySelector(arguments[0]).orvexDrawn = true;", TALK)
                frames = a.js("return window.orvexFrames.length;")
                down = hand.down(TALK)
                pressed = engine_waits(engine, "carol", (True, False), 2.0)
                if pressed is None:
                    fail("%s hold of %.1f s: the engine never had the key pressed (%s)" % (kind, held, key_view(engine, "carol")))
                # The engine's key state arrives during the hold and the card is drawn anew;
                # a key state frame given to the page's dispatch on top changes nothing.
                a.wait("the key state during the hold", "return window.orvexFrames.slice(arguments[0]).some("
                       "f => f.type === 'orvex.key_state' && f.keyId === 1 && f.talking);", frames)
                a.js("window.orvexPanel.onFrame(arguments[0]);", json.dumps(
                    {"type": "orvex.key_state", "status": "success", "keyId": 1, "talking": True, "listening": False,
                     "talkLatched": False, "listenLatched": False}))
                time.sleep(max(0.0, down + held - time.time()))
                redrawn = a.js("return !document.querySelector(arguments[0]).orvexDrawn;", TALK)
                heard = loud_now(b, 0.15) if held >= 1.0 else None
                lifted = hand.up()
                held_for = lifted - down
                released = engine_waits(engine, "carol", (False, False), 2.0)
                quiet, peak = quiet_after(b, lifted)
                still = key_view(engine, "carol")
                time.sleep(1.0)
                later = key_view(engine, "carol")
                rows.append((kind, held, redrawn, heard, released, quiet, still, later))
                print("%s hold of %.1f s (%.2f s): card redrawn during the hold %s, B heard %s dBFS while held; the engine "
                      "released the key %s ms after the lift, B below %.0f dBFS %.0f ms after it (loudest %.1f); "
                      "key then %s, 1 s later %s" % (
                          kind, held, held_for, redrawn, "%.1f" % heard if heard is not None else "-",
                          "%.0f" % (released * 1000) if released is not None else "never", QUIET_DB, quiet * 1000,
                          peak, still, later), flush=True)
                if not redrawn:
                    fail("the talk key's card was not drawn anew during the hold: the case proves nothing")
                if heard is not None and heard < QUIET_DB:
                    fail("B did not hear A's talk while held (%.1f dBFS)" % heard)
                if released is None or released > 0.2:
                    fail("%s hold of %.1f s: the engine released the key after %s s" % (kind, held, released))
                if quiet > 0.3:
                    fail("%s hold of %.1f s: B still heard A %.0f ms after the lift" % (kind, held, quiet * 1000))
                if later != (False, False):
                    fail("%s hold of %.1f s: the key is %s a second after the lift" % (kind, held, later))

            # A tap latches, a second tap releases.
            hand.down(TALK)
            hand.up()
            latched = engine_waits(engine, "carol", (False, True), 2.0)
            time.sleep(0.5)
            if latched is None or key_view(engine, "carol") != (False, True):
                fail("%s tap: the key is %s, not latched" % (kind, key_view(engine, "carol")))
            hand.down(TALK)
            lifted = hand.up()
            released = engine_waits(engine, "carol", (False, False), 2.0)
            quiet, _ = quiet_after(b, lifted)
            print("%s tap latched the key; a second tap released it %s ms after its lift, B quiet after %.0f ms"
                  % (kind, "%.0f" % (released * 1000) if released is not None else "never", quiet * 1000), flush=True)
            if released is None or released > 0.2 or quiet > 0.3:
                fail("%s second tap: released after %s s, B quiet after %.2f s" % (kind, released, quiet))

        # A pointer the page loses ends a momentary talk: the window losing its focus,
        # the page hidden, the panel's connection lost.
        hand = Hand(a, "mouse")
        lost = [("the window's blur", "window.dispatchEvent(new Event('blur'));"),
                ("the page hidden", "Object.defineProperty(document, 'visibilityState', {value: 'hidden', configurable: true});"
                                    "document.dispatchEvent(new Event('visibilitychange'));"
                                    "Object.defineProperty(document, 'visibilityState', {value: 'visible', configurable: true});"),
                ("the connection lost", "window.orvexSocket.close();")]
        for what, script in lost:
            hand.down(TALK)
            if engine_waits(engine, "carol", (True, False), 2.0) is None:
                fail("%s: the key was never pressed" % what)
            time.sleep(0.5)
            a.js(script)
            gone = engine_waits(engine, "carol", (False, False), 5.0)
            if what == "the connection lost":
                a.wait("reconnected", "return document.querySelector('#connection-state').dataset.state === 'connected';",
                       timeout=40)
                gone = engine_waits(engine, "carol", (False, False), 5.0)
            hand.up()
            time.sleep(0.5)
            print("held, then %s: the key released (%s), after the lift %s" % (what, gone is not None,
                                                                              key_view(engine, "carol")), flush=True)
            if gone is None or key_view(engine, "carol") != (False, False):
                fail("held, then %s: the key is %s" % (what, key_view(engine, "carol")))

        # dave's one browser listens on key 1; a line added to the key gives it
        # its own stored state back ("orvex.key_sync"): it listens again and
        # shows no other device.
        call(engine, "PartyLineService", "AddPartyLines", {"partylines": [{"partyLineId": 2, "partyLineName": "Bravo"}]})
        frames = b.js("return window.orvexFrames.length;")
        call(engine, "WebUserService", "SetRoles", {"roles": [
            {"roleId": 1, "name": "Keys", "allPartyLines": True, "hasKeys": True,
             "keys": [{"keyId": 1, "label": "Alpha", "talkTargets": [{"partyLineId": 1}],
                       "listenTargets": [{"partyLineId": 1}, {"partyLineId": 2}]}]},
            {"roleId": 2, "name": "Lines", "allPartyLines": True, "partyLineIds": [1]}]})
        sync = b.wait("B's own key given back", "return window.orvexFrames.slice(arguments[0]).find("
                      "f => f.type === 'orvex.key_sync' && f.keyId === 1) || null;", frames)
        b.wait("B listens again", "return window.orvexFrames.slice(arguments[0]).some(f => f.type === 'orvex.key_state' "
               "&& f.keyId === 1 && f.listening);", frames)
        time.sleep(0.5)
        tag = b.js("const t = document.querySelector(\".key[data-key-id='1'] .key-synced\"); return t ? t.textContent : '';")
        print("one browser's key given back after a role edit: %s; the key's tag %r" % (json.dumps(sync), tag), flush=True)
        if tag or sync.get("listeningElsewhere") is not False:
            fail("dave's one browser shows %r for its own key (%s)" % (tag, sync))

        # The party-line panel's Talk toggles when pressed.
        c = Visit(port, spki, wav_a, folder, timing={})
        c.sign_in("frank", "panel secret")
        c.shown(LINE_TALK, timeout=30)
        c.wait("connected", "return document.querySelector('#connection-state').dataset.state === 'connected';", timeout=30)
        for kind in ("mouse", "touch"):
            hand = Hand(c, kind)
            for wanted in (True, False):
                frames = c.js("return window.orvexFrames.length;")
                pressed = hand.down(LINE_TALK)
                answer = "orvex.%s_party_line_talk" % ("join" if wanted else "leave")
                c.wait(answer + " while held", "return window.orvexFrames.slice(arguments[0]).some("
                       "f => f.type === arguments[1] && f.status === 'success');", frames, answer, timeout=5)
                took = time.time() - pressed
                shown = c.js("return document.querySelector(arguments[0]).classList.contains('on');", LINE_TALK)
                hand.up()
                time.sleep(0.3)
                after = c.js("return document.querySelector(arguments[0]).classList.contains('on');", LINE_TALK)
                print("party-line Talk by %s: %s %.0f ms after the press, still held; shown %s, after the lift %s"
                      % (kind, answer, took * 1000, shown, after), flush=True)
                if shown != wanted or after != wanted:
                    fail("party-line Talk by %s: shown %s while held, %s after the lift" % (kind, shown, after))
    finally:
        for visit in (a, b, c):
            if visit:
                visit.page.quit()


KEYS = {"Space": {"key": " ", "code": "Space", "windowsVirtualKeyCode": 32, "text": " "},
        "Enter": {"key": "Enter", "code": "Enter", "windowsVirtualKeyCode": 13, "text": "\r"}}


def key_event(visit, kind, name):
    """A key of the keyboard pressed ("keyDown") or let go ("keyUp") through DevTools."""
    params = dict(KEYS[name], type=kind)
    if kind == "keyUp":
        params.pop("text")
    visit.driver.execute_cdp_cmd("Input.dispatchKeyEvent", params)
    return time.time()


def keyboard(engine, folder, port, spki, wav_a, wav_b, artefacts, dist):
    """The keyboard on a focused talk key, with Chromium's own key events: Space
    held talks while held (the card drawn anew meanwhile), Enter latches and a
    second Enter releases, a blur ends a held Space; a tap while the page
    reconnects is refused beside the key at once and never pressed later."""
    key_on_one_line(engine)
    make_user(engine, port, "carol", 1)
    a = Visit(port, spki, wav_a, folder, timing={})
    try:
        signed_in_to_keys(((a, "carol"),))
        # A headless window has no focus of its own: the page is given it, as a window in front has.
        a.driver.execute_cdp_cmd("Emulation.setFocusEmulationEnabled", {"enabled": True})
        focus = "document.querySelector(arguments[0]).focus();"
        focused = "return document.activeElement === document.querySelector(arguments[0]);"
        a.js(focus, TALK)
        if not a.js(focused, TALK):
            fail("the talk key could not be focused")
        a.js("window.orvexKeyEvents = []; for (const t of ['keydown', 'keyup', 'focusout'])"
             " document.addEventListener(t, (e) => window.orvexKeyEvents.push(t + ':' + (e.key || '') + ':' +"
             " (e.target.className || '')), true);")
        down = key_event(a, "keyDown", "Space")
        pressed = engine_waits(engine, "carol", (True, False), 2.0)
        if pressed is None:
            fail("Space: the engine never had the key pressed; the page saw %s, sent %s" % (
                a.js("return window.orvexKeyEvents;"), a.js("return window.orvexSent.slice(-5);")))
        a.wait("the key state drawn during the hold", "return document.querySelector(arguments[0]).classList.contains('on');",
               TALK, timeout=5)
        time.sleep(max(0.0, down + 1.0 - time.time()))
        held = key_view(engine, "carol")
        still_focused = a.js(focused, TALK)
        up = key_event(a, "keyUp", "Space")
        released = engine_waits(engine, "carol", (False, False), 2.0)
        print("Space held 1 s: pressed after %s s, %s while held, focus kept %s; released %s s after the key went up"
              % (pressed, held, still_focused, released), flush=True)
        if pressed is None or held != (True, False) or released is None or released > 0.2 or not still_focused:
            fail("Space: pressed %s, held %s, focus %s, released %s" % (pressed, held, still_focused, released))

        key_event(a, "keyDown", "Enter")
        key_event(a, "keyUp", "Enter")
        latched = engine_waits(engine, "carol", (False, True), 2.0)
        a.wait("drawn latched", "return document.querySelector(arguments[0]).textContent === 'Latched';", TALK, timeout=5)
        time.sleep(0.3)
        key_event(a, "keyDown", "Enter")
        key_event(a, "keyUp", "Enter")
        unlatched = engine_waits(engine, "carol", (False, False), 2.0)
        print("Enter latched after %s s; a second Enter released after %s s" % (latched, unlatched), flush=True)
        if latched is None or unlatched is None:
            fail("Enter: latched %s, released %s" % (latched, unlatched))

        key_event(a, "keyDown", "Space")
        if engine_waits(engine, "carol", (True, False), 2.0) is None:
            fail("Space before the blur: the key was never pressed")
        a.js("document.activeElement.blur();")
        blurred = engine_waits(engine, "carol", (False, False), 2.0)
        key_event(a, "keyUp", "Space")
        a.js(focus, TALK)
        key_event(a, "keyDown", "Space")
        if engine_waits(engine, "carol", (True, False), 2.0) is None:
            fail("Space before the window's blur: the key was never pressed")
        a.js("window.dispatchEvent(new Event('blur'));")
        window_blurred = engine_waits(engine, "carol", (False, False), 2.0)
        key_event(a, "keyUp", "Space")
        time.sleep(0.5)
        print("Space held, then the key's blur: released after %s s; the window's blur: after %s s; then %s"
              % (blurred, window_blurred, key_view(engine, "carol")), flush=True)
        if blurred is None or window_blurred is None or key_view(engine, "carol") != (False, False):
            fail("a blur left the key %s" % (key_view(engine, "carol"),))

        # Reconnecting: the socket closed, a tap by the mouse and an Enter are refused at once.
        sent = a.js("return window.orvexSent.filter(t => t === 'orvex.key_talk').length;")
        a.js("window.orvexSocket.close();")
        a.wait("reconnecting", "return document.querySelector('#connection-state').dataset.state === 'reconnecting';",
               timeout=5)
        hand = Hand(a, "mouse")
        tapped = hand.down(TALK)
        hand.up()
        refusal = a.wait("the refusal", "const n = document.querySelector(\".key[data-key-id='1'] .key-error\");"
                         "return n ? n.textContent : '';", timeout=2)
        shown_after = time.time() - tapped
        a.js(focus, TALK)
        key_event(a, "keyDown", "Enter")
        key_event(a, "keyUp", "Enter")
        a.wait("connected again", "return document.querySelector('#connection-state').dataset.state === 'connected';",
               timeout=30)
        time.sleep(3.0)
        after = key_view(engine, "carol")
        talks = a.js("return window.orvexSent.filter(t => t === 'orvex.key_talk').length;") - sent
        print("a tap and an Enter while reconnecting: %r shown %.0f ms after the tap; reconnected, the key is %s, "
              "%d key_talk sent since" % (refusal, shown_after * 1000, after, talks), flush=True)
        if refusal != "Not connected: nothing was pressed. Press again once connected." or shown_after > 1.0:
            fail("the tap while reconnecting showed %r after %.2f s" % (refusal, shown_after))
        if after != (False, False) or talks:
            fail("a tap while reconnecting left the key %s after the reconnect" % (after,))
    finally:
        a.page.quit()


def listen_view(engine, user):
    """Whether key 1 of the user's live panel listens, by the engine; None without a live key panel."""
    view = engine.invoke("WebUserService", "GetPanelKeyStates", {"web_user_id": user})
    for panel in view.panels:
        if panel.live:
            for key in panel.keys:
                if key.key_id == 1:
                    return key.listening
    return None


def drawn_listening(visit):
    return visit.js("const n = document.querySelector(\".key[data-key-id='1'] .key-listen\"); return n ? n.classList.contains('on') : null;")


def connected(visit, what):
    visit.wait(what, "return document.querySelector('#connection-state').dataset.state === 'connected';", timeout=30)


def reloads(engine, folder, port, spki, wav_a, wav_b, artefacts, dist):
    """A reload and a role switch keep what the page draws as the engine has it:
    the party-line panel's Talk and Listen come back after a reload; a key
    panel switched to another role and back (with and without a reload)
    draws its key's Listen as the engine's key state has it, and hears the
    line (dave's latched tone) only while it draws Listen on."""
    from panel_web_client import LISTEN_TO_PAGE, second_tone
    key_on_one_line(engine, {"roleId": 2, "name": "Lines", "allPartyLines": True, "partyLineIds": [1]})
    make_user(engine, port, "carol", 1)
    call(engine, "WebUserService", "UpdateUser", {"userId": "carol", "roleIds": [1, 2], "defaultRoleId": 1})
    make_user(engine, port, "dave", 1)
    make_user(engine, port, "frank", 2)
    a = Visit(port, spki, wav_a, folder, timing={})
    d = Visit(port, spki, wav_b, folder, timing={})
    f = None
    try:
        # frank's party-line panel talks and listens on line 1, then reloads.
        f = Visit(port, spki, wav_a, folder, timing={})
        f.sign_in("frank", "panel secret")
        f.shown(LINE_TALK, timeout=30)
        connected(f, "frank connected")
        lit = "return document.querySelector(arguments[0]).classList.contains('on');"
        for kind in ("talk", "listen"):
            f.click(".line[data-line-id='1'] .line-" + kind)
            f.wait(kind + " on", lit, ".line[data-line-id='1'] .line-" + kind, timeout=5)
        reloaded = time.time()
        f.driver.refresh()
        f.shown(LINE_TALK, timeout=30)
        for kind in ("talk", "listen"):
            f.wait(kind + " back after the reload", lit, ".line[data-line-id='1'] .line-" + kind, timeout=15)
        print("the party-line panel's Talk and Listen are back %.1f s after its reload" % (time.time() - reloaded),
              flush=True)

        signed_in_to_keys(((a, "carol"), (d, "dave")))
        hand = Hand(d, "mouse")
        hand.down(TALK)
        hand.up()
        if engine_waits(engine, "dave", (False, True), 2.0) is None:
            fail("dave's tap did not latch")
        a.click(".key[data-key-id='1'] .key-listen")
        a.wait("carol listens", "return document.querySelector(\".key[data-key-id='1'] .key-listen\").classList.contains('on');")
        a.wait("carol's audio", LISTEN_TO_PAGE)
        second_tone(a, True, 25)

        def judge(what):
            # The page draws the key once the engine's restore of it arrived: on
            # a loaded host that can take seconds, so it is waited for, bounded.
            until = time.time() + 15
            while True:
                drawn, engine_has = drawn_listening(a), listen_view(engine, "carol")
                if (drawn is not None and drawn == engine_has) or time.time() > until:
                    break
                time.sleep(0.1)
            if drawn is None or drawn != engine_has:
                fail("%s: carol's page draws Listen %s, the engine has it %s" % (what, drawn, engine_has))
            over = second_tone(a, drawn, 15)
            print("%s: Listen drawn %s as the engine has it, dave's tone %.1f dB over its neighbours"
                  % (what, drawn, over), flush=True)

        # The engine tells a role switch's keys, party lines and restore over
        # the socket before it answers the page's request; on a loaded host
        # the answer can still reach the page last, which a late answer makes
        # certain (held until the role's restore came).
        for reload, late in ((False, False), (False, True), (True, True)):
            a.js("window.orvexHold = arguments[0] ? {'/select-role': 'orvex.key_restore'} : {};", late)
            for role in (2, 1):
                a.click("#account-button")
                a.click("#menu-switch-role")
                a.click("#role-dialog .role-choice[data-role-id='%d']" % role)
                a.shown("#partyline-panel" if role == 2 else "#key-panel", timeout=15)
            if reload:
                a.driver.refresh()
                a.shown("#key-panel", timeout=30)
            connected(a, "carol connected")
            a.wait("carol's audio", LISTEN_TO_PAGE)
            judge("switched away and back" + (", its answers late" if late else "") + (" and reloaded" if reload else ""))
    finally:
        for visit in (a, d, f):
            if visit:
                visit.page.quit()


PHONE_LAYOUT = r"""
const width = window.innerWidth, cut = [], small = [];
for (const n of document.querySelectorAll('#panel-header button, #panel-header input, #panel-body button, #panel-body input')) {
  if (n.offsetParent === null) continue;
  // A checkbox is touched through its label.
  const r = (n.type === 'checkbox' && n.closest('label') || n).getBoundingClientRect();
  const name = (n.id || n.className || n.tagName) + ' ' + Math.round(r.width) + 'x' + Math.round(r.height);
  if (r.left < 0 || r.right > width) cut.push(name);
  if (r.height < 44 || r.width < 44) small.push(name);
}
const volume = document.querySelector('#output-volume').getBoundingClientRect().width;
return {width, scroll: document.documentElement.scrollWidth, header: document.querySelector('#panel-header').scrollWidth,
        cut, small, volume};
"""


def phone(engine, folder, port, spki, wav_a, wav_b, artefacts, dist):
    """The key panel and the party-line panel on a phone 390 px wide: nothing
    wider than the screen, no control cut off, the output volume usable, and
    every control a touch target of at least 44 px."""
    call(engine, "PartyLineService", "AddPartyLines", {"partylines": [{"partyLineId": 1, "partyLineName": "Alpha"}]})
    call(engine, "WebUserService", "SetRoles", {"roles": [
        {"roleId": 1, "name": "Keys", "allPartyLines": True, "hasKeys": True,
         "keys": [{"keyId": 1, "label": "Alpha", "talkTargets": [{"partyLineId": 1}],
                   "listenTargets": [{"partyLineId": 1}], "allowCallSignal": True}]},
        {"roleId": 2, "name": "Lines", "allPartyLines": True, "partyLineIds": [1]}]})
    make_user(engine, port, "carol", 1)
    make_user(engine, port, "frank", 2)
    pages = []
    try:
        for user, shown in (("carol", "#key-panel"), ("frank", LINE_TALK)):
            visit = Visit(port, spki, wav_a, folder, timing={})
            pages.append(visit)
            visit.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                         {"width": 390, "height": 844, "deviceScaleFactor": 3, "mobile": True})
            visit.sign_in(user, "panel secret")
            visit.shown(shown, timeout=30)
            connected(visit, user + " connected")
            layout = visit.js(PHONE_LAYOUT)
            print("%s's panel 390 px wide: %s" % (user, json.dumps(layout)), flush=True)
            if layout["width"] != 390 or layout["scroll"] > 390 or layout["header"] > 390 or layout["cut"] or \
                    layout["small"] or layout["volume"] < 80:
                fail("%s's panel on a phone: %s" % (user, layout))
    finally:
        for visit in pages:
            visit.page.quit()


def parent_of(pid):
    return int(open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()[1])


def engine_pid():
    """The engine this test started: an OrvexCoreEngine whose parent (or its parent) started this script's shell."""
    test = parent_of(os.getppid())
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if "OrvexCoreEngine" in os.readlink("/proc/%s/exe" % name) and \
                    test in (parent_of(int(name)), parent_of(parent_of(int(name)))):
                return int(name)
        except OSError:
            pass
    fail("no engine process of this test runs")


# What the page says of its audio delay, on the epoch clock, in window.orvexDelays.
WATCH_DELAY = r"""
const node = document.querySelector('#audio-delay');
const at = () => performance.timeOrigin + performance.now();
window.orvexDelays = [[at(), node.hidden ? '' : node.textContent]];
new MutationObserver(() => window.orvexDelays.push([at(), node.hidden ? '' : node.textContent]))
  .observe(node, {attributes: true, childList: true, characterData: true, subtree: true});
"""
# B's jitter buffer: its running totals of seconds held and frames emitted.
HELD = r"""
return (async () => {
  let held = null;
  (await window.orvexPanel.pc.getStats()).forEach((s) => {
    if (s.type === 'inbound-rtp' && s.kind === 'audio') held = [s.jitterBufferDelay, s.jitterBufferEmittedCount];
  });
  return held;
})();
"""
STARVED_S = 4
BACK_BY_S = 10
# Presses judged on each side of the starvation.
PRESSES = 8
# How much slower talk may be once the engine runs on time again: a packet of
# the listen stream up to 10 ms late still goes out, and the browser's jitter
# buffer may keep that much for a minute; a starvation whose bursts the
# browsers kept leaves talk tens of milliseconds slower (120 ms against 55).
# The other 10 ms are the slot a placement moved after the starvation may add.
SLOWER_BY_S = 0.020


def press_to_heard(hand, b):
    """A's talk held until B hears it (ms from the press), then let go once B has been quiet."""
    quiet_by = time.time() + 3
    while time.time() < quiet_by and loud_now(b, 0.1) >= QUIET_DB:
        time.sleep(0.05)
    down = hand.down(TALK)
    heard = None
    while time.time() < down + 3 and heard is None:
        time.sleep(0.05)
        heard = next((t / 1000.0 - down for t, db in levels_since(b, down) if db >= QUIET_DB), None)
    time.sleep(0.3)
    hand.up()
    return heard


def heard_ms(seconds):
    return "%.0f" % (seconds * 1000) if seconds else "never"


def starve(engine, folder, port, spki, wav_a, wav_b, artefacts, dist):
    """The engine starved of its CPUs (stopped 80 ms in every 100) for STARVED_S while A talks to B."""
    key_on_one_line(engine)
    make_user(engine, port, "carol", 1)
    make_user(engine, port, "dave", 1)
    a = Visit(port, spki, wav_a, folder, timing={"statsMs": 1000, "missedAnswers": 4})
    b = Visit(port, spki, wav_b, folder, timing={"statsMs": 1000, "missedAnswers": 4})
    pid = engine_pid()
    try:
        signed_in_to_keys(((a, "carol"), (b, "dave")))
        b.click(".key[data-key-id='1'] .key-listen")
        b.wait("B listens", "return document.querySelector(\".key[data-key-id='1'] .key-listen\").classList.contains('on');")
        b.wait("B's received audio sampled", SAMPLE_LEVELS)
        for page in (a, b):
            page.js(WATCH_DELAY)
        hand = Hand(a, "mouse")
        # The floor: the quickest of eight presses (one press varies by 15 ms with the
        # phase of the engine's blocks and packets and of B's analyser), after a first
        # one. The first press is heard on a listen stream that has carried nothing
        # yet, 10 to 15 ms sooner than any press after it, which starts from the faint
        # tail of the press before, as every press after the starvation does.
        first = press_to_heard(hand, b)
        held = b.js(HELD)
        before = [press_to_heard(hand, b) for _ in range(PRESSES)]
        now = b.js(HELD)
        buffered_before = (now[0] - held[0]) / max(1, now[1] - held[1]) * 1000
        floor = min(ms or 9 for ms in before)
        stop = threading.Event()

        def starving():
            while not stop.is_set():
                os.kill(pid, signal.SIGSTOP)
                time.sleep(0.08)
                os.kill(pid, signal.SIGCONT)
                time.sleep(0.02)

        thread = threading.Thread(target=starving)
        started = time.time()
        thread.start()
        try:
            time.sleep(STARVED_S)
        finally:
            stop.set()
            thread.join()
            os.kill(pid, signal.SIGCONT)
        ended = time.time()
        presses = []
        held = b.js(HELD)
        while time.time() - ended < BACK_BY_S or len([p for p in presses if p[0] >= BACK_BY_S]) < PRESSES:
            at = time.time() - ended
            ms = press_to_heard(hand, b)
            now = b.js(HELD)
            buffered = (now[0] - held[0]) / max(1, now[1] - held[1]) * 1000
            held = now
            presses.append((at, ms, buffered))
        back = sorted(ms or 9 for at, ms, _ in presses if at >= BACK_BY_S)
        said = {name: [(t / 1000.0 - ended, text) for t, text in page.js("return window.orvexDelays;")]
                for name, page in (("A", a), ("B", b))}
        print("press-to-heard %.0f ms before (the first press %s, then %s; B's jitter buffer %.0f ms); starved %.0f s; after it (s, ms, "
              "B's jitter buffer ms): %s; the pages said of their delay (s after the end): %s" % (
                  floor * 1000, heard_ms(first), ", ".join(heard_ms(ms) for ms in before), buffered_before,
                  ended - started, ", ".join(
                  "%.1f %s %.0f" % (at, heard_ms(ms), buffered)
                  for at, ms, buffered in presses), json.dumps(said)), flush=True)
        if not back or back[0] > floor + SLOWER_BY_S:
            fail("%d s after the starvation press-to-heard is %s ms against %.0f ms before" % (
                BACK_BY_S, [round(ms * 1000) for ms in back], floor * 1000))
        for name, page in (("A", a), ("B", b)):
            if not page.js("return document.querySelector('#audio-delay').hidden;"):
                fail("page %s still says %r with its delay back" % (name, page.text_of("#audio-delay")))
    finally:
        a.page.quit()
        b.page.quit()


def main():
    socket_path, folder, port, spki, wav_a, wav_b, artefacts, dist, mode = sys.argv[1:10]
    engine = Engine(socket_path)
    {"starve": starve, "hands": hands, "keyboard": keyboard, "reloads": reloads, "phone": phone}[mode](engine, folder, int(port), spki, wav_a, wav_b, artefacts, dist)


if __name__ == "__main__":
    main()
