"""Client of PanelWebProcessTest's network case: the engine's own panel
application in headless Chromium on a host of its own (this script runs in
the browser's network namespace, the engine in the other), on its real
clock with a one-second connection report. The page latches Talk and
Listen on a key whose line carries an engine tone; what it hears is judged
by an analyser on its received audio, not by what the page says.
  SOCKET DATA_FOLDER PORT SPKI WAV ADDRESS LINK SIGNALS ENGINE_HOST ENGINE_LINK MODE
    ADDRESS: the engine's address; LINK: this host's link to it; SIGNALS: a
    folder where the script asks the test to stop the engine ("stop-engine")
    and start it again ("start-engine"), and the test answers
    ("engine-stopped", "engine-started"); ENGINE_HOST: the engine's network
    namespace, ENGINE_LINK its link to this host.
MODE "losses", cases each followed by the return of the audio:
  - the media path cut (UDP dropped by nftables, the websocket alive): within
    2 s the header says "No audio", the page says why, and no key is live;
    the tone leaves the line meanwhile: whatever the key's meter is drawn at
    while live, its redraw on the audio's return included, is the level the
    engine last sent;
  - the link down: within 2 s the header no longer says "Connected" and no
    key is live; up again: "Connected" and the tone heard;
  - the way between the hosts silent for 60 s, both links up (a switch, a
    VPN or a firewall: the browser sees no "online" event): nothing live
    meanwhile, the page trying at least every 6 s; once traffic passes again,
    "Connected" and the tone heard within 6 s;
  - the engine stopped: no key live within 2 s; started: the key panel's
    talk latch and listen and a party-line panel's Talk and Listen are back
    as the operator left them (the engine kept none: the pages press them
    again), and the tone heard on both.
MODE "media-return": this page's UDP alone cut both ways (the websocket
alive) while frank's party-line panel listens to the line (the tone off
it) and hears this page's microphone through its latched talk. Once "No
audio" shows, what the page sends passes again for 1 s while what it
receives is still cut: frank hears nothing of it (below -40 dBFS, sampled in
frank's page every 5 ms), for the key is drawn off. What the page receives
passes again: the key is drawn latched by the page's first look that finds
the audio back, and the microphone is turned on only with the key drawn
latched (then frank hears it).
MODE "long-cut": the link down for 60 s with talk latched and listen on,
the browser's "online" events kept from the page: nothing live within 2 s of
the cut and all the while; up again half a second after an attempt of the
page (the next 6 s away), the latches back as they were within 4 s (the
page's own looks for the core find it) and the tone heard.
"""

import json
import os
import ssl
import subprocess
import sys
import time
import urllib.request

from orvex_grpc import Engine, fail
from panel_hand_client import QUIET_DB, SAMPLE_LEVELS, levels_since
from panel_web_client import LISTEN_TO_PAGE, Visit, press

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "engine"))
from panel_intercom_client import heard  # noqa: E402
from panel_protocol_client import call  # noqa: E402

TONE_ID = 61
TONE_HZ = 600
TIMING = {"statsMs": 1000, "missedAnswers": 3, "iceDisconnectedHoldMs": 2000}

# What the page shows: its header, the lit keys and toggles, the meters.
SHOWN = r"""
const state = document.querySelector('#connection-state');
return {state: state ? state.textContent : '',
        lit: document.querySelectorAll('.key.talking, .key.listening, .key.incoming, .toggle.on').length,
        meters: [...document.querySelectorAll('.key-level, .line-level')].map((b) => b.style.width)};
"""


def shown(visit):
    return visit.js(SHOWN)


def at_rest(view):
    return view["lit"] == 0 and all(width in ("0%", "") for width in view["meters"])


