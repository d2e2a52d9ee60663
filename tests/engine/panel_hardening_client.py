"""Client of PanelHardeningProcessTest: the browser panel of the running engine
attacked over its port as a hostile client would, then used as a browser
would (curl for sign-in and "/config", python3-websocket for "/ws"), an
administrator on the local socket making the account (python3-grpcio):
  SOCKET DATA_FOLDER PORT deepjson     an offer nested 100,000 deep on "/ws"
        before sign-in (too large: the socket closes), one nested 8,000 deep
        within the size limit (refused, the socket kept), and bodies 100,000
        deep on "/login", "/connect", "/select-role": the documented answers
  SOCKET DATA_FOLDER PORT descriptors COUNT PID  COUNT idle connections until the
        engine (process PID) is out
        of descriptors (its limit set low by the test), held, then dropped:
        refused ones are closed, not left hanging, and the panel serves on
  SOCKET DATA_FOLDER PORT revoke       a signed-in panel bound by "/connect", then
        its account deleted (and, for a second user, reset) over gRPC: the socket is
        closed with 1008 within 3 s, the session cookie no longer works
  SOCKET DATA_FOLDER PORT sessionends SECONDS   two panels bound to one cookie
        closed with 1008 "Signed out: ..." at its logout; one bound to a session of
        SECONDS (the engine's lifetime, set short) closed with 1008 "Signed
        out: the session expired" within seconds of its end
  SOCKET DATA_FOLDER PORT unbound      24 websockets opened at once from one address:
        at most 8 served; 8 websockets from each of 8 addresses that
        never sign in fill the waiting table: a 9th from a full address is turned
        away (1013), two from other addresses in turn and a signed-in browser
        still get in, each making a waiting socket give way
  SOCKET DATA_FOLDER PORT memory PID   16 sockets each sending a 15 MB frame before
        sign-in, then 4 that ask for the party lines 60,000 times and read
        nothing: the engine's resident memory stays below 300 MB, the
        sockets are closed, and it returns within 20 MB of its start
  SOCKET DATA_FOLDER PORT idle COUNT   COUNT idle connections from one address: all but
        64 closed at once, a browser from elsewhere served meanwhile
  SOCKET DATA_FOLDER PORT heads COUNT PID   COUNT connections from ten addresses that
        send nothing or the start of a request head: the engine (process PID)
        does not grow a thread for each, serves a browser meanwhile, and
        closes each once its time for a head (set short by the test) is over
  SOCKET DATA_FOLDER PORT tlsheads COUNT PID DEADLINE_MS   COUNT TLS connections
        from ten addresses that stop after their client hello, halfway through
        their second flight, or with half a request head sent over the
        handshake: the engine (process PID) does not grow a thread for each,
        serves a browser throughout, and closes each at its time for a head
        (DEADLINE_MS, set by the test)
  SOCKET DATA_FOLDER PORT signins PID  eight clients on addresses of their own
        guessing alice's password back to back, and a reset code: a
        browser elsewhere signs in meanwhile, the guessing addresses are locked
        out alone, a wrong password for an unknown name costs the engine
        (process PID) the CPU time one for a known name does
  SOCKET DATA_FOLDER PORT firstunknown PID  the first wrong password for an
        unknown name since the start, between three for a known one: prints the
        CPU time the engine's busiest thread ran for it over the known name's
  SOCKET DATA_FOLDER PORT table KIND  a browser signed in and bound, then 64 addresses
        fill the panel's whole connection table: with KIND idle, 32 connections
        each that send nothing (the default table of 2,048); with KIND sockets,
        4 panel websockets each that never sign in (the test's table of 256);
        with KIND bodies, 4 TLS connections each that send a sign-in's head and
        the start of its body, and never the rest (the test's table of 256):
        the signed-in browser keeps its socket and session, a new browser signs
        in within a second a step, and flood connections gave way to it
  SOCKET DATA_FOLDER PORT workers COUNT PID   COUNT TLS connections from 20 addresses
        (more than the engine's 1,024 request workers) that send a sign-in's
        head and the start of its body, and never the rest: the engine
        (process PID) holds a worker for each up to its maximum, and a browser
        signs in within a second a step as the oldest of them give way
  SOCKET DATA_FOLDER PORT unknownnames  16 clients on one address signing in with
        made-up names back to back, and ten sign-ins of alice from another
        address meanwhile: every one of them succeeds, their median within a
        second and the slowest within two
  SOCKET DATA_FOLDER PORT membervolumes MOST   a signed-in browser sets volumes of
        MOST made-up member keys: the next new key is refused, from this socket
        and from a new one after reconnecting, until one is set back to unity
  SOCKET DATA_FOLDER PORT crosssite    POSTs with another site's Origin or a form's
        content type refused, the page's security headers, a cross-site websocket closed
Each "serving" check is a sign-in, "/config" and a websocket's first frame,
each answered within a second.
"""

import json
import os
import resource
import signal
import socket
import ssl
import sys
import time

import websocket

from orvex_grpc import Engine, fail, message
from google.protobuf import json_format
from web_panel_client import curl, expect_json
from unfinished_heads import engine_threads, open_unfinished, open_unfinished_tls, wait_all_closed, \
    wait_all_closed_tls

SUCCESS = 1
PASSWORD = "panel secret"
DEEP = "[" * 100000 + "]" * 100000


def timed(what, action, limit=1.0, times=None):
    start = time.monotonic()
    result = action()
    took = time.monotonic() - start
    if took > limit:
        fail("%s took %.2f s" % (what, took))
    if times is not None:
        times.append(took)
    return result


def open_panel(port):
    return websocket.create_connection("wss://127.0.0.1:%d/ws" % port, sslopt={"cert_reqs": ssl.CERT_NONE},
                                       timeout=5)


def open_panel_from(port, source):
    """A panel websocket whose TCP connection comes from the source address."""
    raw = socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(source, 0))
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    secure = context.wrap_socket(raw)
    return websocket.create_connection("wss://127.0.0.1:%d/ws" % port, socket=secure, timeout=5)


