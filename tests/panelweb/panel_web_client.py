"""Client of PanelWebProcessTest: the engine's own panel application in
headless Chromium. Lines, roles and users are made over gRPC; the pages
run on a clock the test drives (window.orvexClock, put in before the script
by DevTools), and what the engine cannot answer here (a routing record, 30 s
of lost PTP, Microsoft sign-in settings, a refused client) is answered by a
fetch the test puts in front of the page's.
  SOCKET DATA_FOLDER PORT SPKI WAV_A WAV_B ARTEFACTS DIST
"""

import hashlib
import json
import os
import struct
import sys
import time
import zlib

from orvex_grpc import Engine, fail
from panel_page import Page

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "engine"))
from panel_protocol_client import Panel, call, make_user  # noqa: E402
from panel_intercom_client import heard  # noqa: E402
from web_panel_client import curl  # noqa: E402

# The page's clock and fetch, replaced before the script runs.
SET_UP = r"""
(() => {
  let now = Date.parse('2026-12-19T10:00:00Z'), next = 1;
  const timers = new Map();
  const add = (f, ms, every) => { const id = next++; timers.set(id, {f, at: now + Math.max(0, ms || 0), every}); return id; };
  // A page on its real clock says so first (window.orvexKeepClock).
  if (!window.orvexKeepClock) window.orvexClock = {
    now: () => now,
    setTimeout: (f, ms) => add(f, ms, 0),
    clearTimeout: (id) => timers.delete(id),
    setInterval: (f, ms) => add(f, ms, ms),
    clearInterval: (id) => timers.delete(id),
    advance(ms) {
      const end = now + ms;
      for (;;) {
        let due = null;
        for (const [id, t] of timers) if (t.at <= end && (!due || t.at < due[1].at)) due = [id, t];
        if (!due) break;
        now = due[1].at;
        if (due[1].every) due[1].at += due[1].every; else timers.delete(due[0]);
        try { due[1].f(); } catch (e) { console.error(e); }
      }
      now = end;
    },
    pending: () => [...timers.values()].map((t) => ({in: t.at - now, every: t.every})),
  };
  const realFetch = window.fetch.bind(window);
  window.orvexFakes = JSON.parse(sessionStorage.getItem('orvexFakes') || '{}');
  window.orvexRequests = [];
  window.orvexHeld = [];
  window.fetch = (input, init) => {
    const url = new URL(typeof input === 'string' ? input : input.url, location.href);
    window.orvexRequests.push([(init && init.method) || 'GET', url.pathname, (init && init.body) || null, performance.now()]);
    const fake = window.orvexFakes[url.pathname];
    if (fake) return Promise.resolve(new Response(JSON.stringify(fake.body), {status: fake.status || 200,
                                                                             headers: {'Content-Type': 'application/json'}}));
    // A path window.orvexHold names (path: frame type) has its answer given
    // to the page only once the page received a frame of that type after the
    // request went, as a loaded host can deliver it (at most 10 s later).
    const held = (window.orvexHold || {})[url.pathname];
    if (held) {
      const from = window.orvexFrames.length;
      return realFetch(input, init).then((answer) => new Promise((resolve) => {
        const give = () => { window.orvexHeld = window.orvexHeld.filter((w) => w !== look); clearTimeout(bound); resolve(answer); };
        const look = () => { if (window.orvexFrames.slice(from).some((f) => f && f.type === held)) give(); };
        const bound = setTimeout(give, 10000);
        window.orvexHeld.push(look);
        look();
      }));
    }
    return realFetch(input, init);
  };
  // What the page writes to the console.
  window.orvexConsole = [];
  for (const level of ['log', 'warn', 'error']) {
    const write = console[level].bind(console);
    console[level] = (...parts) => { window.orvexConsole.push(level + ': ' + parts.map(String).join(' ')); write(...parts); };
  }
  // The frames the page receives, for the test to read.
  const RealSocket = window.WebSocket;
  window.orvexFrames = [];
  window.orvexSocketsOpened = [];
  window.WebSocket = function (url) {
    const ws = new RealSocket(url);
    window.orvexSocketsOpened.push(performance.now());
    ws.orvexMadeAt = window.orvexClock && window.orvexClock.now();
    ws.addEventListener('message', (event) => {
      try { window.orvexFrames.push(JSON.parse(event.data)); } catch (e) {}
      for (const look of window.orvexHeld.slice()) look();
    });
    // Types in window.orvexDrop never reach the engine.
    const send = ws.send.bind(ws);
    window.orvexSent = window.orvexSent || [];
    window.orvexSentFrames = window.orvexSentFrames || [];
    ws.send = (text) => {
      const type = JSON.parse(text).type;
      window.orvexSent.push(type);
      window.orvexSentFrames.push(JSON.parse(text));
      if (type === 'orvex.connection_stats') window.orvexStats = JSON.parse(text);
      if (!(window.orvexDrop || []).includes(type)) send(text);
    };
    window.orvexSocket = ws;
    return ws;
  };
  window.WebSocket.prototype = RealSocket.prototype;
})();
"""