def set_up(engine, address, port):
    call(engine, "ToneChannelService", "AddToneChannels", {"channels": [{
        "sessionId": TONE_ID, "frequency": TONE_HZ, "gain": -12, "sampleRate": 48000,
        "shape": "TONE_SHAPE_SINE_WAVE"}]})
    call(engine, "PartyLineService", "AddPartyLines", {"partylines": [{"partyLineId": 1, "partyLineName": "Alpha"}]})
    tone_talks(engine)
    call(engine, "WebUserService", "SetRoles", {"roles": [
        {"roleId": 1, "name": "Keys", "allPartyLines": True, "hasKeys": True,
         "keys": [{"keyId": 1, "label": "Alpha", "talkTargets": [{"partyLineId": 1}],
                   "listenTargets": [{"partyLineId": 1}]}]},
        {"roleId": 2, "name": "Lines", "allPartyLines": True, "partyLineIds": [1]}]})
    for user, role in (("carol", 1), ("frank", 2)):
        created = call(engine, "WebUserService", "CreateUser", {"userId": user})
        # The password set as the first visit would, over this host's own way to the engine.
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        request = urllib.request.Request("https://%s:%d/reset-password" % (address, port), method="POST",
                                         headers={"Content-Type": "application/json"},
                                         data=json.dumps({"userId": user, "currentPassword": created.reset_token,
                                                          "password": "panel secret"}).encode())
        with urllib.request.urlopen(request, context=context, timeout=10) as answer:
            if answer.status != 200:
                fail("reset-password: %d" % answer.status)
        call(engine, "WebUserService", "UpdateUser", {"userId": user, "roleIds": [role], "defaultRoleId": role})


def tone_talks(engine):
    """The engine tone talks on line 1 (again, after a restart that did not keep it)."""
    members = engine.invoke("PartyLineService", "GetPartyLineMembers", {"partyLineId": 1})
    if any(t.session_id == TONE_ID for t in members.talkers):
        return
    call(engine, "PartyLineService", "JoinPartyLine", {"partyLineId": 1, "talkChannel": {
        "entityType": "ENTITYTYPE_TONE_CHANNEL", "sessionId": TONE_ID, "channelIndex": 0}})


def hears_tone(visit, timeout):
    """Seconds until the page's received audio holds the tone; fails when it does not within the timeout."""
    start = time.time()
    level = -1000
    while time.time() - start < timeout:
        # A new connection brings a new track: the analyser follows it.
        visit.js("const a = document.querySelector('#remote-audio');"
                 "if (window.orvexHeard !== (a && a.srcObject)) {"
                 "  if (window.orvexContext) window.orvexContext.close();"
                 "  window.orvexAnalyser = null; window.orvexHeard = a && a.srcObject; }")
        if visit.js(LISTEN_TO_PAGE):
            level = heard(visit.page.spectrum(), TONE_HZ)
            if level > 30:
                return time.time() - start
        time.sleep(0.3)
    fail("the tone is not heard within %.0f s (%.1f dB over the floor); the page shows %s; its last key frames: %s"
         % (timeout, level, shown(visit), json.dumps(visit.js(
             "return [[...document.querySelectorAll('.toggle.on')].map((n) => n.className),"
             " window.orvexFrames.filter(f => /^orvex\\.(key_[a-z]+|connection_ready)$/.test(f.type) &&"
             " f.type !== 'orvex.key_levels').slice(-8)];"))))


KEY_LIVE = "return document.querySelectorAll(\".key[data-key-id='1'] .toggle.on\").length === 2;"
# Each width key 1's meter is drawn at while the page is live, with the level
# of the last "orvex.key_levels" the page received for the key and whether
# the key is drawn as carrying audio: [width, level, incoming].
WATCH_METER = r"""
window.orvexMeterDrawn = [];
let was = null;
const sent = () => {
  for (let i = window.orvexFrames.length - 1; i >= 0; i--) {
    const f = window.orvexFrames[i];
    const l = f.type === 'orvex.key_levels' && f.levels.find((k) => k.keyId === 1);
    if (l) return l.level;
  }
  return 0;
};
new MutationObserver(() => {
  const key = document.querySelector(".key[data-key-id='1']");
  const bar = key && key.querySelector('.key-level');
  if (!bar || !window.orvexPanel.live()) { was = null; return; }
  const now = [bar.style.width, sent(), key.classList.contains('incoming')];
  if (JSON.stringify(now) !== was) { was = JSON.stringify(now); window.orvexMeterDrawn.push(now); }
}).observe(document.body, {subtree: true, childList: true, attributes: true});
"""
LINE_LIVE = "return document.querySelectorAll(\".line[data-line-id='1'] .toggle.on\").length === 2;"