def close_code(ws, limit):
    """The close code the server sends within limit seconds, or None."""
    ws.settimeout(limit)
    try:
        while True:
            opcode, frame = ws.recv_data_frame(True)
            if opcode == websocket.ABNF.OPCODE_CLOSE:
                return int.from_bytes(frame.data[:2], "big") if len(frame.data) >= 2 else 0
    except (websocket.WebSocketTimeoutException, socket.timeout):
        return None
    except (websocket.WebSocketConnectionClosedException, ConnectionError, ssl.SSLError):
        return 0  # ended without a close frame
    except websocket.WebSocketProtocolException as error:
        # python3-websocket refuses close codes missing from its list, 1013
        # (try again later) among them: the only such code the engine sends.
        if "close" in str(error):
            return 1013
        raise


def first_frame(ws):
    frame = json.loads(ws.recv())
    if frame.get("type") != "connection" or len(frame.get("token", "")) != 64:
        fail("first frame: %s" % frame)
    return frame["token"]


def grpc_call(socket_path, method, type_name, fields):
    request = message(type_name)
    json_format.ParseDict(fields, request)
    return Engine(socket_path).call("WebUserService", method, request)


def make_user(socket_path, user="alice"):
    engine = Engine(socket_path)
    request = message("CreateWebUserRequest")
    json_format.ParseDict({"user_id": user}, request)
    created = engine.call("WebUserService", "CreateUser", request)
    if created.status != SUCCESS or not created.reset_token:
        fail("CreateUser: %s" % created)
    return created.reset_token


def set_password(port, code, user="alice"):
    expect_json("reset", curl(port, "POST", "/reset-password", json.dumps(
        {"userId": user, "currentPassword": code, "password": PASSWORD})), 200, {"status": "success"})


def serving(port, folder, what, limit=1.0):
    """A sign-in, "/config" and a websocket's token bound by "/connect", each within limit seconds."""
    jar = os.path.join(folder, "jar-%d.txt" % time.time_ns())
    times = []
    timed(what + ": sign-in", lambda: expect_json(what + " login", curl(port, "POST", "/login", json.dumps(
        {"userId": "alice", "password": PASSWORD}), jar), 200, {"status": "success"}), limit=limit, times=times)
    timed(what + ": /config", lambda: expect_json(what + " config", curl(port, "GET", "/config", jar=jar), 200,
                                                  {"has_users": True}), limit=limit, times=times)
    ws = timed(what + ": websocket", lambda: open_panel(port), limit=limit, times=times)
    token = timed(what + ": first frame", lambda: first_frame(ws), limit=limit, times=times)
    timed(what + ": /connect", lambda: expect_json(what + " connect", curl(port, "POST", "/connect", json.dumps(
        {"connToken": token, "protocol": 4}), jar), 200, {"status": "success"}), limit=limit, times=times)
    ws.close()
    print("serving: %s (sign-in %.0f ms, /config %.0f ms, websocket %.0f ms, first frame %.0f ms, /connect %.0f ms)"
          % ((what,) + tuple(took * 1000 for took in times)), flush=True)


def deep_json(socket_path, folder, port):
    set_password(port, make_user(socket_path))
    # The offer of the report: 200 kB, far above what a socket may send
    # before it signs in, so the socket is closed (1009) and nothing parsed.
    ws = open_panel(port)
    first_frame(ws)
    try:
        ws.send('{"type":"offer","sdp":' + DEEP + '}')
    except (OSError, websocket.WebSocketException):
        pass
    if close_code(ws, 3) is None:
        fail("the socket that sent 200 kB before signing in stays open")
    print("the 200 kB deep offer closed its socket", flush=True)
    # Within the size limit, deep nesting is refused at the parse and the socket stays.
    ws = open_panel(port)
    token = first_frame(ws)
    ws.send('{"type":"offer","sdp":' + "[" * 8000 + "]" * 8000 + '}')
    ws.send(json.dumps({"type": "orvex.get_party_lines"}))
    ws.settimeout(5)
    while True:
        frame = json.loads(ws.recv())
        if frame.get("type") == "orvex.get_party_lines":
            break
    print("socket kept after a 16 kB offer nested 8,000 deep", flush=True)
    jar = os.path.join(folder, "deep-jar.txt")
    expect_json("login", curl(port, "POST", "/login", json.dumps({"userId": "alice", "password": PASSWORD}), jar),
                200, {"status": "success"})
    for path, body in (("/login", '{"userId":' + DEEP + '}'), ("/connect", '{"connToken":' + DEEP + '}'),
                       ("/select-role", DEEP)):
        body_file = os.path.join(folder, "deep-body.json")
        with open(body_file, "w") as out:
            out.write(body)
        expect_json("deep " + path, curl(port, "POST", path, "@" + body_file, jar), 400,
                    {"status": "error", "error": "Malformed request body"})
    # The socket that sent the deep offer binds as any other.
    expect_json("connect", curl(port, "POST", "/connect", json.dumps({"connToken": token, "protocol": 4}), jar),
                200, {"status": "success"})
    ws.close()
    serving(port, folder, "after the deep messages")


def closed_by_engine(sockets):
    """How many of the sockets, plain or TLS, the engine has closed (read
    without waiting)."""
    closed = 0
    for sock in sockets:
        sock.setblocking(False)
        try:
            if sock.recv(1) == b"":
                closed += 1
        except (BlockingIOError, ssl.SSLWantReadError):
            pass
        except OSError:
            closed += 1
    return closed