class Visit:
    """One page of the panel application on the test's clock, or with
    timing (the page's connection timing, window.orvexTiming) on its own."""

    def __init__(self, port, spki, wav, folder, video=None, loopback_calls=True, host="127.0.0.1", timing=None):
        self.port = port
        self.host = host
        self.page = Page(port, spki, wav, folder, video, loopback_calls, host)
        self.driver = self.page.driver
        self.driver.set_window_size(1280, 800)
        own = "" if timing is None else "window.orvexKeepClock = true; window.orvexTiming = %s;\n" % json.dumps(timing)
        self.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": own + SET_UP})
        self.open("/")

    def open(self, path, fakes=None):
        self.driver.execute_script("sessionStorage.setItem('orvexFakes', arguments[0]);", json.dumps(fakes or {}))
        self.driver.get("https://%s:%d%s" % (self.host, self.port, path))

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def wait(self, what, script, *args, timeout=20.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            value = self.js(script, *args)
            if value:
                return value
            time.sleep(0.1)
        fail("%s: not seen; page shows %r" % (what, self.js("return document.body.innerText;")[:600]))

    def text_of(self, selector, timeout=20.0):
        return self.wait(selector, "const n = document.querySelector(arguments[0]);"
                         "return n && !n.hidden && n.textContent.trim() ? n.textContent.trim() : '';", selector,
                         timeout=timeout)

    def shown(self, selector, timeout=20.0):
        self.wait(selector, "const n = document.querySelector(arguments[0]); return !!n && n.offsetParent !== null;",
                  selector, timeout=timeout)

    def fill(self, selector, value):
        self.js("const n = document.querySelector(arguments[0]); n.value = arguments[1];"
                "n.dispatchEvent(new Event('input')); n.dispatchEvent(new Event('change'));", selector, value)

    def click(self, selector):
        self.js("document.querySelector(arguments[0]).click();", selector)

    def advance(self, ms):
        self.js("window.orvexClock.advance(arguments[0]);", ms)

    def requests(self, method, path):
        return self.js("return window.orvexRequests.filter(r => r[0] === arguments[0] && r[1] === arguments[1]).length;",
                       method, path)

    def frame(self, what, predicate_js, timeout=20.0):
        return self.wait(what, "return window.orvexFrames.find(f => " + predicate_js + ") || null;", timeout=timeout)

    def sign_in(self, user, password, remember=False):
        self.shown("#signin-form")
        self.fill("#signin-user", user)
        self.fill("#signin-password", password)
        self.js("document.querySelector('#signin-remember').checked = arguments[0];", remember)
        self.click("#signin-submit")

    def screenshot(self, folder, name, selectors):
        """Saves the window as name.png and checks it: the window's size, not
        blank, and the screen's own elements inside it."""
        path = os.path.join(folder, name + ".png")
        # Taken once the page and its style sheet have loaded and the screen's
        # elements are laid out: a page just opened may not have painted yet.
        self.wait("%s loaded" % name, "return document.readyState === 'complete';")
        for selector in selectors:
            self.shown(selector)
        self.driver.save_screenshot(path)
        width, height, colours = png_summary(path)
        size = self.js("return [window.innerWidth * devicePixelRatio, window.innerHeight * devicePixelRatio];")
        if [width, height] != [round(size[0]), round(size[1])]:
            fail("%s: %dx%d, the window is %s" % (name, width, height, size))
        if colours < 20:
            fail("%s: only %d colours: blank" % (name, colours))
        for selector in selectors:
            box = self.js("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                          "return [r.left, r.top, r.right, r.bottom];", selector)
            if box[2] <= box[0] or box[3] <= box[1] or box[0] < 0 or box[1] < 0 or box[2] > size[0] or box[3] > size[1]:
                fail("%s: %s lies at %s, outside the %s window" % (name, selector, box, size))
        print("screenshot %s: %dx%d, %d colours" % (path, width, height, colours), flush=True)


def png_summary(path):
    """(width, height, distinct colours among sampled pixels) of an 8-bit RGB(A) PNG."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail("%s is not a PNG" % path)
    at, idat, width, height, kind = 8, b"", 0, 0, 0
    while at < len(data):
        length, name = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if name == b"IHDR":
            width, height, depth, kind = struct.unpack(">IIBB", body[:10])
            if depth != 8 or kind not in (2, 6):
                fail("%s: PNG of depth %d colour type %d" % (path, depth, kind))
        elif name == b"IDAT":
            idat += body
        at += 12 + length
    channels = 4 if kind == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * channels
    previous = bytearray(stride)
    colours = set()
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        filter_type, row = line[0], bytearray(line[1:])
        for x in range(stride):
            left = row[x - channels] if x >= channels else 0
            up = previous[x]
            corner = previous[x - channels] if x >= channels else 0
            if filter_type == 1:
                row[x] = (row[x] + left) & 255
            elif filter_type == 2:
                row[x] = (row[x] + up) & 255
            elif filter_type == 3:
                row[x] = (row[x] + (left + up) // 2) & 255
            elif filter_type == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                row[x] = (row[x] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
        if y % 8 == 0:
            for x in range(0, width, 8):
                colours.add(bytes(row[x * channels:x * channels + 3]))
        previous = row
    return width, height, len(colours)


def check_assets(port, dist):
    """The page and its two assets as served: names from their content."""
    status, headers, page = curl(port, "GET", "/")
    if status != 200 or headers.get("content-type", [""])[0].split(";")[0] != "text/html" or \
            headers.get("cache-control") != ["no-store, must-revalidate"] or "<title>Orvex Audio Panel</title>" not in page:
        fail("GET /: %d %s" % (status, headers))
    if page != open(os.path.join(dist, "index.html")).read():
        fail("GET /: not the built page")
    for kind, built, content_type in (("js", "panel.js", "application/javascript"), ("css", "panel.css", "text/css")):
        marker = "/assets/index-"
        names = [part.split('"')[0] for part in page.split(marker)[1:]]
        name = [n for n in names if n.endswith("." + kind)][0]
        body = open(os.path.join(dist, built), "rb").read()
        if name != hashlib.sha256(body).hexdigest()[:10] + "." + kind:
            fail("asset %s is not named by its content" % name)
        status, headers, text = curl(port, "GET", marker + name)
        if status != 200 or headers.get("content-type", [""])[0].split(";")[0] != content_type or \
                headers.get("cache-control") != ["public, max-age=31536000, immutable"] or text.encode() != body:
            fail("GET %s: %d %s" % (name, status, headers))
        print("asset %s: %d bytes, %s" % (name, len(body), content_type), flush=True)
    if curl(port, "GET", "/assets/index-CWOfjlgg.js")[0] != 404:
        fail("an asset name the page does not use is served")


def visit(engine, folder, port, spki, wav_a, wav_b, artefacts, dist):
    check_assets(port, dist)

    a = Visit(port, spki, wav_a, folder)
    b = None
    try:
        # 1-2. No users yet: the first-user setup; Microsoft buttons from the settings.
        print("first user: %s" % a.text_of("#first-user"), flush=True)
        a.open("/", {"/config": {"body": {"wsPath": "/ws", "wss": True, "has_users": True, "entraSignIn": True,
                                           "entraTenants": [{"id": "t-1", "name": "Contoso <b>Ltd</b>"}, {"id": "", "name": ""}],
                                           "iceServers": [], "protocol": 4, "features": []}}})
        a.shown("#entra-buttons a")
        buttons = a.js("return [...document.querySelectorAll('#entra-buttons a')].map(l => [l.textContent, l.getAttribute('href')]);")
        if buttons != [["Sign in with Contoso <b>Ltd</b>", "/auth/entra/start?remember=0&tenant=t-1"],
                       ["Sign in with Microsoft", "/auth/entra/start?remember=0"]]:
            fail("Microsoft buttons: %s" % buttons)
        a.js("document.querySelector('#signin-remember').click();")
        if not a.js("return document.querySelector('#entra-buttons a').getAttribute('href').includes('remember=1');"):
            fail("the Microsoft button does not follow 'Save login'")
        if a.js("return document.querySelectorAll('#entra-buttons b').length;"):
            fail("a tenant name made an element")
        a.open("/?signin_error=no_access")
        notice = a.text_of("#signin-notice")
        if notice != "Your Microsoft account isn't allowed to use the audio panels. Ask your administrator to give you access.":
            fail("signin_error: %r" % notice)

        # The mesh's routing decision sends a new browser on once; a routed page stays.
        a.open("/?routed=3", {"/api/route": {"body": {"accepting": False, "redirect_url": "https://127.0.0.2:1/",
                                                       "core_id": 9}}})
        a.shown("#signin-form")

        # Set up: lines, roles, users over gRPC.
        call(engine, "PartyLineService", "AddPartyLines", {"partylines": [
            {"partyLineId": 1, "partyLineName": "Alpha <img src=x onerror=\"window.pwned=1\">"},
            {"partyLineId": 2, "partyLineName": "Bravo"}]})
        call(engine, "WebUserService", "SetRoles", {"roles": [
            {"roleId": 1, "name": "Keys", "allPartyLines": True, "hasKeys": True,
             # Pages at positions 10 and 20, and a key on page 7, which the role does not define.
             "pages": [{"pageId": 1, "name": "Main", "position": 10}, {"pageId": 2, "name": "Second", "position": 20}],
             "keys": [{"keyId": 1, "label": "Alpha <script>window.pwned=2</script>", "pageId": 1, "position": 0,
                       "talkTargets": [{"partyLineId": 1}], "listenTargets": [{"partyLineId": 1}]},
                      {"keyId": 2, "label": "Bravo", "pageId": 1, "position": 1, "listenTargets": [{"partyLineId": 2}]},
                      {"keyId": 3, "label": "Elsewhere", "pageId": 7, "position": 0}]},
            {"roleId": 2, "name": "Lines", "allPartyLines": True, "partyLineIds": [1, 2]},
            {"roleId": 3, "name": "Sealed", "allPartyLines": True, "panelEncryption": "PANEL_ENCRYPTION_REQUIRED"}]})
        make_user(engine, port, "carol", 1)
        make_user(engine, port, "dave", 2)
        call(engine, "WebUserService", "UpdateUser", {"userId": "dave", "roleIds": [1, 2], "defaultRoleId": 0})
        make_user(engine, port, "erin", 3)
        created = call(engine, "WebUserService", "CreateUser", {"userId": "frank"})
        call(engine, "WebUserService", "UpdateUser", {"userId": "frank", "roleIds": [2], "defaultRoleId": 2})

        # 3. The PTP problem after 30 s without lock, on the poll of the page's clock.
        a.open("/", {"/api/ptp/status": {"body": {"synced": False, "free_running": False, "unsynced_seconds": 45,
                                                   "domain": 0, "fault": "no_traffic", "observed_domains": []}}})
        a.shown("#signin-form")
        if a.js("return document.querySelector('#first-user');"):
            fail("the first-user setup still shows with users")
        polls = a.requests("GET", "/api/ptp/status")
        a.advance(5000)
        banner = a.text_of("#ptp-banner")
        if "224.0.1.129" not in banner or a.requests("GET", "/api/ptp/status") != polls + 1:
            fail("PTP banner %r after %d polls" % (banner, a.requests("GET", "/api/ptp/status")))
        a.open("/")
        a.screenshot(artefacts, "sign-in", ["#signin-form", "#signin-submit", "#signin-remember"])

        # 4. Sign-in texts.
        a.sign_in("", "x")
        rows = [("", "x", "User ID is required")]
        text = a.text_of("#signin-error")
        wrong = json.loads(curl(port, "POST", "/login", json.dumps({"userId": "carol", "password": "wrong"}))[2])["error"]
        a.sign_in("carol", "wrong")
        a.wait("the login error", "return document.querySelector('#signin-error').textContent === arguments[0];", wrong)
        rows.append(("carol", "wrong", wrong))
        print("sign-in texts: %s; %r" % (rows, text), flush=True)
        if text != "User ID is required":
            fail("empty user id: %r" % text)

        # Set-password screen for a user who has not set one.
        a.js("window.orvexDrop = ['orvex.get_keys'];")
        a.sign_in("frank", created.reset_token)
        a.shown("#setup-form")
        a.fill("#setup-password", "abc")
        a.fill("#setup-confirm", "abc")
        a.click("#setup-submit")
        if a.text_of("#setup-error") != "Password must be between 5 and 64 characters":
            fail("set-password: %r" % a.text_of("#setup-error"))
        a.fill("#setup-password", "frank secret")
        a.fill("#setup-confirm", "frank secret")
        a.click("#setup-submit")
        # frank's one role is taken silently; it has no keys: the party-line panel after 2 s on the page's clock.
        a.shown("#panel-header")
        a.js("window.orvexDrop = ['orvex.get_keys'];")
        a.wait("frank's connection", "return window.orvexFrames.some(f => f.type === 'connection');")
        a.wait("frank's keys asked", "return window.orvexClock.pending().some(t => t.in === 2000 && !t.every);")
        a.advance(2000)
        a.shown("#partyline-panel")
        a.text_of(".line[data-line-id='1'] .line-name")
        a.js("window.orvexDrop = [];")
        a.click("#account-button")
        a.click("#menu-sign-out")
        a.shown("#signin-form")
        if a.requests("POST", "/logout") != 1 or a.js("return sessionStorage.getItem('orvex_session');"):
            fail("logout: %d requests, stored %r" % (a.requests("POST", "/logout"),
                                                   a.js("return sessionStorage.getItem('orvex_session');")))

        # 6. One role with a default: selected silently; the key panel.
        seen = a.js("return window.orvexRequests.length;")
        a.sign_in("carol", "panel secret", remember=True)
        a.shown("#key-panel")
        selects = a.js("return window.orvexRequests.slice(arguments[0]).filter(r => r[1] === '/select-role').map(r => r[2]);",
                       seen)
        if selects != ['{"roleId":1}']:
            fail("carol's role: %s" % selects)
        if a.js("return localStorage.getItem('orvex_session');") != "carol" or \
                not a.js("return localStorage.getItem('orvex_session_expiry');"):
            fail("'Save login' did not keep carol in local storage")
        # The pages in the engine's order: the role's by position, then the page it lacks (whose
        # position is the count of the pages before it); the first is shown.
        tabs = a.js("return [...document.querySelectorAll('.page-tab')].map(t => t.textContent);")
        if tabs != ["Main", "Second", "Page 7"]:
            fail("page tabs %s" % tabs)
        label = a.text_of(".key[data-key-id='1'] .key-label")
        if label != "Alpha <script>window.pwned=2</script>" or a.js("return document.querySelectorAll('#key-panel script').length;"):
            fail("key label %r" % label)
        a.wait("connected", "return document.querySelector('#connection-state').dataset.state === 'connected';", timeout=30)
        a.screenshot(artefacts, "key-panel", ["#panel-header", "#key-panel", ".key[data-key-id='1']"])

        # Keys: a tap latches the talk key, the listen key toggles; the engine's state shows.
        start = a.js("return window.orvexFrames.length;")
        a.js("const b = document.querySelector(\".key[data-key-id='1'] .key-talk\");"
             "b.dispatchEvent(new PointerEvent('pointerdown')); b.dispatchEvent(new PointerEvent('pointerup'));")
        a.wait("talk latched", "return window.orvexFrames.slice(arguments[0]).some(f => f.type === 'orvex.key_state' "
               "&& f.keyId === 1 && f.talkLatched);", start)
        a.wait("the latched key shown", "return document.querySelector(\".key[data-key-id='1'] .key-talk\").classList.contains('on');")
        a.click(".key[data-key-id='2'] .key-listen")
        a.wait("listen shown", "return document.querySelector(\".key[data-key-id='2'] .key-listen\").classList.contains('on');")

        # 8. "/me" every 30 minutes while visible, and on coming back after a minute.
        before = a.requests("GET", "/me")
        a.advance(1800000)
        a.wait("the half-hourly /me", "return window.orvexRequests.filter(r => r[1] === '/me').length === arguments[0];", before + 1)
        visibility = ("Object.defineProperty(document, 'visibilityState', {value: arguments[0], configurable: true});"
                      "document.dispatchEvent(new Event('visibilitychange'));")
        a.js(visibility, "hidden")
        a.advance(59000)
        a.js(visibility, "visible")
        a.js(visibility, "hidden")
        a.advance(61000)
        a.js(visibility, "visible")
        a.wait("/me after a minute hidden", "return window.orvexRequests.filter(r => r[1] === '/me').length === arguments[0];",
               before + 2)
        time.sleep(0.5)
        if a.requests("GET", "/me") != before + 2:
            fail("/me after 59 s hidden: %d requests" % (a.requests("GET", "/me") - before))

        # Password change: hidden for a local account ("canChangePassword" false); its dialog's
        # checks in the browser, the engine's refusal and the 503 sentence.
        if not a.js("return document.querySelector('#menu-change-password').hidden;"):
            fail("Change password offered to an account that cannot change it")
        a.js("document.querySelector('#menu-change-password').hidden = false;")
        a.click("#account-button")
        a.click("#menu-change-password")
        password_rows = [("", "newsecret", "newsecret", "Enter your current password"),
                         ("panel secret", "abcd", "abcd", "Password must be between 5 and 64 characters"),
                         ("panel secret", "newsecret", "newsecreX", "Passwords do not match")]
        for current, new, confirm, wanted in password_rows:
            a.fill("#pw-current", current)
            a.fill("#pw-new", new)
            a.fill("#pw-confirm", confirm)
            a.click("#pw-submit")
            got = a.text_of("#pw-error")
            if got != wanted:
                fail("password change %s: %r" % ((current, new, confirm), got))
        a.fill("#pw-current", "not it")
        a.fill("#pw-new", "carol secret 2")
        a.fill("#pw-confirm", "carol secret 2")
        a.click("#pw-submit")
        refusal = a.text_of("#pw-error")
        print("password refusal: %r" % refusal, flush=True)
        # The engine's refusal shows as it is sent; a 503 without a sentence gets the panel's own.
        if refusal != "This account's password can't be changed here":
            fail("password refusal: %r" % refusal)
        a.js("window.orvexFakes['/change-password'] = {status: 503, body: {status: 'error'}};")
        a.click("#pw-submit")
        a.wait("the 503 sentence", "return document.querySelector('#pw-error').textContent === arguments[0];",
               "Orvex Admin isn't reachable, so your password can't be changed right now.")
        a.js("delete window.orvexFakes['/change-password'];")
        a.click("#pw-cancel")
        # Reconnect back-off on the page's clock: 3 s after the socket drops.
        a.js("window.orvexSocket.close();")
        a.wait("the reconnect timer", "return window.orvexClock.pending().some(t => t.in === 3000 && !t.every);")
        configs = a.requests("GET", "/config")
        a.advance(3000)
        a.wait("reconnected", "return document.querySelector('#connection-state').dataset.state === 'connected';", timeout=30)
        if a.requests("GET", "/config") != configs + 1:
            fail("the reconnection did not read /config first")

        # 9. The session ended elsewhere (a logout with the page's cookie): the
        # core closes the page's socket saying why, and the page signs out at
        # once showing it, without waiting for a request to be refused.
        cookie = [c for c in a.driver.get_cookies() if c["name"] == "orvex_session"][0]["value"]
        curl(port, "POST", "/logout", "{}", headers=("Cookie: orvex_session=" + cookie,))
        a.wait("signed out elsewhere", "const notice = document.querySelector('#signin-notice');"
               "return notice !== null && notice.textContent === arguments[0];",
               "Signed out: the session was signed out elsewhere")

        # Two roles and no default: the picker; the chosen role's party-line panel.
        a.sign_in("dave", "panel secret")
        a.shown("#role-picker")
        choices = a.js("return [...document.querySelectorAll('.role-choice')].map(b => [b.querySelector('.role-choice-name')"
                       ".textContent, b.querySelector('.role-choice-lines')?.textContent]);")
        # The same roles and lines as "/me/roles" gives dave (which repeats a line each key names).
        jar = os.path.join(folder, "dave.jar")
        curl(port, "POST", "/login", json.dumps({"userId": "dave", "password": "panel secret"}), jar)
        listed = [[r["name"], ", ".join(dict.fromkeys(l["name"] for l in r["partyLines"])) or None]
                  for r in json.loads(curl(port, "GET", "/me/roles", jar=jar)[2])["roles"]]
        lines = "Alpha <img src=x onerror=\"window.pwned=1\">, Bravo"
        if choices != [["Keys", lines], ["Lines", lines]] or listed != choices:
            fail("role picker: %s, /me/roles %s" % (choices, listed))
        a.screenshot(artefacts, "role-picker", ["#role-picker", ".role-choice"])
        a.click(".role-choice[data-role-id='2']")
        a.wait("dave's connection", "return window.orvexFrames.some(f => f.type === 'connection');")
        a.shown("#partyline-panel")
        a.wait("connected", "return document.querySelector('#connection-state').dataset.state === 'connected';", timeout=30)
        name = a.text_of(".line[data-line-id='1'] .line-name")
        if name != "Alpha <img src=x onerror=\"window.pwned=1\">" or a.js("return document.querySelectorAll('#partyline-panel img').length;"):
            fail("line name %r" % name)
        a.click(".line[data-line-id='1'] .line-listen")
        a.wait("listening", "return document.querySelector(\".line[data-line-id='1'] .line-listen\").classList.contains('on');")
        a.click(".line[data-line-id='1'] .line-members-button")
        a.shown(".line[data-line-id='1'] .line-members")
        a.screenshot(artefacts, "party-line-panel", ["#panel-header", "#partyline-panel", ".line[data-line-id='1']"])
        if a.js("return window.pwned;") is not None:
            fail("outside text ran as script")

        # Listen pressed while the audio connection is not ready yet (the core
        # refuses a join then; here the page's offer is held back): the press
        # is kept and made once the connection is ready.
        listen = ".line[data-line-id='1'] .line-listen"
        a.click(listen)
        a.wait("not listening", "return !document.querySelector(arguments[0]).classList.contains('on');", listen)

        def reconnect(what):
            # The page's clock runs on a second at a look until its back-off made a new socket.
            a.js("window.orvexClosed = window.orvexSocket; window.orvexSocket.close();")
            a.wait(what, "window.orvexClock.advance(1000); return window.orvexSocket !== window.orvexClosed;")

        offers = a.js("return window.orvexSent.filter(t => t === 'offer').length;")
        a.js("window.orvexDrop = ['offer'];")
        reconnect("reconnecting without an offer")
        a.wait("the held offer", "return window.orvexSent.filter(t => t === 'offer').length > arguments[0];", offers)
        a.shown(listen)
        a.click(listen)
        if a.js("return document.querySelector('#connection-state').dataset.state;") == "connected":
            fail("the page connected without its offer")
        # A press before the connection is ready is refused at once beside its line.
        refused = a.text_of(".line[data-line-id='1'] .line-error", timeout=2)
        if refused != "Not connected: nothing was pressed. Press again once connected.":
            fail("the press before the connection shows %r" % refused)
        # The next connection lists the lines again and the page draws them
        # anew: the refusal stays beside its line until the page is live.
        listed = a.js("return window.orvexFrames.filter(f => Array.isArray(f.party_lines)).length;")
        reconnect("reconnecting again without an offer")
        a.wait("the lines listed again", "return window.orvexFrames.filter(f => Array.isArray(f.party_lines)).length"
               " > arguments[0];", listed)
        again = a.text_of(".line[data-line-id='1'] .line-error", timeout=2)
        if again != refused:
            fail("the refusal once the lines were drawn again: %r" % again)
        # The attempt without its offer is never ready: the page gives it up
        # 10 s after it began and tries again at once, with the offer.
        a.js("window.orvexDrop = []; window.orvexClosed = window.orvexSocket;")
        a.wait("the attempt given up", "window.orvexClock.advance(500); return window.orvexSocket !== window.orvexClosed;")
        given_up = a.js("return [window.orvexSocket.orvexMadeAt - window.orvexClosed.orvexMadeAt,"
                        " window.orvexConsole.filter(l => l.includes('not ready within 10 s')).length];")
        if not 9000 <= given_up[0] <= 10500 or given_up[1] != 1:
            fail("the attempt that was not ready: the next began %d ms after it, %d console lines" % tuple(given_up))
        print("an attempt not ready: given up and made again %d ms after it began" % given_up[0], flush=True)
        a.wait("connected again", "return document.querySelector('#connection-state').dataset.state === 'connected';",
               timeout=30)
        a.wait("the refusal gone once connected", "return !document.querySelector(\".line[data-line-id='1'] .line-error\");")
        time.sleep(1.0)
        if a.js("return document.querySelector(arguments[0]).classList.contains('on');", listen):
            fail("a press refused before the connection was ready listens once it is")
        print("a press before the connection was ready: refused at once, not made once it was", flush=True)

        # client_not_allowed from "/connect" stops the page with its sentence.
        a.js("window.orvexFakes['/connect'] = {status: 403, body: {status: 'error', error: 'client_not_allowed'}};")
        reconnect("reconnecting to the refusal")
        refused = a.text_of("#not-allowed .error")
        if refused != "This core does not allow browser connections. Ask your administrator to turn them on.":
            fail("client_not_allowed: %r" % refused)
        a.advance(60000)
        if a.js("return window.orvexClock.pending().length;"):
            fail("the refused page still runs timers: %s" % a.js("return window.orvexClock.pending();"))

        # A role that requires ML-KEM: the page's own exchange admits it, audio encrypted both ways.
        b = Visit(port, spki, wav_b, folder)
        b.sign_in("erin", "panel secret")
        b.frame("the ML-KEM key", "f.type === 'orvex.mlkem_key' && f.status === 'success'")
        encryption = b.frame("the encryption", "f.type === 'orvex.encryption'")
        b.frame("ready", "f.type === 'orvex.connection_ready'", timeout=30)
        if encryption.get("enabled") is not True or encryption.get("media") is not True:
            fail("encryption: %s" % encryption)
        b.shown("#encryption-state")
        counts = b.wait("sealed and opened frames", """
            const worker = window.orvexPanel.worker;
            if (!worker) return null;
            worker.onmessage = (event) => { window.orvexCounts = event.data.counts; };
            worker.postMessage({counts: true});
            const c = window.orvexCounts;
            return c && c.sealed > 50 && c.opened > 50 ? c : null;""", timeout=40)
        print("encrypted audio: %s" % json.dumps(counts), flush=True)
    finally:
        a.page.quit()
        if b:
            b.page.quit()


# What the page hears: an analyser on its remote audio (panel_page's spectrum script reads it).
LISTEN_TO_PAGE = r"""
const audio = document.querySelector('#remote-audio');
if (!audio || !audio.srcObject) return false;
if (!window.orvexAnalyser) {
  const context = new AudioContext({sampleRate: 48000});
  const analyser = context.createAnalyser();
  analyser.fftSize = 16384;
  analyser.smoothingTimeConstant = 0;
  context.createMediaStreamSource(audio.srcObject).connect(analyser);
  window.orvexAnalyser = analyser;
  window.orvexContext = context;
}
return true;
"""


def signed_in_to_keys(visits):
    """Signs each (page, user) in with the test password; returns once every key panel is connected."""
    for visit, user in visits:
        visit.sign_in(user, "panel secret")
    for visit, _ in visits:
        visit.shown("#key-panel")
        visit.wait("connected", "return document.querySelector('#connection-state').dataset.state === 'connected';",
                   timeout=30)


def hears(visit, hz, wanted, timeout=25.0):
    deadline = time.time() + timeout
    level = -1000
    while time.time() < deadline:
        level = heard(visit.page.spectrum(), hz)
        if (level > 30) == wanted and (wanted or level < 15):
            return level
        time.sleep(0.3)
    fail("%d Hz %s (%.1f dB over the floor)" % (hz, "not heard" if wanted else "still heard", level))


def second_tone(visit, wanted, timeout=10.0):
    """Whether the 600 Hz tone stands out of its neighbours (570 and 630 Hz) in
    what the page hears: beside another tone the median bin is no floor (the
    codec's noise lies far above it), its neighbours are. Returns how far."""
    deadline = time.time() + timeout
    over, quiet = -1000, 0
    while time.time() < deadline:
        spectrum = visit.page.spectrum()
        over = -1000
        if spectrum and None not in (spectrum.get("600"), spectrum.get("570"), spectrum.get("630")):
            over = spectrum["600"] - max(spectrum["570"], spectrum["630"])
        if wanted and over > 20:
            return over
        # Unheard: three looks in a row, over 0.6 s.
        quiet = quiet + 1 if not wanted and over <= 20 else 0
        if quiet == 3:
            return over
        time.sleep(0.3)
    fail("600 Hz %s (%.1f dB over its neighbours)" % ("not heard" if wanted else "still heard", over))


def deliver(visit, frame):
    """A frame of a far party the engine does not relay yet, given to the page's own message dispatch."""
    visit.js("window.orvexPanel.onFrame(arguments[0]);", json.dumps(frame))


def messages(engine, folder, port, spki, wav_a, wav_b, artefacts, dist):
    """Every websocket message the page handles, each with what its screen shows."""
    call(engine, "PartyLineService", "AddPartyLines", {"partylines": [{"partyLineId": 1, "partyLineName": "Alpha"}]})
    roles = [
        {"roleId": 1, "name": "Keys", "allPartyLines": True, "hasKeys": True,
         "rmk": {"permission": "ROLE_RMK_PERMISSION_EVERYONE"},
         "keys": [{"keyId": 1, "label": "Alpha", "talkTargets": [{"partyLineId": 1}], "listenTargets": [{"partyLineId": 1}],
                   "allowCallSignal": True, "textMessaging": "KEY_TEXT_MESSAGING_BOTH"}]},
        {"roleId": 2, "name": "Lines", "allPartyLines": True},
        {"roleId": 3, "name": "Sealed", "allPartyLines": True, "panelEncryption": "PANEL_ENCRYPTION_REQUIRED",
         "hasKeys": True, "keys": [{"keyId": 1, "label": "Alpha", "talkTargets": [{"partyLineId": 1}],
                                    "listenTargets": [{"partyLineId": 1}], "textMessaging": "KEY_TEXT_MESSAGING_BOTH"}]}]
    call(engine, "WebUserService", "SetRoles", {"roles": roles})
    make_user(engine, port, "carol", 1)
    call(engine, "WebUserService", "UpdateUser", {"userId": "carol", "roleIds": [1], "defaultRoleId": 1,
                                                  "audioProfile": {"bitrateKbps": 24}})
    make_user(engine, port, "dave", 1)
    call(engine, "WebUserService", "UpdateUser", {"userId": "dave", "roleIds": [1, 2], "defaultRoleId": 1})
    make_user(engine, port, "erin", 3)
    a, b = Visit(port, spki, wav_a, folder), Visit(port, spki, wav_b, folder)
    c = None
    rows = []
    covered = set()

    def row(message, shown):
        rows.append((message, shown))
        covered.update(t.strip() if t.strip().startswith(("orvex.", "connection", "answer", "candidate")) else
                       "orvex." + t.strip() for t in message.split("(")[0].split(",") if t.strip())
        print("%-34s %s" % (message, shown), flush=True)

    try:
        signed_in_to_keys(((a, "carol"), (b, "dave")))
        c = Visit(port, spki, wav_b, folder)
        c.sign_in("erin", "panel secret")
        c.shown("#key-panel")
        c.frame("C's encryption", "f.type === 'orvex.encryption' && f.enabled === true")
        c.wait("C connected", "return document.querySelector('#connection-state').dataset.state === 'connected';", timeout=30)
        row("connection, answer, candidate", "the call reaches 'Connected'")
        row("orvex.connection_ready", "#connection-state 'Connected'")
        row("orvex.keys", "the key panel with key 'Alpha'")
        profile = a.frame("the media profile", "f.type === 'orvex.media_profile'")
        bitrate = a.wait("the profile's bitrate", "const s = window.orvexPanel.pc.getSenders()[0].getParameters();"
                         "return s.encodings && s.encodings[0].maxBitrate;")
        if bitrate != profile["audio"]["bitrateKbps"] * 1000:
            fail("media profile %s, sender %s" % (profile, bitrate))
        row("orvex.media_profile", "the sender's bitrate %d bit/s" % bitrate)
        settings = a.js("const s = window.orvexPanel.mic.track.getSettings();"
                        "return [s.echoCancellation, s.noiseSuppression, s.autoGainControl];")
        if settings != [False, False, False]:
            fail("microphone echo cancellation, noise suppression, gain control: %s" % settings)
        # A role that leaves encryption off: the page's exchange is made, the texts stay plain.
        a.frame("the ML-KEM key", "f.type === 'orvex.mlkem_key' && f.status === 'success'")
        a.wait("the connection's keys", "return !!window.orvexPanel.cryptoKeys;")
        row("orvex.mlkem_key", "the connection's keys derived in the page")
        a.frame("the encryption", "f.type === 'orvex.encryption' && f.enabled === false")
        if not a.js("return document.querySelector('#encryption-state').hidden && !window.orvexPanel.textCrypto;"):
            fail("encryption shown for a role that leaves it off")
        row("orvex.encryption", "no ML-KEM badge for a role that leaves it off")

        # B listens on key 1; A taps its talk key (latched): B hears A's tone, its key meter moves.
        b.click(".key[data-key-id='1'] .key-listen")
        b.wait("B listens", "return document.querySelector(\".key[data-key-id='1'] .key-listen\").classList.contains('on');")
        row("orvex.key_state", "B's listen key lit")
        b.wait("B's audio", LISTEN_TO_PAGE)
        hears(b, 440, False)
        a.js("const k = document.querySelector(\".key[data-key-id='1'] .key-talk\");"
             "k.dispatchEvent(new PointerEvent('pointerdown')); k.dispatchEvent(new PointerEvent('pointerup'));")
        a.wait("A latched", "return document.querySelector(\".key[data-key-id='1'] .key-talk\").textContent === 'Latched';")
        print("B hears A %.1f dB over the floor" % hears(b, 440, True), flush=True)
        b.wait("B's key meter", "return parseFloat(document.querySelector(\".key[data-key-id='1'] .key-level\").style.width) > 0;")
        row("orvex.key_levels", "B's key meter moves while A talks")
        # A's key volume: the engine keeps it and says so.
        b.fill(".key[data-key-id='1'] .key-volume", "40")
        b.frame("the key volume", "f.type === 'orvex.set_key_volume' && f.status === 'success' && f.volume === 0.4")
        if b.js("return JSON.parse(localStorage.getItem('orvex.keySettings.dave.1'))[1].volume;") != 40:
            fail("the key volume is not kept in the panel preferences")
        deliver(b, {"type": "orvex.set_key_volume", "status": "error", "keyId": 1, "error": "This key is <b>gone</b>"})
        b.wait("the refused volume", "return document.querySelector(\".key[data-key-id='1'] .key-error\")?.textContent "
               "=== arguments[0];", "This key is <b>gone</b>")
        row("orvex.set_key_volume", "kept; a refusal beside the key as text")

        # carol's second panel latches too: A is told by "orvex.key_sync".
        other = Panel(port, "carol", role=1, folder=folder)
        other.connect()
        other.ask({"type": "orvex.get_keys"}, "orvex.keys")
        start = other.count()
        other.send({"type": "orvex.key_listen", "keyId": 1, "active": True})
        pressed = other.wait("the second panel's key", lambda f: f.get("type") in ("orvex.key_state", "orvex.key_listen"),
                             start=start)
        if pressed.get("status") != "success":
            # A panel without audio cannot press keys: the sync it would cause is delivered instead.
            print("second panel: %s" % pressed, flush=True)
            # It tells the store's state: A's own latch, and the listening the other panel asked for.
            deliver(a, {"type": "orvex.key_sync", "status": "success", "roleId": 1, "keyId": 1, "talkLatched": True,
                        "listening": True, "volume": 1.0, "talkLatchedElsewhere": False, "listeningElsewhere": True})
        a.text_of(".key[data-key-id='1'] .key-synced")
        # A follows with its own press: it listens too, its latch stays.
        a.wait("A listens as the other panel does",
               "return document.querySelector(\".key[data-key-id='1'] .key-listen\").classList.contains('on') && "
               "document.querySelector(\".key[data-key-id='1'] .key-talk\").textContent === 'Latched';")
        row("orvex.key_sync", "A: '%s', and A's own key listens" % a.text_of(".key[data-key-id='1'] .key-synced"))
        other.ws.close()

        # A's socket drops: the page reconnects after 3 s and presses its restored key again.
        a.js("window.orvexSocket.close();")
        a.wait("the back-off", "return window.orvexClock.pending().some(t => t.in === 3000 && !t.every);")
        a.advance(3000)
        restore = a.frame("the key restore", "f.type === 'orvex.key_restore' && f.keys.length > 0", timeout=30)
        a.wait("A latched again", "return document.querySelector(\".key[data-key-id='1'] .key-talk\").textContent === 'Latched';",
               timeout=30)
        row("orvex.key_restore", "A's talk key latched again after reconnecting (%s)" % json.dumps(restore["keys"]))
        hears(b, 440, True)
        # While connected, the connection's statistics every 5 s of the page's clock.
        a.advance(5000)
        stats = a.wait("the connection statistics", "return window.orvexStats || null;")
        if stats.get("relayed") is not False or not stats.get("rttMs", -1) >= 0 or "jitterBufferMs" not in stats:
            fail("connection stats: %s" % stats)
        print("connection stats: %s" % json.dumps(stats), flush=True)
        a.js("const k = document.querySelector(\".key[data-key-id='1'] .key-talk\");"
             "k.dispatchEvent(new PointerEvent('pointerdown')); k.dispatchEvent(new PointerEvent('pointerup'));")
        a.wait("A released", "return document.querySelector(\".key[data-key-id='1'] .key-talk\").textContent === 'Push to talk';")
        # The core answers each report: the page's heartbeat. Two reports kept
        # from the core go unanswered, and at the next the page takes the
        # connection for gone: "Reconnecting…", nothing live, and back.
        count = "return window.orvexSent.filter((t) => t === 'orvex.connection_stats').length;"
        a.frame("a report answered", "f.type === 'orvex.connection_stats' && f.status === 'success'")
        a.js("window.orvexDrop = ['orvex.connection_stats'];")
        for _ in range(2):
            before = a.js(count)
            a.advance(5000)
            a.wait("a report", count.replace(";", " > arguments[0];"), before)
        if a.js("return document.querySelector('#connection-state').dataset.state;") != "connected":
            fail("two unanswered reports: %r" % a.text_of("#connection-state"))
        a.advance(5000)
        a.wait("the connection given up", "return document.querySelector('#connection-state').dataset.state === "
               "'reconnecting' && !document.querySelector('#panel-body .toggle.on, #panel-body .key.listening');")
        a.js("window.orvexDrop = [];")
        a.wait("the back-off", "return window.orvexClock.pending().some(t => t.in === 3000 && !t.every);")
        a.advance(3000)
        a.wait("A back", "return document.querySelector('#connection-state').dataset.state === 'connected';", timeout=30)
        row("orvex.connection_stats", "answered: the heartbeat; after two unanswered 'Reconnecting…', nothing live")
        hears(b, 440, False)

        # Frames of features the engine does not relay yet, given to the page's dispatch; outside text holds HTML.
        deliver(a, {"type": "orvex.call_signal", "status": "success", "callId": "c1", "fromUserId": "dave",
                    "fromName": "<b>Dave</b>", "keyIds": [1], "direct": False, "active": True})
        if a.text_of("#calls .call-from") != "<b>Dave</b>" or a.js("return document.querySelectorAll('#calls b').length;"):
            fail("call signal: %r" % a.text_of("#calls .call-from"))
        row("orvex.call_signal (active)", "'Call from <b>Dave</b>' as text")
        deliver(a, {"type": "orvex.call_signal", "status": "success", "callId": "c1", "active": False})
        a.wait("the call gone", "return document.querySelector('#calls').hidden;")
        row("orvex.call_signal (ended)", "the call list hidden")
        # Texts through the engine: A's plain text reaches B; C's role seals texts, so C's page seals what it
        # sends (the engine opens it) and opens what it gets (the engine sealed it with C's key).
        def send_text(visit, text):
            visit.click(".key[data-key-id='1'] .key-text")
            visit.fill("#text-input", text)
            visit.click("#text-send")
            visit.wait("the text sent", "return !document.querySelector('#text-dialog');")

        def shows_text(visit, sender, text):
            visit.wait("%s's text" % sender, "return [...document.querySelectorAll('#text-list .text')].some(t => "
                       "t.querySelector('.text-from').textContent === arguments[0] && "
                       "t.querySelector('.text-body').textContent === arguments[1]);", sender, text)

        send_text(a, "<img src=x onerror=\"window.pwned=1\">Stand by")
        shows_text(b, "carol", "<img src=x onerror=\"window.pwned=1\">Stand by")
        shows_text(c, "carol", "<img src=x onerror=\"window.pwned=1\">Stand by")
        if b.js("return document.querySelectorAll('#texts img').length;") or b.text_of(".key-unread") != "1":
            fail("text message on B: %r" % b.text_of("#text-list"))
        sealed = c.frame("a sealed text", "f.type === 'orvex.text_message' && typeof f.sealed === 'string' && !('text' in f)")
        send_text(c, "Sealed <b>go</b>")
        shows_text(a, "erin", "Sealed <b>go</b>")
        if not c.js("return window.orvexSent.includes('orvex.text_send');") or \
                c.frame("C's text accepted", "f.type === 'orvex.text_send'").get("status") != "success":
            fail("C's sealed text was refused: %s" % c.frame("C's text", "f.type === 'orvex.text_send'"))
        row("orvex.text_message", "the text in Messages as text, key 1 unread; sealed both ways on a protected role (%s)"
            % sealed["msgId"])
        # A refused text (the engine names only the page's message id) shows beside the key it was sent on.
        a.js("window.orvexDrop = ['orvex.text_send']; window.orvexPanel.sendText(1, 'held back'); window.orvexDrop = [];")
        pending = a.js("return [...window.orvexPanel.pendingTexts.keys()].pop();")
        deliver(a, {"type": "orvex.text_send", "status": "error", "clientMsgId": pending,
                    "error": "This connection is ML-KEM protected; send the text in 'sealed'"})
        a.wait("the refused text", "return document.querySelector(\".key[data-key-id='1'] .key-error\")?.textContent "
               "=== arguments[0];", "This connection is ML-KEM protected; send the text in 'sealed'")
        row("orvex.text_send", "accepted silently; a refusal beside its key")
        deliver(a, {"type": "orvex.text_delivered", "msgId": "m1", "delivered": 3})
        a.wait("the delivery logged", "return window.orvexConsole.some(l => l.includes('reached 3 panel(s)'));")
        row("orvex.text_delivered", "console: reached 3 panel(s)")
        deliver(a, {"type": "orvex.rmk_killed", "status": "success", "keyIds": [1], "byUserId": "boss",
                    "byName": "<i>Boss</i>", "scope": "all"})
        if "turned off by <i>Boss</i>" not in a.text_of("#notices"):
            fail("rmk_killed: %r" % a.text_of("#notices"))
        row("orvex.rmk_killed", "notice 'Your microphone was turned off by <i>Boss</i>'")
        deliver(a, {"type": "orvex.rmk_result", "status": "success", "killedUsers": 2, "killedKeys": 3, "scope": "all"})
        a.wait("the kill's result", "return document.querySelector('#notices').textContent.includes('2 user(s), 3 key(s)');")
        row("orvex.rmk_result", "notice 'Microphones turned off: 2 user(s), 3 key(s)'")
        # Video: a listed source shows its label as text; a closed video and a stopped camera are noticed.
        deliver(a, {"type": "orvex.video_sources", "status": "success", "canShareCamera": False, "maxWindows": 4,
                    "sources": [{"sourceId": "inbound/1", "label": "<b>Stage</b>", "kind": "inbound"}]})
        if a.text_of("#video-sources .video-open") != "<b>Stage</b>" or a.js("return document.querySelectorAll('#video-windows b').length;"):
            fail("video sources: %r" % a.text_of("#video-windows"))
        if a.js("return !!document.querySelector('#camera-toggle');"):
            fail("a camera button for a role that may not share its camera")
        row("orvex.video_sources", "the source '<b>Stage</b>' as text, no camera button")
        deliver(a, {"type": "orvex.video_closed", "status": "success", "mid": "9", "sourceId": "inbound/1",
                    "reason": "This video stopped"})
        a.wait("the closed video", "return document.querySelector('#notices').textContent.includes('This video stopped');")
        row("orvex.video_closed", "notice 'This video stopped'")
        deliver(a, {"type": "orvex.camera_stopped", "status": "success", "reason": "Your role no longer allows sharing your camera"})
        a.wait("the stopped camera", "return document.querySelector('#notices').textContent.includes('no longer allows sharing');")
        row("orvex.camera_stopped", "notice 'Your role no longer allows sharing your camera'")
        deliver(a, {"type": "orvex.video_subscribe", "status": "error", "mid": "77", "sourceId": "inbound/1",
                    "error": "Your role allows 1 video windows at a time"})
        a.wait("the refused window", "return document.querySelector('#notices').textContent.includes(arguments[0]);",
               "allows 1 video windows")
        row("orvex.video_subscribe", "a refusal in its window (a notice without one)")
        deliver(a, {"type": "orvex.mlkem_hello", "status": "error", "error": "The public key is not ML-KEM-768"})
        a.wait("the refused exchange", "return document.querySelector('#notices').textContent.includes(arguments[0]);",
               "The ML-KEM key exchange failed: The public key is not ML-KEM-768")
        row("orvex.mlkem_hello", "notice 'The ML-KEM key exchange failed: …'")
        deliver(a, {"type": "orvex.text_messages", "status": "error", "error": "Texts are <i>off</i>"})
        a.wait("an ignored type's refusal", "return document.querySelector('#notices').textContent.includes(arguments[0]);",
               "Texts are <i>off</i>")
        deliver(a, {"type": "orvex.not_a_message", "status": "success"})
        a.wait("the unknown type logged", "return window.orvexConsole.some(l => l.includes('ignored message orvex.not_a_message'));")
        row("(any other type)", "console: ignored message")
        deliver(a, {"type": "orvex.key_talk", "status": "error", "keyId": 1, "error": "This key can't <b>talk</b>"})
        a.wait("the refused talk", "return document.querySelector(\".key[data-key-id='1'] .key-error\")?.textContent "
               "=== arguments[0];", "This key can't <b>talk</b>")
        row("orvex.key_talk (refused)", "the key shows 'This key can't <b>talk</b>' as text")
        deliver(a, {"type": "orvex.key_listen", "status": "error", "error": "No keys on your role"})
        a.wait("the refused listen", "return document.querySelector('#notices').textContent.includes('No keys on your role');")
        row("orvex.key_listen (refused, no key)", "notice 'No keys on your role'")
        deliver(a, {"type": "orvex.get_keys", "status": "error", "error": "Not connected; POST /connect first"})
        a.wait("the keys error", "return document.querySelector('#notices').textContent.includes('POST /connect first');")
        row("orvex.get_keys", "notice 'Not connected; POST /connect first'")
        # What the page sends for calls, texts and a mic kill (the engine answers them with their own issues).
        a.js("const c = document.querySelector(\".key[data-key-id='1'] .key-call\");"
             "c.dispatchEvent(new PointerEvent('pointerdown')); c.dispatchEvent(new PointerEvent('pointerup'));")
        a.click(".rmk-all")
        a.wait("call, text and kill sent", "return ['orvex.call_signal', 'orvex.text_send', 'orvex.rmk']"
               ".every(t => window.orvexSent.includes(t));")
        roles_asked = a.requests("GET", "/me/roles")
        deliver(a, {"type": "orvex.roles_changed", "status": "success"})
        a.wait("roles read again", "return window.orvexRequests.filter(r => r[1] === '/me/roles').length > arguments[0];",
               roles_asked)
        row("orvex.roles_changed", "the page reads /me/roles again")

        # The microphone watch: an ended track is opened again; a silent one is reported after 3 s.
        old = a.js("return window.orvexPanel.mic.track.id;")
        a.js("window.orvexPanel.mic.track.dispatchEvent(new Event('ended'));")
        a.wait("a new microphone track", "const p = window.orvexPanel; return p.mic.track.id !== arguments[0] &&"
               " p.pc.getSenders()[0].track === p.mic.track;", old)
        a.js("window.orvexPanel.mic.track.enabled = false;")
        for _ in range(8):
            a.advance(500)
            time.sleep(0.05)
        a.wait("the silent microphone", "return window.orvexConsole.some(l => l.includes('silent for 3 seconds'));")
        a.js("window.orvexPanel.mic.track.enabled = true;")
        print("microphone watch: reopened, silence reported", flush=True)

        # B switches to its role without keys: the party-line panel, its lines and members.
        b.click("#account-button")
        b.click("#menu-switch-role")
        b.click("#role-dialog .role-choice[data-role-id='2']")
        b.frame("the keys of the new role", "f.type === 'orvex.keys' && f.roleId === 2")
        b.shown("#partyline-panel")
        row("orvex.get_party_lines", "B's party-line panel with 'Alpha'")
        # A line's volume shows what the engine plays: a listen join is made at 0 dB, the volume 0.69.
        b.wait("line 1's volume at 0 dB", "return document.querySelector(\".line[data-line-id='1'] .line-volume\")"
               ".value === '69';")
        for kind, action in (("listen", "join"), ("talk", "join"), ("talk", "leave"), ("listen", "leave"), ("listen", "join")):
            b.click(".line[data-line-id='1'] .line-" + kind)
            b.frame(action + " " + kind, "f.type === 'orvex.%s_party_line_%s' && f.status === 'success'" % (action, kind))
            b.wait(kind, "return document.querySelector(\".line[data-line-id='1'] .line-%s\").classList.contains('on') === %s;"
                   % (kind, "true" if action == "join" else "false"))
            row("orvex.%s_party_line_%s" % (action, kind), "the line's %s toggle %s" % (kind, "lit" if action == "join" else "off"))
        b.fill(".line[data-line-id='1'] .line-volume", "70")
        b.frame("the line volume", "f.type === 'orvex.set_party_line_volume' && f.status === 'success'")
        row("orvex.set_party_line_volume", "no error shown")
        # A line left and joined again is joined at 0 dB: the page gives the
        # volume it shows once the join is answered, and the engine takes it.
        for action, answers in (("leave", 2), ("join", 3)):
            b.click(".line[data-line-id='1'] .line-listen")
            b.frame(action + " listen again", "f.type === 'orvex.%s_party_line_listen' && f.status === 'success' && "
                    "window.orvexFrames.filter(g => g.type === f.type).length === %d" % (action, answers))
        b.wait("the shown volume given after the join",
               "const s = window.orvexSentFrames; const j = s.map(f => f.type).lastIndexOf('orvex.join_party_line_listen');"
               "return s.slice(j + 1).some(f => f.type === 'orvex.set_party_line_volume' && f.id === 1 && f.volume === 0.7);")
        b.wait("the engine took it", "const r = window.orvexFrames;"
               "const j = r.map(f => f.type).lastIndexOf('orvex.join_party_line_listen');"
               "return r.slice(j + 1).some(f => f.type === 'orvex.set_party_line_volume' && f.status === 'success');")
        expect_slider = "return document.querySelector(\".line[data-line-id='1'] .line-volume\").value === '70';"
        b.wait("the volume still shown", expect_slider)
        # A line the role no longer gives is left by the engine: once it is
        # given again, the page shows it as the engine has it, not listened to.
        listed = "return (window.orvexFrames.filter(f => f.type === 'orvex.get_party_lines').pop() || {})" \
                 ".party_lines?.map(l => l.id).join() === arguments[0];"
        call(engine, "WebUserService", "SetRoles", {"roles": [dict(r, allPartyLines=False, partyLineIds=[99])
                                                              if r["roleId"] == 2 else r for r in roles]})
        b.wait("line 1 no longer listed", listed, "")
        call(engine, "WebUserService", "SetRoles", {"roles": roles})
        b.wait("line 1 listed again", listed, "1")
        b.wait("line 1 drawn not listened to", "const n = document.querySelector(\".line[data-line-id='1'] .line-listen\");"
               "return !!n && !n.classList.contains('on');")
        b.click(".line[data-line-id='1'] .line-listen")
        b.frame("listen once more", "f.type === 'orvex.join_party_line_listen' && f.status === 'success' && "
                "window.orvexFrames.filter(g => g.type === f.type).length === 4")
        b.wait("the line's meter", "return window.orvexFrames.some(f => f.type === 'orvex.party_line_levels');")
        row("orvex.party_line_levels", "the line's meter")
        # A line that holds one level (an engine tone, a square wave at full
        # scale, talks on it): the engine sends that level once, and the meter
        # keeps it when the line list is drawn again (the line renamed).
        call(engine, "ToneChannelService", "AddToneChannels", {"channels": [{
            "sessionId": 81, "frequency": 600, "gain": 0, "sampleRate": 48000, "shape": "TONE_SHAPE_SQUARE_WAVE"}]})
        tone = {"entityType": "ENTITYTYPE_TONE_CHANNEL", "sessionId": 81, "channelIndex": 0}
        call(engine, "PartyLineService", "JoinPartyLine", {"partyLineId": 1, "talkChannel": tone})
        line_meter = "parseFloat(document.querySelector(\".line[data-line-id='1'] .line-level\").style.width)"
        b.wait("line 1's meter full", "return " + line_meter + " === 100;")
        call(engine, "PartyLineService", "UpdatePartyLines", {"partylines": [{"partyLineId": 1, "partyLineName": "Alpha 2"}]})
        b.wait("line 1 renamed", "return document.querySelector(\".line[data-line-id='1'] .line-name\").textContent === 'Alpha 2';")
        if b.js("return " + line_meter + ";") != 100:
            fail("line 1's meter shows %s%% once the list is drawn again, its level unchanged" % b.js("return " + line_meter + ";"))
        call(engine, "PartyLineService", "LeavePartyLine", {"partyLineId": 1, "talkChannel": tone})
        call(engine, "PartyLineService", "UpdatePartyLines", {"partylines": [{"partyLineId": 1, "partyLineName": "Alpha"}]})
        row("orvex.party_line_levels", "the line's meter kept through a redraw")
        b.click(".line[data-line-id='1'] .line-members-button")
        members = b.wait("the members", "return [...document.querySelectorAll(\".line[data-line-id='1'] .member-name\")]"
                         ".map(n => n.textContent);")
        row("orvex.get_party_line_members", "members %s" % members)
        # The open list follows the line: a tone that talks on it shows
        # talking, and once it left no longer (the list is asked for again
        # every second of the page's clock).
        talking = "document.querySelectorAll(\".line[data-line-id='1'] .member.talking\").length"
        for joined in (True, False):
            call(engine, "PartyLineService", "JoinPartyLine" if joined else "LeavePartyLine",
                 {"partyLineId": 1, "talkChannel": tone})
            b.wait("the open member list with the tone %s" % ("talking" if joined else "gone"),
                   "window.orvexClock.advance(1000); return " + talking + " === arguments[0];", 1 if joined else 0)
        row("orvex.get_party_line_members", "the open list asked again: a talker shown while it talks")
        b.fill(".line[data-line-id='1'] .member-volume", "30")
        b.frame("the member volume", "f.type === 'orvex.member_volume' && f.status === 'success' && f.volume === 0.3")
        row("orvex.member_volume", "kept for the member's slider")
        b.click("#transcripts-toggle")
        deliver(b, {"type": "orvex.party_line_transcription", "id": 1, "state": "transcribing", "talkers": 1})
        deliver(b, {"type": "orvex.party_line_transcript", "id": 1, "key": "0:1:1", "speaker": "<u>carol</u>",
                    "text": "<script>window.pwned=3</script>Go", "final": True, "start_ms": 1, "end_ms": 2})
        transcript = b.text_of(".line[data-line-id='1'] .line-transcript")
        if transcript != "<u>carol</u> <script>window.pwned=3</script>Go" or b.js("return document.querySelectorAll('.line-transcript script, .line-transcript u').length;"):
            fail("transcript: %r" % transcript)
        b.text_of(".line[data-line-id='1'] .line-transcription")
        row("orvex.party_line_transcription", "the line tagged 'transcribed'")
        row("orvex.party_line_transcript", "the segment as text")
        for visit in (a, b, c):
            if visit.js("return window.pwned;") is not None:
                fail("outside text ran as script")

        # A core that finds no media path can exist: the page says why (the
        # loopback mode has the engine send it); the back-off below reconnects.
        reason = "No audio path to this core can exist: a test's reason"
        # The core says so before a call is made, never after: as before it.
        b.js("window.orvexPanel.connected = false;")
        deliver(b, {"type": "orvex.media_path", "status": "none", "reason": reason})
        if (b.text_of("#connection-state"), b.text_of("#connection-error")) != ("No audio path", reason):
            fail("media path: %r, %r" % (b.text_of("#connection-state"), b.text_of("#connection-error")))
        row("orvex.media_path", "'No audio path' and the core's reason")

        # The back-off: 3, 6, 6 s while "/config" fails, 1 s within two minutes of a reload.
        b.js("window.orvexFakes['/config'] = {status: 503, body: {status: 'error', error: 'down'}};"
             "window.orvexSocket.close();")
        for delay in (3000, 6000, 6000):
            b.wait("the %d ms back-off" % delay, "return window.orvexClock.pending().some(t => t.in === arguments[0] && !t.every);",
                   delay)
            b.advance(delay)
        b.js("delete window.orvexFakes['/config'];")
        b.wait("the 6 s back-off at most", "return window.orvexClock.pending().some(t => t.in === 6000 && !t.every);")
        b.advance(6000)
        b.wait("reconnected", "return document.querySelector('#connection-state').dataset.state === 'connected';", timeout=30)
        deliver(b, {"type": "orvex.system_reloading", "status": "success"})
        if b.text_of("#connection-state") != "The core is reloading…":
            fail("reloading: %r" % b.text_of("#connection-state"))
        b.js("window.orvexSocket.close();")
        b.wait("the 1 s back-off", "return window.orvexClock.pending().some(t => t.in === 1000 && !t.every);")
        row("orvex.system_reloading", "'The core is reloading…', reconnect after 1 s")
        print("back-off: 3000, 6000, 6000, 6000 ms; 1000 ms after a reload", flush=True)
        # The page's own table: each type it sends was sent, but the windows' (the video mode opens them).
        table = a.js("return window.OrvexPanel.MESSAGES;")
        sent = set(a.js("return window.orvexSent;")) | set(b.js("return window.orvexSent;"))
        unsent = [t for t in table["sent"] if t not in sent and not t.startswith("orvex.video_")]
        if unsent:
            fail("never sent: %s" % unsent)
    finally:
        a.page.quit()
        b.page.quit()
        if c:
            c.page.quit()

    # A required role and a page that cannot make the exchange (no "mlkem" announced): refused, no more attempts.
    e = Visit(port, spki, wav_a, folder)
    try:
        answer = json.loads(curl(port, "GET", "/config")[2])
        answer["features"] = [f for f in answer["features"] if f != "mlkem"]
        e.open("/", {"/config": {"body": answer}})
        e.sign_in("erin", "panel secret")
        rejected = e.frame("the refusal", "f.type === 'orvex.connection_rejected'", timeout=30)
        if e.text_of("#connection-error") != rejected["reason"] or rejected.get("code") != "mlkem_required":
            fail("rejected: %s shown %r" % (rejected, e.text_of("#connection-error")))
        time.sleep(1)
        if e.js("return window.orvexClock.pending().filter(t => !t.every).length;"):
            fail("the refused page reconnects: %s" % e.js("return window.orvexClock.pending();"))
        row("orvex.connection_rejected", "the reason shown, no reconnect")
    finally:
        e.page.quit()
    missing = [t for t in table["handled"] if t not in covered]
    if missing:
        fail("handled messages without a row: %s (rows: %s)" % (missing, sorted(covered)))
    print("%d message rows, every handled type of the page's table" % len(rows), flush=True)


def press(visit, selector, *events):
    visit.js("const n = document.querySelector(arguments[0]);"
             "for (const e of arguments[1]) n.dispatchEvent(new PointerEvent(e, {bubbles: e !== 'pointerleave'}));",
             selector, list(events))


def answers(engine, folder, port, spki, wav_a, wav_b, artefacts, dist):
    """What the engine answers shows where the user acted, with two users and a
    second browser of one: a call held and dragged off its button, a direct
    call, a hidden page's desktop notice, a call let go while the caller is
    called back, a tap on a mic kill key, texts past the rate limit, a refused
    video window, and a key latched or held on one browser talking on that
    browser only, the other naming it."""
    call(engine, "PartyLineService", "AddPartyLines", {"partylines": [{"partyLineId": 1, "partyLineName": "Alpha"}]})
    call(engine, "WebUserService", "SetRoles", {"roles": [
        {"roleId": 1, "name": "Keys", "allPartyLines": True, "hasKeys": True,
         "keys": [{"keyId": 1, "label": "Alpha", "talkTargets": [{"partyLineId": 1}], "listenTargets": [{"partyLineId": 1}],
                   "allowCallSignal": True, "textMessaging": "KEY_TEXT_MESSAGING_BOTH"},
                  {"keyId": 2, "label": "To Dave", "talkTargets": [{"webUserId": "dave"}], "allowCallSignal": True},
                  {"keyId": 3, "label": "Kill Dave", "position": 2, "rmk": True, "talkTargets": [{"webUserId": "dave"}]}],
         "rmk": {"permission": "ROLE_RMK_PERMISSION_USERS", "webUserIds": ["dave"]}},
        {"roleId": 2, "name": "Empty <b>crew</b>"}]})
    make_user(engine, port, "carol", 1)
    make_user(engine, port, "dave", 1)
    make_user(engine, port, "gina", 2)
    a, b = Visit(port, spki, wav_a, folder), Visit(port, spki, wav_a, folder)
    a2 = g = None
    try:
        signed_in_to_keys(((a, "carol"), (b, "dave")))
        if a.js("return document.querySelector(\".key[data-key-id='1'] .key-call\").title;") != "Hold to call":
            fail("the call button's title")
        # B's page is hidden: a new call is a desktop notification.
        b.js("Object.defineProperty(document, 'hidden', {configurable: true, get: () => true});"
             "window.orvexNotices = []; window.orvexNoticesClosed = 0;"
             "window.Notification = function (title, options) { window.orvexNotices.push([title, options.body]);"
             "  this.close = () => { window.orvexNoticesClosed++; }; };"
             "window.Notification.permission = 'granted';")
        # A holds the call on key 1 (line 1, which B's key 1 listens to), then drags the pointer off.
        press(a, ".key[data-key-id='1'] .key-call", "pointerdown")
        b.wait("B's call", "return !document.querySelector('#calls').hidden && "
               "document.querySelector(\".key[data-key-id='1']\").classList.contains('called');")
        notices = b.js("return window.orvexNotices;")
        if notices != [["Call from carol", ""]]:
            fail("the hidden page's desktop notices: %s" % notices)
        left = time.time()
        press(a, ".key[data-key-id='1'] .key-call", "pointerleave")
        b.wait("the call ended", "return document.querySelector('#calls').hidden && "
               "!document.querySelector(\".key[data-key-id='1']\").classList.contains('called');", timeout=10)
        took = time.time() - left
        print("call held, pointer left: ended at the recipient after %.2f s; notice %s" % (took, notices), flush=True)
        if took > 1.0:
            fail("the call ended at the recipient only after %.2f s" % took)
        if b.js("return window.orvexNoticesClosed;") != 1:
            fail("the desktop notice stayed after the call")
        # B's socket drops while A calls: the engine lets B's connection go
        # from the call without a frame, and B's next connection is not told
        # of it, so B's page shows the call no longer once its socket is gone.
        press(a, ".key[data-key-id='1'] .key-call", "pointerdown")
        b.wait("B's call before its socket drops", "return !document.querySelector('#calls').hidden;")
        b.js("window.orvexSocket.close();")
        b.wait("B's back-off", "return window.orvexClock.pending().some(t => t.in === 3000 && !t.every);")
        b.advance(3000)
        b.wait("B reconnected", "return document.querySelector('#connection-state').dataset.state === 'connected';",
               timeout=30)
        stale = b.js("return [!document.querySelector('#calls').hidden, "
                     "document.querySelector(\".key[data-key-id='1']\").classList.contains('called'), "
                     "window.orvexNoticesClosed];")
        print("a call on B's dropped socket: after reconnecting B shows the call %s, the key called %s, notices "
              "closed %s" % tuple(stale), flush=True)
        if stale != [False, False, 2]:
            fail("B's page still shows a call its dropped socket no longer receives: %s" % stale)
        press(a, ".key[data-key-id='1'] .key-call", "pointerup")
        # A cancelled pointer (a scroll, a long press) ends the call too; a direct call is marked.
        press(a, ".key[data-key-id='2'] .key-call", "pointerdown")
        direct = b.text_of("#calls .call-direct")
        press(a, ".key[data-key-id='2'] .key-call", "pointercancel")
        b.wait("the direct call ended", "return document.querySelector('#calls').hidden;", timeout=10)
        print("direct call marked %r, ended on pointercancel" % direct, flush=True)
        # Visual alerts off: a call no longer flashes the key.
        b.js("localStorage.setItem('orvex.visualAlerts', 'false');")
        press(a, ".key[data-key-id='1'] .key-call", "pointerdown")
        b.wait("B's second call", "return !document.querySelector('#calls').hidden;")
        if b.js("return document.querySelector(\".key[data-key-id='1']\").classList.contains('called');"):
            fail("a call flashes a key with visual alerts off")
        press(a, ".key[data-key-id='1'] .key-call", "pointerup")
        b.wait("the second call ended", "return document.querySelector('#calls').hidden;", timeout=10)
        # B calls back while A still holds its call: A's keys are drawn anew,
        # and A's lift, on the button drawn in the held one's place, still ends
        # A's call at B.
        call_button = ".key[data-key-id='1'] .key-call"
        press(a, call_button, "pointerdown")
        b.wait("B's call before A is called back", "return !document.querySelector('#calls').hidden;")
        a.js("document.querySelector(arguments[0]).orvexDrawn = true;", call_button)
        press(b, call_button, "pointerdown")
        a.wait("A called back", "return !document.querySelector('#calls').hidden;")
        redrawn = a.js("return !document.querySelector(arguments[0]).orvexDrawn;", call_button)
        lifted = time.time()
        press(a, call_button, "pointerup")
        ended = False
        while not ended and time.time() - lifted < 3.0:
            ended = b.js("return document.querySelector('#calls').hidden;")
            time.sleep(0.01)
        took = time.time() - lifted
        print("call held while B called back (A's keys drawn anew %s): ended at B %s, %.2f s after the lift"
              % (redrawn, ended, took), flush=True)
        if not redrawn:
            fail("A's keys were not drawn anew during the hold: the case proves nothing")
        if not ended:
            fail("A let go of its call while its keys were drawn anew, and B still shows the call")
        press(b, call_button, "pointerup")
        a.wait("B's call back ended", "return document.querySelector('#calls').hidden;", timeout=10)
        # A tap on A's mic kill key asks for one kill, and the page connected
        # again asks for none.
        kills = "return window.orvexFrames.filter(f => f.type === 'orvex.rmk_result' && f.keyId === 3).length;"
        press(a, ".key[data-key-id='3'] .key-talk", "pointerdown", "pointerup")
        a.wait("the kill's result", kills)
        time.sleep(1.0)
        tapped = a.js(kills)
        a.js("window.orvexSocket.close();")
        delay = a.wait("A's back-off", "const t = window.orvexClock.pending().find(t => !t.every && t.in >= 1000);"
                       "return t ? t.in : 0;")
        a.advance(delay)
        a.wait("A reconnected", "return document.querySelector('#connection-state').dataset.state === 'connected';",
               timeout=30)
        time.sleep(1.0)
        again = a.js(kills) - tapped
        print("a tap on the mic kill key: %d kill(s) answered; after the page connected again %d more"
              % (tapped, again), flush=True)
        if tapped != 1 or again != 0:
            fail("a tap on the mic kill key asked for %d kill(s), and %d more once connected again" % (tapped, again))

        # Texts faster than the limit: the refusal beside the key.
        a.js("for (let i = 0; i < 7; i++) window.orvexPanel.sendText(1, 'quick ' + i);")
        refusal = a.text_of(".key[data-key-id='1'] .key-error")
        if refusal != "Too many messages; wait a moment and send again":
            fail("the rate limit's refusal beside the key: %r" % refusal)
        print("texts past the limit: %r beside key 1" % refusal, flush=True)
        # A video window the role may not view: its reason in the window.
        a.js("window.orvexPanel.openWindow({sourceId: 'inbound/999', label: 'Not mine'});")
        reason = a.text_of(".video-window[data-source-id='inbound/999'] .video-error", timeout=30)
        if reason != "Not permitted to view this video":
            fail("the refused window shows %r" % reason)
        print("refused video window shows %r" % reason, flush=True)
        # A key volume the engine refuses, for a key the panel does not show: a notice.
        a.js("window.orvexPanel.send({type: 'orvex.set_key_volume', keyId: 99, volume: 0.5});")
        a.wait("the refused volume", "return document.querySelector('#notices').textContent.includes(arguments[0]);",
               "This key is not on your role")

        # carol's second browser: a key latched or held on the first puts only
        # the first's microphone on the line; the second stays off and names the
        # device that talks.
        a2 = Visit(port, spki, wav_b, folder)
        a2.sign_in("carol", "panel secret")
        a2.shown("#key-panel")
        a2.wait("A2 connected", "return document.querySelector('#connection-state').dataset.state === 'connected';",
                timeout=30)
        b.click(".key[data-key-id='1'] .key-listen")
        b.wait("B listens", "return document.querySelector(\".key[data-key-id='1'] .key-listen\").classList.contains('on');")
        b.wait("B's audio", LISTEN_TO_PAGE)
        second_tone(b, False)
        device = a.js("return localStorage.getItem('orvex.deviceName');")
        if not device or device == a2.js("return localStorage.getItem('orvex.deviceName');"):
            fail("carol's two browsers name their devices %r and %r" % (
                device, a2.js("return localStorage.getItem('orvex.deviceName');")))
        tag = ".key[data-key-id='1'] .key-synced"
        for how, events in (("latched", ("pointerdown", "pointerup")), ("held", ("pointerdown",))):
            press(a, ".key[data-key-id='1'] .key-talk", *events)
            wanted = ("Latched on " if how == "latched" else "Talking on ") + device
            shown = a2.wait("A2 names the talking device", "const t = document.querySelector(arguments[0]);"
                            "return t && t.textContent === arguments[1] ? t.textContent : '';", tag, wanted)
            first = hears(b, 440, True)
            second = second_tone(b, False)
            own = a2.js("const n = document.querySelector(\".key[data-key-id='1'] .key-talk\");"
                        "return [n.textContent, n.classList.contains('on')];")
            print("carol %s on her first browser: B hears it %.1f dB and her second %.1f dB over the floor; the second "
                  "shows %r, its own talk %s" % (how, first, second, shown, own), flush=True)
            if own != ["Push to talk", False]:
                fail("carol's second browser draws its own talk as %s while the first %s" % (own, how))
            if how == "latched":
                press(a, ".key[data-key-id='1'] .key-talk", "pointerdown", "pointerup")
            else:
                press(a, ".key[data-key-id='1'] .key-talk", "pointerup")
            a2.wait("A2's tag gone", "return !document.querySelector(arguments[0]);", tag)
            hears(b, 440, False)
        b.wait("B's key without incoming audio", "return !document.querySelector(\".key[data-key-id='1']\")"
               ".classList.contains('incoming');")
        # The second browser reloads while the first is latched: it is not given the first's latch.
        press(a, ".key[data-key-id='1'] .key-talk", "pointerdown", "pointerup")
        hears(b, 440, True)
        a2.driver.refresh()
        a2.shown("#key-panel", timeout=30)
        a2.wait("A2 connected again", "return document.querySelector('#connection-state').dataset.state === 'connected';",
                timeout=30)
        a2.wait("A2 names the latched device", "const t = document.querySelector(arguments[0]);"
                "return t && t.textContent === arguments[1];", tag, "Latched on " + device)
        time.sleep(1.0)
        if a2.js("return window.orvexSent.filter(t => t === 'orvex.key_talk').length;"):
            fail("carol's reloaded second browser pressed the first's latched talk")
        second_tone(b, False)
        press(a, ".key[data-key-id='1'] .key-talk", "pointerdown", "pointerup")
        hears(b, 440, False)
        print("a reloaded second browser keeps its microphone off and names the latched device", flush=True)

        # A role that names no party line: the engine's sentence, the role and who assigns lines.
        g = Visit(port, spki, wav_a, folder)
        g.sign_in("gina", "panel secret")
        shown = [g.text_of("#role-message"), g.text_of("#role-message-help")]
        print("a role without lines: %s" % shown, flush=True)
        if shown != ["No party lines are assigned to your role. Contact your administrator.",
                     "Selected role: Empty <b>crew</b>. An administrator assigns party lines to roles in Orvex Admin."] or \
                g.js("return document.querySelectorAll('#partyline-panel b').length;"):
            fail("a role without lines shows %s" % shown)
    finally:
        for visit in (a, b, a2, g):
            if visit:
                visit.page.quit()


# The payload bytes and packets of the page's received audio, from its peer connection's statistics.
RECEIVED_AUDIO = r"""
const done = arguments[arguments.length - 1];
window.orvexPanel.pc.getStats().then((report) => {
  let found = null;
  report.forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'audio') found = [s.bytesReceived, s.packetsReceived]; });
  done(found);
}, () => done(null));
"""


def payload_per_packet(visit, window=0.25):
    """The mean payload size of the audio packets the page receives over about `window` seconds."""
    first = visit.driver.execute_async_script(RECEIVED_AUDIO)
    time.sleep(window)
    second = visit.driver.execute_async_script(RECEIVED_AUDIO)
    if not first or not second or second[1] <= first[1]:
        return None
    return (second[0] - first[0]) / (second[1] - first[1])


def profile(engine, folder, port, spki, wav_a, wav_b, artefacts, dist):
    """A changed core audio profile reaches open panels at once: the engine's encoder for what a panel hears
    and the panel's own sender follow it, and the page keeps its connection."""
    call(engine, "PartyLineService", "AddPartyLines", {"partylines": [{"partyLineId": 1, "partyLineName": "Alpha"}]})
    call(engine, "WebUserService", "SetRoles", {"roles": [
        {"roleId": 1, "name": "Keys", "allPartyLines": True, "hasKeys": True,
         "keys": [{"keyId": 1, "label": "Alpha", "talkTargets": [{"partyLineId": 1}],
                   "listenTargets": [{"partyLineId": 1}]}]}]})
    make_user(engine, port, "carol", 1)
    make_user(engine, port, "dave", 1)
    call(engine, "SystemService", "SetWebPanelSettings", {"settings": {"audioProfile": {"bitrateKbps": 64}}})
    a, b = Visit(port, spki, wav_a, folder), Visit(port, spki, wav_b, folder)
    try:
        signed_in_to_keys(((a, "carol"), (b, "dave")))
        for visit in (a, b):
            visit.frame("the first profile", "f.type === 'orvex.media_profile' && f.audio.bitrateKbps === 64")
            visit.js("window.orvexSocket.orvexFirst = true;")
        b.click(".key[data-key-id='1'] .key-listen")
        b.wait("B listens", "return document.querySelector(\".key[data-key-id='1'] .key-listen\").classList.contains('on');")
        a.js("const k = document.querySelector(\".key[data-key-id='1'] .key-talk\");"
             "k.dispatchEvent(new PointerEvent('pointerdown')); k.dispatchEvent(new PointerEvent('pointerup'));")
        a.wait("A latched", "return document.querySelector(\".key[data-key-id='1'] .key-talk\").textContent === 'Latched';")
        # A's tone at 64 kbit/s in 10 ms packets: about 80 bytes each.
        deadline = time.time() + 30
        before = None
        while time.time() < deadline:
            before = payload_per_packet(b)
            if before and before > 40:
                break
        if not before or before <= 40:
            fail("B receives %s bytes per packet of A's tone at 64 kbit/s" % before)
        readies = [v.js("return window.orvexFrames.filter(f => f.type === 'orvex.connection_ready').length;") for v in (a, b)]
        # What B receives comes with the SSRC of its connection: id × 1000, in 32 bits.
        ssrc = b.driver.execute_async_script(
            "const done = arguments[arguments.length - 1]; window.orvexPanel.pc.getStats().then((r) => {"
            "let s = null; r.forEach((x) => { if (x.type === 'inbound-rtp' && x.kind === 'audio') s = x.ssrc; }); done(s); });")
        sessions = {s.web_user_id: s.connection_id for s in engine.invoke("WebUserService", "GetPanelSessions", {}).sessions}
        if ssrc != (sessions.get("dave", -1) * 1000) % (1 << 32):
            fail("B receives SSRC %s on connection %s" % (ssrc, sessions.get("dave")))
        print("B's connection %d receives SSRC %d" % (sessions["dave"], ssrc), flush=True)
        changed = time.time()
        call(engine, "SystemService", "SetWebPanelSettings",
             {"settings": {"audioProfile": {"bitrateKbps": 8, "packetTimeMs": 20}}})
        after, took = None, None
        while time.time() < changed + 20:
            start = time.time()
            after = payload_per_packet(b, 0.15)
            if after is not None and after < 20:
                took = start - changed
                break
        print("B's packets of A's tone: %.1f bytes at 64 kbit/s, %s bytes at 8 kbit/s from a window %.2f s after "
              "the change" % (before, after, took if took is not None else -1), flush=True)
        if took is None or took > 1.0:
            fail("the engine's encoder for B did not follow the profile within a second (%s bytes, %s s)" % (after, took))
        for visit, name in ((a, "A"), (b, "B")):
            frame = visit.frame(name + "'s new profile", "f.type === 'orvex.media_profile' && f.audio.bitrateKbps === 8")
            if frame["audio"]["packetTimeMs"] != 20 or frame["audio"]["from"] != "core":
                fail("%s's profile frame: %s" % (name, frame))
            bitrate = visit.wait(name + "'s sender", "const e = window.orvexPanel.pc.getSenders()[0].getParameters().encodings;"
                                 "return e && e[0].maxBitrate === 8000 ? 8000 : 0;")
            print("%s: profile %s, sender at %d bit/s" % (name, json.dumps(frame["audio"]), bitrate), flush=True)
        now = [v.js("return window.orvexSocket.orvexFirst === true && "
                    "window.orvexFrames.filter(f => f.type === 'orvex.connection_ready').length;") for v in (a, b)]
        if now != readies:
            fail("a panel reconnected for the profile: connection_ready %s, before %s" % (now, readies))
    finally:
        a.page.quit()
        b.page.quit()


def loopback(engine, folder, port, spki, wav_a, wav_b, artefacts, dist):
    """A core whose machine has no network but loopback, visited by a browser
    as installed (no calls over loopback): instead of "Connecting…" for ever
    the page says that no audio path can exist, and why; it says connected
    only once a call came about after all."""
    call(engine, "WebUserService", "SetRoles", {"roles": [{"roleId": 1, "name": "Lines", "allPartyLines": True}]})
    make_user(engine, port, "carol", 1)
    a = Visit(port, spki, wav_a, folder, loopback_calls=False)
    try:
        a.sign_in("carol", "panel secret")
        told = a.frame("the media path", "f.type === 'orvex.media_path'", timeout=30)
        print("orvex.media_path: %s" % json.dumps(told), flush=True)
        reason = told.get("reason", "")
        for part in ("no network interface but loopback", "127.0.0.1", "no TURN server is set"):
            if told.get("status") != "none" or part not in reason:
                fail("media path frame %s: no %r" % (told, part))
        # The browser as installed makes no call over loopback as a rule, but
        # now and then its ICE finds a way after all (the core then says the
        # connection is ready): the page then shows what is true, connected.
        called = "window.orvexFrames.some(f => f.type === 'orvex.connection_ready' && f.status === 'success')"
        state = a.wait("the state", "const n = document.querySelector('#connection-state');"
                       "if (n.dataset.state === 'no-media-path') return n.textContent;"
                       "return " + called + " ? 'a call' : '';")
        if state != "a call":
            shown = a.text_of("#connection-error")
            if state != "No audio path" or shown != reason:
                fail("the page shows %r and %r" % (state, shown))
            # Still so a while later, unless a call came about after all.
            time.sleep(2)
        if a.js("return " + called + ";"):
            shown_now = a.js("return document.querySelector('#connection-state').dataset.state;")
            if shown_now != "connected":
                fail("a call came about, and the page shows %r" % shown_now)
            print("a call came about after all, and the page shows it connected", flush=True)
        elif a.js("return document.querySelector('#connection-state').dataset.state;") != "no-media-path":
            fail("the page went on to %r" % a.js("return document.querySelector('#connection-state').textContent;"))
        else:
            print("the page shows %r: %s" % (state, shown), flush=True)
        os.makedirs(artefacts, exist_ok=True)
        a.screenshot(artefacts, "no-media-path", ["#connection-state", "#connection-error"])
    finally:
        a.page.quit()


def main():
    socket_path, folder, port, spki, wav_a, wav_b, artefacts, dist, mode = sys.argv[1:10]
    engine = Engine(socket_path)
    {"visit": visit, "messages": messages, "profile": profile, "answers": answers,
     "loopback": loopback}[mode](engine, folder, int(port), spki, wav_a, wav_b, artefacts, dist)


if __name__ == "__main__":
    main()