def latched(visit):
    """Talk latched and Listen on key 1, as the engine confirms them."""
    press(visit, ".key[data-key-id='1'] .key-talk", "pointerdown", "pointerup")
    visit.click(".key[data-key-id='1'] .key-listen")
    visit.wait("key 1 live", KEY_LIVE)


def key_in_engine(engine):
    """(talk latched, listening) of key 1 on carol's live panel, as the engine has it."""
    for panel in engine.invoke("WebUserService", "GetPanelKeyStates", {"web_user_id": "carol"}).panels:
        if panel.live:
            for key in panel.keys:
                if key.key_id == 1:
                    return key.talk_latched, key.listening
    return None


def lines_panel(port, spki, wav, folder, address, talk=True):
    """frank's party-line panel with Listen (and Talk) on line 1."""
    visit = Visit(port, spki, wav, folder, host=address, timing=TIMING)
    visit.sign_in("frank", "panel secret")
    visit.shown(".line[data-line-id='1'] .line-talk", timeout=30)
    connected(visit, 30)
    if talk:
        visit.click(".line[data-line-id='1'] .line-talk")
    visit.click(".line[data-line-id='1'] .line-listen")
    visit.wait("line 1 live", LINE_LIVE if talk else
               "return document.querySelectorAll(\".line[data-line-id='1'] .toggle.on\").length === 1;")
    return visit


def signed_in_again(visit, user):
    """Connected again, or (sign-in sessions in the engine's memory) signed in again; which it was."""
    back = visit.wait("the page back", "const s = document.querySelector('#connection-state');"
                      "if (s && s.dataset.state === 'connected') return 'connected';"
                      "const f = document.querySelector('#signin-form');"
                      "return f && f.offsetParent !== null ? 'signin' : '';", timeout=45)
    if back == "signin":
        visit.sign_in(user, "panel secret")
        connected(visit, 30)
    return back


def connected(visit, timeout):
    start = time.time()
    visit.wait("Connected", "return document.querySelector('#connection-state').dataset.state === 'connected';",
               timeout=timeout)
    return time.time() - start


def nothing_live_within(visit, limit, what, wanted_state=None):
    """Seconds until the header no longer says "Connected" (or says wanted_state) and nothing is live."""
    start = time.time()
    view = shown(visit)
    while time.time() - start < limit:
        view = shown(visit)
        gone = view["state"] == wanted_state if wanted_state else view["state"] != "Connected"
        if gone and at_rest(view):
            took = time.time() - start
            print("%s: after %.1f s the page shows %s" % (what, took, json.dumps(view)), flush=True)
            return took
        time.sleep(0.1)
    fail("%s: after %.0f s the page still shows %s" % (what, limit, json.dumps(view)))


def stays_at_rest(visit, seconds, what):
    end = time.time() + seconds
    while time.time() < end:
        view = shown(visit)
        if view["state"] == "Connected" or not at_rest(view):
            fail("%s: the page shows %s again" % (what, json.dumps(view)))
        time.sleep(0.2)


def nft(*commands, prefix=()):
    for command in commands:
        done = subprocess.run(list(prefix) + ["nft"] + command.split(), capture_output=True, text=True)
        if done.returncode != 0:
            fail("nft %s: %s" % (command, done.stderr))


SILENT_S = 60
BACK_WITHIN_S = 6
LATE_IN_ATTEMPT_S = 3.3
# When the page's attempts since arguments[0] began (each asks for "/config"
# or opens a websocket first), on the page's clock.
ATTEMPTS = ("window.orvexRequests.filter(r => r[1] === '/config').map(r => r[3]).concat(window.orvexSocketsOpened)"
            ".filter(t => t > arguments[0]).sort((a, b) => a - b)")


def silence(on, link, engine_host, engine_link):
    """What either host receives from the other dropped, or passed again; nothing
    answers the sender an error (the engine's host through `ip netns exec`)."""
    for prefix, device in (([], link), (["ip", "netns", "exec", engine_host], engine_link)):
        if on:
            nft("add table inet orvexsilence", "add chain inet orvexsilence in { type filter hook input priority 0 ; }",
                "add rule inet orvexsilence in iifname %s drop" % device, prefix=prefix)
        else:
            nft("delete table inet orvexsilence", prefix=prefix)