def open_descriptors(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        fail("the engine (process %d) is gone" % pid)


def descriptors(socket_path, folder, port, attackers, pid):
    set_password(port, make_user(socket_path))
    serving(port, folder, "before the flood")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    held = []
    refused = 0
    # From ten addresses, each below its share of connections.
    for i in range(attackers):
        try:
            held.append(socket.create_connection(("127.0.0.1", port), timeout=2,
                                                 source_address=("127.0.5.%d" % (1 + i % 10), 0)))
        except OSError:
            refused += 1
    # Past the engine's limit the connections it cannot serve are closed at
    # once: such a socket reads its end within a moment, it does not hang.
    time.sleep(0.5)
    peak = open_descriptors(pid)
    closed = closed_by_engine(held)
    print("held %d, closed by the engine %d, refused %d; the engine holds %d descriptors" %
          (len(held), closed, refused, peak), flush=True)
    if closed + refused == 0:
        fail("the engine never ran out of descriptors: raise the flood or lower the limit")
    for sock in held:
        sock.close()
    time.sleep(0.2)
    # What is judged after the flood is that the engine serves on, not how
    # fast a loaded host lets it: it may still be closing the flood's
    # connections, so each step is given what a client waits (a sign-in took
    # 1.17 s on processors shared with as many busy loops, 157 ms before).
    serving(port, folder, "after the flood", limit=5.0)
    print("the engine holds %d descriptors after the flood" % open_descriptors(pid), flush=True)


def revoke(socket_path, folder, port):
    set_password(port, make_user(socket_path))
    for user, method, type_name in (("dora", "DeleteUser", "DeleteWebUserRequest"),
                                    ("ed", "ResetUser", "ResetWebUserRequest")):
        set_password(port, make_user(socket_path, user), user)
        jar = os.path.join(folder, "jar-%s.txt" % user)
        expect_json(user + " login", curl(port, "POST", "/login", json.dumps(
            {"userId": user, "password": PASSWORD}), jar), 200, {"status": "success"})
        ws = open_panel(port)
        token = first_frame(ws)
        expect_json(user + " connect", curl(port, "POST", "/connect", json.dumps(
            {"connToken": token, "protocol": 4}), jar), 200, {"status": "success"})
        answer = grpc_call(socket_path, method, type_name, {"user_id": user})
        if answer.status != SUCCESS:
            fail("%s %s: %s" % (method, user, answer))
        start = time.monotonic()
        code, reason = close_frame(ws, 3)
        took = time.monotonic() - start
        if code != 1008 or reason != "Signed out: the account was removed or reset":
            fail("%s of %s: closed with %s %r after %.2f s" % (method, user, code, reason, took))
        print("%s of %s: socket closed with %d %r after %.2f s" % (method, user, code, reason, took), flush=True)
        expect_json(user + " me after", curl(port, "GET", "/me", jar=jar), 401, {"error": "Not authenticated"})
        # The old token binds nothing for the old cookie.
        expect_json(user + " connect after", curl(port, "POST", "/connect", json.dumps(
            {"connToken": token, "protocol": 4}), jar), 401, {"error": "Not authenticated"})
    serving(port, folder, "after the removals")


def close_frame(ws, limit):
    """The close code and reason the server sends within limit seconds; (None, "") when it sends none."""
    ws.settimeout(limit)
    deadline = time.monotonic() + limit
    try:
        while time.monotonic() < deadline:
            opcode, frame = ws.recv_data_frame(True)
            if opcode == websocket.ABNF.OPCODE_CLOSE:
                code = int.from_bytes(frame.data[:2], "big") if len(frame.data) >= 2 else 0
                return code, frame.data[2:].decode()
    except (websocket.WebSocketTimeoutException, socket.timeout):
        pass
    return None, ""


def bound_panel(port, jar, what):
    ws = open_panel(port)
    token = first_frame(ws)
    expect_json(what + " connect", curl(port, "POST", "/connect", json.dumps(
        {"connToken": token, "protocol": 4}), jar), 200, {"status": "success"})
    return ws


def session_ends(socket_path, folder, port, lifetime):
    """Panels bound to a session close, with why, when it ends: two of one
    cookie at its logout, one at the end of its lifetime (set short by the
    test), found at its second rather than at the hourly sweep."""
    set_password(port, make_user(socket_path))
    jar = os.path.join(folder, "jar-logout.txt")
    expect_json("login", curl(port, "POST", "/login", json.dumps(
        {"userId": "alice", "password": PASSWORD}), jar), 200, {"status": "success"})
    tabs = [bound_panel(port, jar, "tab %d" % tab) for tab in (1, 2)]
    expect_json("logout", curl(port, "POST", "/logout", "{}", jar), 200, {"status": "success"})
    for tab, ws in enumerate(tabs, 1):
        code, reason = close_frame(ws, 3)
        if code != 1008 or reason != "Signed out: the session was signed out elsewhere":
            fail("tab %d after the logout: closed with %s %r" % (tab, code, reason))
    print("logout: both panels of the cookie closed with 1008 %r" % reason, flush=True)
    jar = os.path.join(folder, "jar-expiry.txt")
    signed_in = time.monotonic()
    expect_json("login", curl(port, "POST", "/login", json.dumps(
        {"userId": "alice", "password": PASSWORD}), jar), 200, {"status": "success"})
    ws = bound_panel(port, jar, "expiring")
    code, reason = close_frame(ws, lifetime + 5)
    took = time.monotonic() - signed_in
    if code != 1008 or reason != "Signed out: the session expired":
        fail("a session of %d s: closed with %s %r after %.2f s" % (lifetime, code, reason, took))
    if took < lifetime - 1:
        fail("a session of %d s: closed after only %.2f s" % (lifetime, took))
    print("a session of %d s: its panel closed with 1008 %r %.1f s after the sign-in" % (lifetime, reason, took),
          flush=True)
    expect_json("me after", curl(port, "GET", "/me", jar=jar), 401, {"error": "Not authenticated"})


def engine_stops(socket_path, folder, port, pid):
    """A signed-in panel and a socket not yet signed in when the engine is
    told to stop: both are closed, and the engine exits."""
    set_password(port, make_user(socket_path))
    jar = os.path.join(folder, "jar-stop.txt")
    expect_json("login", curl(port, "POST", "/login", json.dumps(
        {"userId": "alice", "password": PASSWORD}), jar), 200, {"status": "success"})
    panels = [bound_panel(port, jar, "signed in"), open_panel(port)]
    first_frame(panels[1])
    os.kill(pid, signal.SIGTERM)
    for n, ws in enumerate(panels):
        code, reason = close_frame(ws, 10)
        if code is None:
            fail("panel %d was not closed as the engine stopped" % n)


def burst_from(port, source, count):
    """count websockets from source opened at once: (served, turned away)."""
    import threading
    ready = threading.Barrier(count)
    answers = []
    lock = threading.Lock()

    def one():
        raw = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0))
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        secure = context.wrap_socket(raw)
        ready.wait()
        ws = websocket.create_connection("wss://127.0.0.1:%d/ws" % port, socket=secure, timeout=10)
        ws.settimeout(10)
        try:
            opcode, frame = ws.recv_data_frame(True)
            served = opcode == websocket.ABNF.OPCODE_TEXT and json.loads(frame.data).get("type") == "connection"
        except websocket.WebSocketProtocolException:
            served = False  # the 1013 close frame python3-websocket refuses
        with lock:
            answers.append((served, ws))

    threads = [threading.Thread(target=one) for _ in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for _, ws in answers:
        ws.close()
    served = sum(1 for ok, _ in answers if ok)
    return served, len(answers) - served


def unbound(socket_path, folder, port):
    set_password(port, make_user(socket_path))
    # Opened at once, they all arrive before any is in the table.
    served, refused = burst_from(port, "127.0.1.9", 24)
    print("24 sockets at once from one address: %d served, %d turned away" % (served, refused), flush=True)
    if served > 8 or served + refused != 24:
        fail("24 sockets at once from one address: %d served, %d turned away" % (served, refused))
    flood = []
    for address in range(1, 9):
        for _ in range(8):
            ws = open_panel_from(port, "127.0.1.%d" % address)
            first_frame(ws)
            flood.append(ws)
    print("%d sockets wait for a sign-in" % len(flood), flush=True)
    extra = open_panel_from(port, "127.0.1.3")
    code = close_code(extra, 3)
    if code != 1013:
        fail("a 9th socket from a full address: close %s" % code)
    # Two browsers from other addresses in turn, neither signed in yet: each
    # makes a waiting socket give way, the second while the one that gave way
    # for the first, which reads nothing, has not answered its close.
    newcomers = []
    for source in ("127.0.1.20", "127.0.1.21"):
        ws = open_panel_from(port, source)
        ws.settimeout(5)
        try:
            frame = json.loads(ws.recv())
        except websocket.WebSocketProtocolException:
            frame = {}  # the 1013 close frame python3-websocket refuses
        if frame.get("type") != "connection":
            fail("a socket from %s with the waiting table full was turned away" % source)
        newcomers.append(ws)
    serving(port, folder, "with the waiting table full")
    given_way = sum(1 for ws in flood if close_code(ws, 0.05) == 1013)
    print("%d waiting socket(s) gave way" % given_way, flush=True)
    if given_way < 3:
        fail("%d waiting socket(s) gave way to two browsers and a signed-in one" % given_way)
    for ws in flood + newcomers:
        ws.close()


def resident_mb(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    fail("no VmRSS for the engine")


def memory(socket_path, folder, port, pid):
    set_password(port, make_user(socket_path))
    start = resident_mb(pid)
    peak = start
    big = "x" * (15 * 1024 * 1024)
    for address in range(1, 3):
        for _ in range(8):
            ws = open_panel_from(port, "127.0.2.%d" % address)
            first_frame(ws)
            try:
                ws.send(big)
            except (OSError, websocket.WebSocketException):
                pass
            if close_code(ws, 3) is None:
                fail("a socket that sent 15 MB before signing in stays open")
            peak = max(peak, resident_mb(pid))
    print("16 frames of 15 MB: resident %.0f MB at the start, %.0f MB at most" % (start, peak), flush=True)
    ask = json.dumps({"type": "orvex.get_party_lines"})
    readers = []
    for address in range(1, 5):
        ws = open_panel_from(port, "127.0.3.%d" % address)
        first_frame(ws)
        readers.append(ws)
    closed = 0
    for ws in readers:
        try:
            for _ in range(60000):
                ws.send(ask)
        except (OSError, websocket.WebSocketException):
            closed += 1
        peak = max(peak, resident_mb(pid))
    time.sleep(0.5)
    peak = max(peak, resident_mb(pid))
    for ws in readers:
        ws.close()
    # Once they are gone the engine gives the memory back: near the start again.
    deadline = time.monotonic() + 15
    after = resident_mb(pid)
    while after > start + 20 and time.monotonic() < deadline:
        time.sleep(0.2)
        after = resident_mb(pid)
    print("4 sockets that never read: %d closed while asking; resident %.0f MB at most, %.0f MB after" %
          (closed, peak, after), flush=True)
    if peak > 300:
        fail("resident memory reached %.0f MB" % peak)
    if after > start + 20:
        fail("resident memory stays at %.0f MB after the sockets are gone (%.0f MB at the start)" % (after, start))
    # Sign-ins and password setups under names of a megabyte, each another: no
    # account has such a name, and none of them may be kept by the engine.
    def long_names(first, count):
        for n in range(first, first + count):
            name = "%06d" % n + "n" * 1000000
            path, body = (("/login", {"userId": name, "password": "made up"}) if n % 2 == 0 else
                          ("/reset-password", {"userId": name, "currentPassword": "ABCDEF", "password": "made up"}))
            status, answer = post_from(port, "127.0.4.%d" % (1 + n % 4), path, body)
            if status == 200 or answer.get("error") != "Invalid User ID or password":
                fail("%s under a name of a megabyte: %s %s" % (path, status, answer))
    long_names(0, 40)
    before = resident_mb(pid)
    long_names(40, 100)
    grown = resident_mb(pid) - before
    print("100 sign-ins under names of a megabyte: resident memory grew %.0f MB" % grown, flush=True)
    if grown > 40:
        fail("100 sign-ins under names of a megabyte left %.0f MB more resident memory" % grown)
    serving(port, folder, "after the memory attacks")


def idle_flood(socket_path, folder, port, attackers):
    set_password(port, make_user(socket_path))
    held = [socket.create_connection(("127.0.0.1", port), timeout=2, source_address=("127.0.4.1", 0))
            for _ in range(attackers)]
    time.sleep(0.3)
    closed = closed_by_engine(held)
    print("%d idle connections from one address: %d closed at once" % (attackers, closed), flush=True)
    if closed < attackers - 64:
        fail("more than 64 idle connections from one address were kept")
    serving(port, folder, "during an idle flood from one address")
    for sock in held:
        sock.close()


def unfinished_heads(socket_path, folder, port, attackers, pid):
    set_password(port, make_user(socket_path))
    serving(port, folder, "before the idle connections")
    before = engine_threads(pid)
    held, opened = open_unfinished(port, attackers, b"GET /config HTTP/1.1\r\nHost: 127.0.0.1\r\n")
    serving(port, folder, "with %d idle and unfinished connections" % attackers)
    during = engine_threads(pid)
    print("engine threads: %d before, %d with %d connections waiting" % (before, during, attackers), flush=True)
    if during > before + 40:
        fail("the engine grew %d threads for %d idle connections" % (during - before, attackers))
    # Each is closed once its time for a head is over.
    left, took, answered = wait_all_closed(held, opened)
    if answered:
        fail("%d unfinished heads were answered" % answered)
    if left:
        fail("%d of %d connections without a head still open after %.0f s" % (left, attackers, took))
    print("all %d closed by the engine within %.1f s of opening" % (attackers, took), flush=True)
    serving(port, folder, "after the idle connections")


def unfinished_tls(socket_path, folder, port, attackers, pid, deadline):
    set_password(port, make_user(socket_path))
    serving(port, folder, "before the stalled TLS connections")
    before = engine_threads(pid)
    held = []
    # In three batches, a browser served after each.
    for _ in range(3):
        held += open_unfinished_tls(port, attackers // 3, b"GET /config HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        serving(port, folder, "with %d stalled TLS connections" % len(held))
    during = engine_threads(pid)
    print("engine threads: %d before, %d with %d TLS connections stalled" % (before, during, len(held)), flush=True)
    if during > before + 20:
        fail("the engine grew %d threads for %d stalled TLS connections" % (during - before, len(held)))
    left, soonest, latest, answered = wait_all_closed_tls(held)
    if answered:
        fail("%d stalled TLS connections were answered" % answered)
    if left:
        fail("%d of %d stalled TLS connections still open after 30 s" % (left, len(held)))
    print("all %d closed by the engine %.1f s to %.1f s after they opened" % (len(held), soonest, latest), flush=True)
    # Closed at their time for a head: not refused at once, not kept past it.
    if soonest < 0.8 * deadline or latest > deadline + 5.0:
        fail("stalled TLS connections closed %.1f s to %.1f s after they opened, for a %.1f s deadline" %
             (soonest, latest, deadline))
    serving(port, folder, "after the stalled TLS connections")


def post_from(port, source, path, body, host="127.0.0.1"):
    """A POST of a JSON body from the source address to host: (status, answer)."""
    import http.client
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    connection = http.client.HTTPSConnection(host, port, timeout=20, source_address=(source, 0),
                                             context=context)
    try:
        connection.request("POST", path, body=json.dumps(body), headers={"Content-Type": "application/json"})
        answer = connection.getresponse()
        return answer.status, json.loads(answer.read().decode() or "{}")
    finally:
        connection.close()


def thread_cpu_ns(pid):
    """The CPU time each thread of process pid has run so far, in nanoseconds, by thread id."""
    times = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as stat:
                times[tid] = int(stat.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return times


def busiest_thread_ns(pid, action):
    """action's result, and the most CPU time one thread of process pid ran meanwhile, in nanoseconds."""
    before = thread_cpu_ns(pid)
    result = action()
    after = thread_cpu_ns(pid)
    return result, max((ran - before.get(tid, 0) for tid, ran in after.items()), default=0)


def guessed_sign_ins(socket_path, folder, port, pid):
    import threading
    set_password(port, make_user(socket_path))
    serving(port, folder, "before the guessing")
    stop = threading.Event()
    answers = []

    def guess(source):
        while not stop.is_set():
            answers.append((source,) + post_from(port, source, "/login", {"userId": "alice", "password": "guess"}))

    guessers = [threading.Thread(target=guess, args=("127.0.8.%d" % (1 + i),)) for i in range(8)]
    for thread in guessers:
        thread.start()
    try:
        while len(answers) < 40:
            time.sleep(0.05)
        serving(port, folder, "while eight addresses guess")
    finally:
        stop.set()
        for thread in guessers:
            thread.join()
    locked_out = sorted({source for source, status, body in answers
                         if body.get("error", "").startswith("Too many attempts")})
    locked = sum(1 for source, status, body in answers if body.get("error", "").startswith("Too many attempts"))
    print("%d guesses answered, %d of them locked out, from %s" % (len(answers), locked, locked_out), flush=True)
    if locked == 0:
        fail("no guessing address was locked out")
    # An address that was locked out (the guessers do not share the guesses
    # evenly on a busy host) stays so with the right password.
    status, body = post_from(port, locked_out[0], "/login", {"userId": "alice", "password": PASSWORD})
    if not body.get("error", "").startswith("Too many attempts"):
        fail("a guessing address signs in with the right password: %s %s" % (status, body))
    # Wrong reset codes count per name and address as well.
    code = make_user(socket_path, "fay")
    for _ in range(6):
        post_from(port, "127.0.9.1", "/reset-password", {"userId": "fay", "currentPassword": "WRONG9",
                                                          "password": PASSWORD})
    status, body = post_from(port, "127.0.9.1", "/reset-password", {"userId": "fay", "currentPassword": code,
                                                                     "password": PASSWORD})
    if not body.get("error", "").startswith("Too many attempts"):
        fail("the seventh reset code from one address: %s %s" % (status, body))
    status, body = post_from(port, "127.0.9.2", "/reset-password", {"userId": "fay", "currentPassword": code,
                                                                     "password": PASSWORD})
    if status != 200:
        fail("the right reset code from another address: %s %s" % (status, body))

    # An unknown name costs what a wrong password of a known one does: the
    # derivation that takes most of a refusal's time. Judged on what the engine
    # spends on each of samples of the two taken in turn (each from an address
    # of its own, so none is locked out): the CPU time of its busiest thread
    # meanwhile, the one that derived, which a skipped derivation would cut to
    # a handshake's and which neither other work on the host nor the engine's
    # other threads lengthen. The answers' times are shown, not judged: a
    # single stall of a loaded host doubled one name's, and load that comes and
    # goes moved the medians of seven taken in turn twofold either way.
    names = ("fay", "nobody here")
    cpu = {name: [] for name in names}
    wall = {name: [] for name in names}
    for n in range(7):
        for name in (names if n % 2 == 0 else names[::-1]):
            source = "127.0.10.%d" % (1 + 2 * n + names.index(name))
            start = time.monotonic()
            (status, body), ran = busiest_thread_ns(pid, lambda: post_from(
                port, source, "/login", {"userId": name, "password": "wrong"}))
            wall[name].append(time.monotonic() - start)
            cpu[name].append(ran)
            if status != 401 or body.get("error") != "Invalid User ID or password":
                fail("a wrong password for %r: %s %s" % (name, status, body))

    def median(samples):
        return sorted(samples)[len(samples) // 2]
    known, unknown = names
    print("wrong passwords, medians of 7 taken in turn: the engine's busiest thread ran %.1f ms for a known name, "
          "%.1f ms for an unknown one; answered in %.0f ms and %.0f ms" %
          (median(cpu[known]) / 1e6, median(cpu[unknown]) / 1e6, median(wall[known]) * 1e3,
           median(wall[unknown]) * 1e3), flush=True)
    if median(cpu[unknown]) * 2 < median(cpu[known]):
        fail("an unknown name costs the engine much less than a known one (CPU ns %s)" % cpu)
    serving(port, folder, "after the guessing")


def ipv6_guesses(socket_path, folder, port):
    """An IPv6 host guessing alice's password from a new address of its /64
    network each time is locked out as one address is: the right password
    from yet another address of that network is refused; from another
    network it signs in. The namespace's loopback holds the addresses."""
    set_password(port, make_user(socket_path))
    panel = "2001:db8:7:1::1"
    for n in range(6):
        status, body = post_from(port, "2001:db8:7:1::%x" % (0x10 + n), "/login",
                                 {"userId": "alice", "password": "guess"}, panel)
        if status != 401 or body.get("error") != "Invalid User ID or password":
            fail("guess %d: %s %s" % (n + 1, status, body))
    status, body = post_from(port, "2001:db8:7:1::20", "/login", {"userId": "alice", "password": PASSWORD}, panel)
    if not body.get("error", "").startswith("Too many attempts"):
        fail("the right password from another address of the guessing network: %s %s" % (status, body))
    status, body = post_from(port, "2001:db8:7:2::10", "/login", {"userId": "alice", "password": PASSWORD}, panel)
    if status != 200:
        fail("the right password from another network: %s %s" % (status, body))


def first_unknown(socket_path, folder, port, pid):
    """The first wrong password for an unknown name since the engine started,
    between wrong passwords for a known one, each from an address of its own:
    prints what the engine's busiest thread ran for it over the median of the
    known name's."""
    set_password(port, make_user(socket_path))
    known = []
    unknown = None
    for n, name in enumerate(("alice", "nobody here", "alice", "alice")):
        (status, body), ran = busiest_thread_ns(pid, lambda: post_from(
            port, "127.0.11.%d" % (1 + n), "/login", {"userId": name, "password": "wrong"}))
        if status != 401 or body.get("error") != "Invalid User ID or password":
            fail("a wrong password for %r: %s %s" % (name, status, body))
        if name == "alice":
            known.append(ran)
        else:
            unknown = ran
    known.sort()
    print("the first unknown name's refusal ran %.1f ms, a known name's %.1f ms: ratio %.3f" %
          (unknown / 1e6, known[1] / 1e6, unknown / known[1]), flush=True)


def signed_in_browser(port, folder):
    """A browser signed in as alice with its websocket bound: (websocket, cookie jar)."""
    jar = os.path.join(folder, "kept-jar.txt")
    expect_json("login", curl(port, "POST", "/login", json.dumps({"userId": "alice", "password": PASSWORD}), jar),
                200, {"status": "success"})
    ws = open_panel(port)
    token = first_frame(ws)
    expect_json("connect", curl(port, "POST", "/connect", json.dumps({"connToken": token, "protocol": 4}), jar),
                200, {"status": "success"})
    return ws, jar


def still_signed_in(port, ws, jar, what):
    """The browser's socket is open and answers, and its session cookie still signs it in."""
    code = close_code(ws, 0.05)
    if code is not None:
        fail("%s: the signed-in browser's socket was closed (%s)" % (what, code))
    ws.settimeout(5)
    ws.send(json.dumps({"type": "orvex.get_party_lines"}))
    while json.loads(ws.recv()).get("type") != "orvex.get_party_lines":
        pass
    expect_json(what + ": /me", curl(port, "GET", "/me", jar=jar), 200, {"status": "success", "userId": "alice"})
    print("%s: the signed-in browser kept its socket and session" % what, flush=True)


def unfinished_body(port, source):
    """A TLS connection from the source address whose sign-in request stops
    after its head and the start of its body; None when the engine closed it
    as it came."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    try:
        raw = socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(source, 0))
        secure = context.wrap_socket(raw)
        secure.sendall(b"POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                       b"Content-Length: 1000\r\n\r\n{\"userId\": ")
        return secure
    except OSError:
        return None


def busy_workers(socket_path, folder, port, count, pid):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
    set_password(port, make_user(socket_path))
    serving(port, folder, "before the unfinished bodies")
    import asyncio
    import threading
    # Opened side by side on an event loop of their own: one by one, their
    # handshakes would take longer than a loaded host allows the case.
    loop = asyncio.new_event_loop()
    threading.Thread(target=loop.run_forever, daemon=True).start()
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE

    async def open_one(source):
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection(
                "127.0.0.1", port, ssl=context, local_addr=(source, 0), server_hostname="127.0.0.1"), 60)
            writer.write(b"POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                         b"Content-Length: 1000\r\n\r\n{\"userId\": ")
            await writer.drain()
            return reader, writer
        except (OSError, asyncio.TimeoutError):
            return None

    async def open_all():
        opened = await asyncio.gather(*(open_one("127.0.21.%d" % (1 + i % 20)) for i in range(count)))
        return [connection for connection in opened if connection is not None]

    async def ended():
        await asyncio.sleep(0.2)
        return sum(1 for reader, writer in flood if reader.at_eof() or writer.is_closing())

    async def close_all():
        for reader, writer in flood:
            writer.close()

    started = time.monotonic()
    flood = asyncio.run_coroutine_threadsafe(open_all(), loop).result(100)
    # The engine hands each to a worker once its head is in: a moment after
    # the client is done.
    threads = engine_threads(pid)
    while threads < 1000 and time.monotonic() - started < 60:
        time.sleep(0.1)
        threads = engine_threads(pid)
    print("%d unfinished bodies from 20 addresses opened in %.1f s; engine threads: %d" %
          (len(flood), time.monotonic() - started, threads), flush=True)
    if threads < 1000:
        fail("the unfinished bodies hold only %d engine threads: the workers are not all busy" % threads)
    serving(port, folder, "with every request worker busy")
    given_way = asyncio.run_coroutine_threadsafe(ended(), loop).result(10)
    print("%d unfinished bodies gave way" % given_way, flush=True)
    if given_way < 1:
        fail("no unfinished body gave way to the new browser")
    asyncio.run_coroutine_threadsafe(close_all(), loop).result(10)


def full_table(socket_path, folder, port, kind):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
    set_password(port, make_user(socket_path))
    kept, jar = signed_in_browser(port, folder)
    addresses = ["127.0.20.%d" % n for n in range(1, 65)]
    started = time.monotonic()
    if kind == "idle":
        flood = [socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(source, 0))
                 for _ in range(32) for source in addresses]
    elif kind == "bodies":
        flood = [sock for sock in (unfinished_body(port, source) for _ in range(4) for source in addresses)
                 if sock is not None]
        if len(flood) < 248:
            fail("only %d of the flood's 256 connections opened" % len(flood))
    else:
        # Opened side by side: a socket that never signs in is closed 30 s after it opened.
        from concurrent.futures import ThreadPoolExecutor

        # With the table full, a socket still in its handshake gives way to the
        # next one: the flood holds what the table has room for.
        def opened(source):
            try:
                ws = open_panel_from(port, source)
                first_frame(ws)
                return ws
            except (OSError, websocket.WebSocketException):
                return None
        with ThreadPoolExecutor(16) as pool:
            flood = [ws for ws in pool.map(opened, addresses * 4) if ws is not None]
        if time.monotonic() - started > 20:
            fail("opening the flood's sockets took %.0f s" % (time.monotonic() - started))
        if len(flood) < 248:
            fail("only %d of the flood's 256 sockets opened" % len(flood))
    print("%d %s connections from %d addresses opened in %.1f s" %
          (len(flood), kind, len(addresses), time.monotonic() - started), flush=True)
    serving(port, folder, "with the table full of %s connections" % kind)
    still_signed_in(port, kept, jar, "with the table full")
    if kind in ("idle", "bodies"):
        given_way = closed_by_engine(flood)
    else:
        given_way = sum(1 for ws in flood if close_code(ws, 0.01) == 1013)
    print("%d flood connection(s) gave way" % given_way, flush=True)
    if given_way < 1:
        fail("no flood connection gave way to the new browser")
    for connection in flood:
        connection.close()
    kept.close()


def unknown_names(socket_path, folder, port):
    import threading
    set_password(port, make_user(socket_path))
    stop = threading.Event()
    answers = {}
    lock = threading.Lock()

    def made_up(worker):
        n = 0
        while not stop.is_set():
            n += 1
            try:
                status, body = post_from(port, "127.0.21.1", "/login",
                                         {"userId": "nobody-%d-%d" % (worker, n), "password": "made up"})
                key = "%d %s" % (status, body.get("error", body.get("status")))
            except OSError as error:
                key = type(error).__name__
            with lock:
                answers[key] = answers.get(key, 0) + 1

    def sign_ins(count):
        """Seconds each of count sign-ins of alice from another address took, in order."""
        taken = []
        for _ in range(count):
            started = time.monotonic()
            status, body = post_from(port, "127.0.21.2", "/login", {"userId": "alice", "password": PASSWORD})
            taken.append(time.monotonic() - started)
            if status != 200 or body.get("status") != "success":
                fail("alice's sign-in from another address: %s %s" % (status, body))
        return sorted(taken)

    quiet = sign_ins(3)
    print("three sign-ins before the flood: median %.0f ms" % (quiet[1] * 1000), flush=True)
    # Four times the address's share of the derivations at once (a quarter of
    # the processors the engine may run on, which it inherits from this
    # client), so that it always has sign-ins waiting, without the test's own
    # TLS handshakes taking the engine's cores (each sign-in is a connection
    # of its own).
    share = max(len(os.sched_getaffinity(0)) // 4, 1)
    flooders = [threading.Thread(target=made_up, args=(i,)) for i in range(4 * share)]
    for thread in flooders:
        thread.start()
    try:
        while sum(answers.values()) < len(flooders):
            time.sleep(0.05)
        times = sign_ins(10)
    finally:
        stop.set()
        for thread in flooders:
            thread.join()
    print("ten sign-ins from another address during the flood: median %.0f ms, slowest %.0f ms" %
          (times[len(times) // 2] * 1000, times[-1] * 1000), flush=True)
    print("the flood's answers: %s" % json.dumps(answers, sort_keys=True), flush=True)
    # Within a second; on a host so busy that a quiet sign-in already takes
    # over a fifth of that (two processors shared with other cases), within
    # five quiet ones. A flood that took the other address's derivations
    # slows every one of its sign-ins (or has them refused, above), so the
    # median is judged by that bound; one sign-in alone may meet a moment of
    # the host's own load, and is judged by twice it.
    bound = max(1.0, 5 * quiet[1])
    median = times[len(times) // 2]
    if median > bound:
        fail("sign-ins from another address took %.2f s (median) during the flood (bound %.2f s)" % (median, bound))
    if times[-1] > 2 * bound:
        fail("a sign-in from another address took %.2f s during the flood (bound %.2f s)" % (times[-1], 2 * bound))


def cross_site(socket_path, folder, port):
    set_password(port, make_user(socket_path))
    login = json.dumps({"userId": "alice", "password": PASSWORD})
    own = "https://127.0.0.1:%d" % port
    cases = [
        ("another site's Origin", ("Origin: https://evil.example",), login, 403, "Cross-origin request refused"),
        ("the panel's host on another port", ("Origin: https://127.0.0.1:1",), login, 403,
         "Cross-origin request refused"),
        ("a form's content type", ("Content-Type: application/x-www-form-urlencoded",), login, 415,
         "Content-Type must be application/json"),
        ("text/plain", ("Content-Type: text/plain",), login, 415, "Content-Type must be application/json"),
    ]
    for name, headers, body, status, error in cases:
        answer = curl_raw(port, "/login", body, headers)
        expect_json(name, answer, status, {"status": "error", "error": error})
    expect_json("own origin", curl_raw(port, "/login", login, ("Origin: " + own, "Content-Type: application/json")),
                200, {"status": "success"})
    expect_json("json with a charset", curl_raw(port, "/login", login,
                                               ("Content-Type: application/json; charset=utf-8",)), 200,
                {"status": "success"})
    status, headers, _ = curl(port, "GET", "/")
    wanted = {"strict-transport-security": "max-age=31536000", "x-frame-options": "DENY",
              "x-content-type-options": "nosniff"}
    for name, value in wanted.items():
        if headers.get(name) != [value]:
            fail("GET /: %s = %s" % (name, headers.get(name)))
    policy = headers.get("content-security-policy", [""])[0]
    if "script-src 'self'" not in policy or "unsafe-inline" in policy or "frame-ancestors 'none'" not in policy:
        fail("GET /: Content-Security-Policy %r" % policy)
    # A websocket opened by another site's page is closed before it learns a token.
    ws = websocket.create_connection("wss://127.0.0.1:%d/ws" % port, sslopt={"cert_reqs": ssl.CERT_NONE},
                                     timeout=5, origin="https://evil.example")
    code = close_code(ws, 3)
    if code != 1008:
        fail("a cross-site websocket: close %s" % code)
    ws = websocket.create_connection("wss://127.0.0.1:%d/ws" % port, sslopt={"cert_reqs": ssl.CERT_NONE},
                                     timeout=5, origin=own)
    first_frame(ws)
    ws.close()
    print("cross-site requests and websockets refused, own ones served", flush=True)
    serving(port, folder, "after the cross-site requests")


def curl_raw(port, path, body, headers):
    """A POST whose headers are only the given ones (curl's own content type left out)."""
    import subprocess
    import tempfile
    with tempfile.NamedTemporaryFile() as head:
        command = ["curl", "-sk", "--max-time", "10", "-X", "POST", "-D", head.name, "-o", "-",
                   "-H", "Content-Type:"]
        for header in headers:
            command += ["-H", header]
        command += ["--data-binary", body, "https://127.0.0.1:%d%s" % (port, path)]
        out = subprocess.run(command, capture_output=True, check=False)
        from web_panel_client import read_head
        status, found = read_head(open(head.name, "rb").read().decode())
    return status, found, out.stdout.decode()


def member_volumes(socket_path, folder, port, most):
    set_password(port, make_user(socket_path))
    refusal = "At most %d member volumes per user; set one back to unity first" % most

    def ask(ws, pairs):
        """Sends every (member key, volume) at once; the answers in order."""
        for key, volume in pairs:
            ws.send(json.dumps({"type": "orvex.set_member_volume", "memberKey": key, "volume": volume}))
        answers = []
        ws.settimeout(10)
        while len(answers) < len(pairs):
            frame = json.loads(ws.recv())
            if frame.get("type") in ("orvex.member_volume", "orvex.set_member_volume"):
                answers.append(frame)
        return answers

    def made_up(i):
        return "u:" + ("%06d" % i) + "x" * 500

    ws, jar = signed_in_browser(port, folder)
    answers = ask(ws, [(made_up(i), 0.5) for i in range(most)])
    bad = [a for a in answers if a.get("status") != "success"]
    if bad:
        fail("%d of the first %d member volumes refused: %s" % (len(bad), most, bad[0]))
    expected = {"type": "orvex.set_member_volume", "status": "error", "error": refusal}
    for what in ("the same socket", "a socket after reconnecting"):
        if what != "the same socket":
            ws.close()
            ws, jar = signed_in_browser(port, folder)
        answer = ask(ws, [(made_up(most + 1), 0.5)])[0]
        if answer != expected:
            fail("a member volume past %d from %s: %s" % (most, what, {k: str(v)[:40] for k, v in answer.items()}))
        print("member volume %d from %s: refused" % (most + 1, what), flush=True)
    # A key already held still changes; one set back to unity makes room.
    answers = ask(ws, [(made_up(0), 0.25), (made_up(1), 0.75), (made_up(most + 1), 0.5), (made_up(most + 2), 0.5)])
    if [a.get("status") for a in answers] != ["success", "success", "success", "error"]:
        fail("after one member volume set back to unity: %s" % [a.get("status") for a in answers])
    print("a member volume set back to unity made room for one more", flush=True)
    ws.close()
    serving(port, folder, "after the member volumes")


def main():
    socket_path, folder, port, mode = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    if mode == "deepjson":
        deep_json(socket_path, folder, port)
    elif mode == "table":
        full_table(socket_path, folder, port, sys.argv[5])
    elif mode == "unknownnames":
        unknown_names(socket_path, folder, port)
    elif mode == "crosssite":
        cross_site(socket_path, folder, port)
    elif mode == "idle":
        idle_flood(socket_path, folder, port, int(sys.argv[5]))
    elif mode == "workers":
        busy_workers(socket_path, folder, port, int(sys.argv[5]), int(sys.argv[6]))
    elif mode == "heads":
        unfinished_heads(socket_path, folder, port, int(sys.argv[5]), int(sys.argv[6]))
    elif mode == "tlsheads":
        unfinished_tls(socket_path, folder, port, int(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7]) / 1000.0)
    elif mode == "firstunknown":
        first_unknown(socket_path, folder, port, int(sys.argv[5]))
    elif mode == "signins":
        guessed_sign_ins(socket_path, folder, port, int(sys.argv[5]))
    elif mode == "stop":
        engine_stops(socket_path, folder, port, int(sys.argv[5]))
    elif mode == "signins6":
        ipv6_guesses(socket_path, folder, port)
    elif mode == "memory":
        memory(socket_path, folder, port, int(sys.argv[5]))
    elif mode == "unbound":
        unbound(socket_path, folder, port)
    elif mode == "membervolumes":
        member_volumes(socket_path, folder, port, int(sys.argv[5]))
    elif mode == "revoke":
        revoke(socket_path, folder, port)
    elif mode == "sessionends":
        session_ends(socket_path, folder, port, int(sys.argv[5]))
    elif mode == "descriptors":
        descriptors(socket_path, folder, port, int(sys.argv[5]), int(sys.argv[6]))
    else:
        fail("unknown mode " + mode)
    print("OK", flush=True)


if __name__ == "__main__":
    main()