def ask(signals, request, answer, timeout=60):
    open(os.path.join(signals, request), "w").close()
    deadline = time.time() + timeout
    path = os.path.join(signals, answer)
    while time.time() < deadline:
        if os.path.exists(path):
            os.remove(path)
            return
        time.sleep(0.05)
    fail("the test did not answer %s" % request)


# Longer than every live timer a cut meets (the browser's 30 s of ICE consent,
# two unanswered 5 s connection reports, the 6 s back-off many times over);
# the page's own logic over cuts of minutes is judged on an injected clock in
# panel_logic.test.js.
LONG_CUT_S = 60
# On a quiet host the key is live again 1.6-1.7 s after the link returns, and
# 1.7-2.7 s on a host loaded twice over, once 3.1 s (the page's first look
# answered 0.4 s after the return). Most of it is the browser's: a capture
# on the engine's link showed Chromium's first connectivity check 2.2 s after
# the engine's answer (2.5 s after the link's return), then the engine's
# binding response 70 us and the DTLS handshake 6 ms later; the browser starts
# checks only after that wait, so the bound leaves room for it. The page finds
# the link back by its own looks (about one a second): the browser's "online"
# events are kept from it, as a switch or a firewall between the hosts would
# give none.
BACK_LATCHED_S = 4
# The link returns this long after one of the page's attempts began (and
# failed at once): the next is planned 6 s on, so only the page's own looks
# bring it back within BACK_LATCHED_S.
AFTER_ATTEMPT_S = 0.5
# The browser's "online" events counted and kept from the page: its panel's
# handler of them replaced.
HIDE_ONLINE = "window.orvexOnline = 0; window.orvexPanel.onOnline = () => { window.orvexOnline++; };"
# What became of each websocket, "/config" request and look ("/api/route")
# the page began from then on: [what, began, ended, how] on the page's clock.
TRACE_WAYS = r"""
window.orvexWays = [];
const Socket = window.WebSocket, fetched = window.fetch;
window.WebSocket = function (url) {
  const ws = new Socket(url), way = ['ws', performance.now(), null, ''];
  window.orvexWays.push(way);
  for (const kind of ['open', 'error', 'close'])
    ws.addEventListener(kind, () => { if (way[2] === null) { way[2] = performance.now(); way[3] = kind; } });
  return ws;
};
window.WebSocket.prototype = Socket.prototype;
window.fetch = (input, init) => {
  const path = String(typeof input === 'string' ? input : input.url);
  const what = path.endsWith('/config') ? 'config' : path.endsWith('/api/route') ? 'look' : '';
  if (!what) return fetched(input, init);
  const way = [what, performance.now(), null, ''];
  window.orvexWays.push(way);
  const ended = (how) => { way[2] = performance.now(); way[3] = how; };
  return fetched(input, init).then((r) => { ended(String(r.status)); return r; },
                                    (e) => { ended(e && e.name || 'failed'); throw e; });
};
"""
# The ways since arguments[0] as "what began+took:how", in s after arguments[1].
WAYS = ("return window.orvexWays.filter(w => w[1] > arguments[0]).map(w => w[0] + ' '"
        " + ((w[1] - arguments[1]) / 1000).toFixed(2) + '+' + (w[2] === null ? '?' : ((w[2] - w[1]) / 1000).toFixed(2))"
        " + ':' + w[3]).join(', ');")


def long_cut(visit, engine, link):
    """The link down for LONG_CUT_S with key 1 latched and listening, then up."""
    visit.js(HIDE_ONLINE)
    visit.js(TRACE_WAYS)
    subprocess.run(["ip", "link", "set", link, "down"], check=True)
    took = nothing_live_within(visit, 2, "link down for %d s" % LONG_CUT_S)
    stays_at_rest(visit, LONG_CUT_S - took, "link down for %d s" % LONG_CUT_S)
    attempts = "return window.orvexWays.filter(w => w[0] === 'config').length;"
    begun = visit.js(attempts)
    visit.wait("an attempt", attempts[:-1] + " > arguments[0];", begun, timeout=10)
    stays_at_rest(visit, AFTER_ATTEMPT_S, "link down for %d s" % LONG_CUT_S)
    subprocess.run(["ip", "link", "set", link, "up"], check=True)
    up, up_page = time.time(), visit.js("return performance.now();")
    visit.wait("key 1 live again", KEY_LIVE, timeout=30)
    back = time.time() - up
    in_engine = key_in_engine(engine)
    # What the page began from 6 s before the link's return, in s after it.
    tried = visit.js(WAYS, up_page - 6000, up_page)
    print("link up after %d s: key 1 latched and listening again after %.1f s (the engine has it as %s); the tone "
          "heard after %.1f s; %d 'online' events kept from the page; its websockets, /config requests and "
          "looks (begun+lasted:ended by): %s" % (LONG_CUT_S, back, in_engine, hears_tone(visit, 20) + back,
                                            visit.js("return window.orvexOnline;"), tried), flush=True)
    if back > BACK_LATCHED_S or in_engine != (True, True):
        fail("link up after %d s: the latches back only after %.1f s, the engine has key 1 as %s; the page's "
             "websockets, /config requests and looks: %s; its console: %s" % (
                 LONG_CUT_S, back, in_engine, tried, json.dumps(visit.js("return window.orvexConsole.slice(-12);"))))


HALF_OPEN_S = 1.0
# The page's own UDP port towards the engine: its selected candidate pair's local end.
OWN_UDP_PORT = r"""
return (async () => {
  const report = await window.orvexPanel.pc.getStats();
  let pair = null;
  report.forEach((s) => { if (s.type === 'transport' && s.selectedCandidatePairId) pair = report.get(s.selectedCandidatePairId); });
  const local = pair && report.get(pair.localCandidateId);
  return local ? local.port : 0;
})();
"""
# In the page, on its epoch clock: when key 1 is drawn live and at rest
# (window.orvexDrawn, looked at on every change of the page's document), each
# look at the received audio's newest packet (window.orvexLooks: its RTP
# timestamp, null for none) and each time the microphone is turned on, with
# whether key 1 was drawn live then (window.orvexMicOn). What follows what is
# judged within the page, by the order its event loop gives them, not by how
# long a busy machine took between them.
WATCH_DRAWN = r"""
const live = () => document.querySelectorAll(".key[data-key-id='1'] .toggle.on").length === 2;
const at = () => performance.timeOrigin + performance.now();
let was = live();
window.orvexDrawn = [[at(), was]];
new MutationObserver(() => {
  const now = live();
  if (now !== was) { was = now; window.orvexDrawn.push([at(), now]); }
}).observe(document.body, {subtree: true, childList: true, attributes: true});
window.orvexLooks = [];
const sources = RTCRtpReceiver.prototype.getSynchronizationSources;
RTCRtpReceiver.prototype.getSynchronizationSources = function () {
  const found = sources.call(this);
  if (this.track && this.track.kind === 'audio') window.orvexLooks.push([at(), found.length ? found[0].rtpTimestamp : null]);
  return found;
};
window.orvexMicOn = [];
const enabled = Object.getOwnPropertyDescriptor(MediaStreamTrack.prototype, 'enabled');
Object.defineProperty(MediaStreamTrack.prototype, 'enabled', {
  configurable: true, enumerable: enabled.enumerable,
  get() { return enabled.get.call(this); },
  set(on) {
    if (this.kind === 'audio' && on && !enabled.get.call(this)) window.orvexMicOn.push([at(), live()]);
    enabled.set.call(this, on);
  },
});
"""


def media_return(visit, engine, port, spki, wav, folder, address, engine_host):
    """This page's UDP cut both ways; what it sends passes again first, then what it receives."""
    call(engine, "PartyLineService", "LeavePartyLine", {"partyLineId": 1, "talkChannel": {
        "entityType": "ENTITYTYPE_TONE_CHANNEL", "sessionId": TONE_ID, "channelIndex": 0}})
    frank = lines_panel(port, spki, wav, folder, address, talk=False)
    try:
        frank.wait("frank's audio", SAMPLE_LEVELS)
        frank.wait("carol's microphone heard by frank", "return window.orvexLevels.slice(-20).some(l => l[1] > -30);")
        own = visit.js(OWN_UDP_PORT)
        if not own:
            fail("the page's selected candidate pair names no local port")
        visit.js(WATCH_DRAWN)
        # Each way dropped where it arrives, so that nothing answers the sender an error.
        engine_side = ["ip", "netns", "exec", engine_host]
        nft("add table inet orvexsent", "add chain inet orvexsent in { type filter hook input priority 0 ; }",
            "add rule inet orvexsent in udp sport %d drop" % own, prefix=engine_side)
        nft("add table inet orvexreceived", "add chain inet orvexreceived in { type filter hook input priority 0 ; }",
            "add rule inet orvexreceived in udp dport %d drop" % own)
        # Only the way into the half-open test: how soon "No audio" shows is
        # judged in the "losses" mode, so a machine busy with other work
        # (a build beside the cases) is given room here.
        nothing_live_within(visit, 10, "carol's audio cut", "No audio")
        nft("delete table inet orvexsent", prefix=engine_side)
        half_open = time.time()
        time.sleep(HALF_OPEN_S)
        view = shown(visit)
        heard = levels_since(frank, half_open)
        loud = [(t / 1000.0 - half_open, db) for t, db in heard if db >= QUIET_DB]
        print("what the page sends passes again: for %.1f s the page shows %s, frank hears at most %.1f dBFS over %d "
              "samples" % (HALF_OPEN_S, json.dumps(view), max((db for _, db in heard), default=-200), len(heard)),
              flush=True)
        if view["state"] != "No audio" or not at_rest(view):
            fail("what the page receives still cut: the page shows %s" % json.dumps(view))
        if not heard or loud:
            fail("frank hears the microphone of a key drawn off: %d samples, loud ones (s after the return, dBFS): %s"
                 % (len(heard), loud[:10]))
        nft("delete table inet orvexreceived")
        back = time.time()
        # Waits for what comes; their bounds only end a case that failed.
        visit.wait("key 1 drawn latched again", KEY_LIVE, timeout=30)
        frank.wait("carol's microphone heard again", "return window.orvexLevels.some(l => l[0] > arguments[0] && l[1] >= "
                   "arguments[1]);", back * 1000.0, QUIET_DB, timeout=30)
        drawn = [t / 1000.0 for t, live in visit.js("return window.orvexDrawn;") if live and t / 1000.0 > half_open]
        looks = [(t / 1000.0, rtp) for t, rtp in visit.js("return window.orvexLooks;") if t / 1000.0 > half_open]
        mic_on = [(t / 1000.0, live) for t, live in visit.js("return window.orvexMicOn;") if t / 1000.0 > half_open]
        # The first look that finds a packet the cut page did not have: the
        # page is drawn latched in that look's task at the latest (ICE or the
        # media watch may find the audio first), before any later look.
        cut = looks[0][1] if looks else None
        seen = next((t for t, rtp in looks if rtp is not None and rtp != cut), None)
        later = next((t for t, _ in looks if seen is not None and t > seen), None)
        found = ("ICE or the media watch, before any look" if seen is None else
                 "a look, answered before the next" if later is None or not drawn or drawn[0] <= later else
                 "a look, not answered before the next")
        print("what the page receives passes again: key 1 drawn latched after %.0f ms (%d looks at the received "
              "audio meanwhile; found by %s); the microphone turned on %d time(s), with key 1 drawn %s" % (
                  (drawn[0] - back) * 1000 if drawn else -1, len(looks), found, len(mic_on),
                  "/".join("latched" if live else "at rest" for _, live in mic_on) or "-"),
              flush=True)
        if not drawn or not looks:
            fail("key 1 never drawn latched (%s), or the cut page never looked at its received audio (%d looks)"
                 % (json.dumps(visit.js("return window.orvexDrawn;")), len(looks)))
        # No look found it when ICE or the media watch did first (the page
        # then looks no more); a look that found it is answered at once.
        if seen is not None and later is not None and drawn[0] > later:
            fail("key 1 drawn latched at %.3f s, not in the look that found the audio back (%.3f s; the next look at "
                 "%s s)" % (drawn[0] - back, seen - back, later and "%.3f" % (later - back)))
        if not mic_on or not all(live for _, live in mic_on):
            fail("the microphone turned on with key 1 drawn at rest, or never: %s" % json.dumps(mic_on))
    finally:
        frank.page.quit()


def main():
    socket_path, folder, port, spki, wav, address, link, signals, engine_host, engine_link, mode = sys.argv[1:12]
    port = int(port)
    engine = Engine(socket_path)
    set_up(engine, address, port)
    visit = Visit(port, spki, wav, folder, host=address, timing=TIMING)
    try:
        visit.sign_in("carol", "panel secret")
        visit.shown("#key-panel")
        connected(visit, 30)
        latched(visit)
        print("the tone heard after %.1f s" % hears_tone(visit, 20), flush=True)
        if mode == "long-cut":
            long_cut(visit, engine, link)
            return
        if mode == "media-return":
            media_return(visit, engine, port, spki, wav, folder, address, engine_host)
            return

        # The media path cut, the websocket alive: ICE disconnected held.
        visit.js(WATCH_METER)
        nft("add table inet orvexcut", "add chain inet orvexcut out { type filter hook output priority 0 ; }",
            "add chain inet orvexcut in { type filter hook input priority 0 ; }",
            "add rule inet orvexcut out udp dport %d drop" % port, "add rule inet orvexcut in udp sport %d drop" % port)
        nothing_live_within(visit, 2, "media cut", "No audio")
        told = visit.text_of("#connection-error")
        if "No audio is arriving" not in told:
            fail("media cut: the page says %r" % told)
        # The tone stops meanwhile: the engine says so once, over the websocket.
        frames = visit.js("return window.orvexFrames.length;")
        call(engine, "PartyLineService", "LeavePartyLine", {"partyLineId": 1, "talkChannel": {
            "entityType": "ENTITYTYPE_TONE_CHANNEL", "sessionId": TONE_ID, "channelIndex": 0}})
        visit.wait("key 1's silence told during the cut", "return window.orvexFrames.slice(arguments[0]).some(f => "
                   "f.type === 'orvex.key_levels' && f.levels.some(l => l.keyId === 1 && l.level === 0));", frames)
        nft("delete table inet orvexcut")
        print("media back: Connected after %.1f s" % connected(visit, 30), flush=True)
        visit.wait("key 1 live again", "return document.querySelectorAll(\".key[data-key-id='1'] .toggle.on\").length === 2;")
        # Whatever the page drew while live (its redraw on the audio's return
        # included) is the level the engine last sent, not one from before.
        drawn = visit.js("return window.orvexMeterDrawn;")
        wrong = [d for d in drawn if d[0] != "%d%%" % round(d[1] * 100) or d[2] != (d[1] > 0.05)]
        if wrong:
            fail("media back: key 1's meter drawn live as (width, level last sent, incoming) %s" % wrong)
        tone_talks(engine)
        print("media back: the tone heard after %.1f s" % hears_tone(visit, 20), flush=True)

        # The link down, then up.
        subprocess.run(["ip", "link", "set", link, "down"], check=True)
        took = nothing_live_within(visit, 2, "link down")
        stays_at_rest(visit, max(0.0, 12 - took), "link down")
        subprocess.run(["ip", "link", "set", link, "up"], check=True)
        print("link up: Connected after %.1f s" % connected(visit, 45), flush=True)
        print("link up: the tone heard after %.1f s" % hears_tone(visit, 20), flush=True)

        # Silent for a minute, the links up: no "online" event tells the page.
        visit.js("window.orvexOnline = 0; window.addEventListener('online', () => window.orvexOnline++);")
        silence(True, link, engine_host, engine_link)
        cut, cut_at = visit.js("return performance.now();"), time.time()
        took = nothing_live_within(visit, 10, "silent")
        stays_at_rest(visit, SILENT_S - took, "silent")
        # Back well into an attempt (3.3 s of its 5 s): that attempt, or the
        # next one, begun 6 s after it, finds the way open.
        begun = visit.js("return " + ATTEMPTS + ".length;", cut)
        visit.wait("an attempt", "return " + ATTEMPTS + ".length > arguments[1];", cut, begun, timeout=10)
        time.sleep(LATE_IN_ATTEMPT_S)
        silence(False, link, engine_host, engine_link)
        mended, mended_page = time.time(), visit.js("return performance.now();")
        attempts = visit.js("return " + ATTEMPTS + ";", cut)
        gaps = [(b - a) / 1000 for a, b in zip(attempts, attempts[1:])]
        print("silent %.1f s: %d attempts, %s s apart; %d 'online' events" % (
            mended - cut_at, len(attempts), " ".join("%.1f" % g for g in gaps), visit.js("return window.orvexOnline;")), flush=True)
        if visit.js("return window.orvexOnline;"):
            fail("the browser saw the silence as a link change")
        if len(attempts) < SILENT_S // 10 or max(gaps, default=SILENT_S) > 6.5:
            fail("the page did not try every 6 s while silent: %d attempts, gaps %s" % (len(attempts), gaps))
        connected(visit, 30)
        back = time.time() - mended
        print("traffic back: Connected after %.1f s; the attempts since 12 s before began at %s s" % (back, visit.js(
            "return " + ATTEMPTS + ".map(t => ((t - arguments[0]) / 1000 - 12).toFixed(1));", mended_page - 12000)),
            flush=True)
        if back > BACK_WITHIN_S:
            fail("traffic back: Connected only after %.1f s; the page's attempts since (s after the silence's end): %s;"
                 " its console: %s" % (back, visit.js(
                     "return " + ATTEMPTS + ".map(t => ((t - arguments[0]) / 1000).toFixed(1));",
                     mended_page),
                     json.dumps(visit.js("return window.orvexConsole.slice(-12);"))))
        hears_tone(visit, max(0.0, BACK_WITHIN_S - (time.time() - mended)))
        print("traffic back: the tone heard %.1f s after" % (time.time() - mended), flush=True)

        # The engine stopped, then started, with a party-line panel beside the key panel.
        lines = lines_panel(port, spki, wav, folder, address)
        hears_tone(lines, 20)
        restores = visit.js("return window.orvexFrames.filter((f) => f.type === 'orvex.key_restore').length;")
        ask(signals, "stop-engine", "engine-stopped")
        nothing_live_within(visit, 2, "engine stopped")
        nothing_live_within(lines, 2, "engine stopped (party-line panel)")
        stays_at_rest(visit, 2, "engine stopped")
        ask(signals, "start-engine", "engine-started")
        started = time.time()
        engine.close()
        engine = Engine(socket_path)
        tone_talks(engine)
        back = signed_in_again(visit, "carol")
        # A new engine remembers no key states: it restores nothing, and the page presses its latches again.
        restored = visit.wait("the key restore", "const r = window.orvexFrames.filter("
                              "(f) => f.type === 'orvex.key_restore'); return r.length > arguments[0] ? r[r.length - 1] : null;",
                              restores)
        visit.wait("key 1 live again by itself", KEY_LIVE, timeout=20)
        keys_back = time.time() - started
        in_engine = key_in_engine(engine)
        lines_back = signed_in_again(lines, "frank")
        lines.wait("line 1 live again by itself", LINE_LIVE, timeout=20)
        print("engine started: the key panel is back (%s) with the engine's restore %s and its latches pressed again "
              "%.1f s after the start, the engine has key 1 as %s; the party-line panel back (%s) with Talk and Listen "
              "%.1f s after" % (back, json.dumps(restored["keys"]), keys_back, in_engine, lines_back,
                                time.time() - started), flush=True)
        if in_engine != (True, True):
            fail("engine started: the engine has carol's key 1 as %s" % (in_engine,))
        print("engine started: the tone heard after %.1f s on the key panel, %.1f s on the party-line panel"
              % (hears_tone(visit, 20), hears_tone(lines, 20)), flush=True)
        lines.page.quit()
    finally:
        visit.page.quit()
        engine.close()


if __name__ == "__main__":
    main()
