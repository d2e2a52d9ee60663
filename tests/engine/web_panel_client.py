"""Client of WebPanelProcessTest: a browser user signing in at the panel of the
running engine with curl (cookie jar) and python3-websocket, an administrator
on the local socket creating the account (python3-grpcio):
  SOCKET DATA_FOLDER PORT signin   the sign-in road, the routes' failure table,
                                   TURN accounts only for a session, "/ws"
  PORT tlsmissing REASON           GET "/" and POST "/login" get the 503 page
"""

import hashlib
import http.client
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile

from orvex_grpc import Engine, fail, message
from web_users_store import stored_text, stored_users
from google.protobuf import json_format

SUCCESS = 1
# The sessions one user holds at most.
SESSIONS_PER_USER = 256


def curl(port, method, path, body=None, jar=None, headers=(), scheme="https"):
    """(status, headers as lower-case name -> list of values, body text)."""
    with tempfile.NamedTemporaryFile() as head:
        command = ["curl", "-sk", "--max-time", "10", "-X", method, "-D", head.name, "-o", "-"]
        if jar:
            command += ["-b", jar, "-c", jar]
        for header in headers:
            command += ["-H", header]
        if body is not None:
            command += ["-H", "Content-Type: application/json", "--data-binary", body]
        command.append("%s://127.0.0.1:%d%s" % (scheme, port, path))
        out = subprocess.run(command, capture_output=True, check=False)
        status, found = read_head(open(head.name, "rb").read().decode())
    return status, found, out.stdout.decode()


def read_head(text):
    """The status and headers (lower-case name -> values) of the last answer in curl's -D output."""
    blocks = [block for block in text.split("\r\n\r\n") if block.strip()]
    lines = blocks[-1].split("\r\n") if blocks else []
    status = int(lines[0].split()[1]) if lines and lines[0] else 0
    found = {}
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            found.setdefault(name.strip().lower(), []).append(value.strip())
    return status, found


def expect_json(name, answer, status, fields):
    code, _, text = answer
    if code != status:
        fail("%s: HTTP %d %s, expected %d" % (name, code, text, status))
    try:
        body = json.loads(text)
    except ValueError:
        fail("%s: not JSON: %r" % (name, text))
    for key, value in fields.items():
        if body.get(key) != value:
            fail("%s: %s = %r, expected %r (%s)" % (name, key, body.get(key), value, text))
    if text != json.dumps(body, separators=(",", ":"), sort_keys=True):
        fail("%s: not compact JSON in key order: %s" % (name, text))
    return body


def sign_in(socket_path, folder, port):
    engine = Engine(socket_path)

    def call(method, type_name, fields):
        request = message(type_name)
        json_format.ParseDict(fields, request)
        return engine.call("WebUserService", method, request)

    # Before sign-in: no users, STUN only, nothing of the TURN account.
    config = expect_json("config before", curl(port, "GET", "/config"), 200, {"has_users": False, "wsPath": "/ws"})
    if any("username" in s or "credential" in s for s in config["iceServers"]):
        fail("/config gives the TURN account without a session: %s" % config["iceServers"])
    if [s["urls"] for s in config["iceServers"]] != ["stun:stun.l.google.com:19302"]:
        fail("/config ice servers: %s" % config["iceServers"])

    created = call("CreateUser", "CreateWebUserRequest", {"user_id": "alice"})
    if created.status != SUCCESS or not created.reset_token:
        fail("CreateUser: %s" % created)
    # Crew reaches two named lines and one that does not exist (left out of its list).
    lines = message("AddPartyLinesRequest")
    json_format.ParseDict({"partylines": [{"partyLineId": 5, "partyLineName": "Crew <b>talk</b>"},
                                          {"partyLineId": 6, "partyLineName": "Crew listen"}]}, lines)
    added = engine.call("PartyLineService", "AddPartyLines", lines)
    roles = call("SetRoles", "SetWebRolesRequest", {"roles": [
        {"role_id": 3, "name": "Crew", "party_line_ids": [6, 8, 5]},
        {"role_id": 4, "name": "Lead", "all_party_lines": True,
         "rmk": {"permission": "ROLE_RMK_PERMISSION_PARTY_LINES", "party_line_ids": [9, 0, 2, 9],
                 "web_user_ids": ["bob", "", "bob"]}},
        {"role_id": 7, "name": "Guest"}]})
    if roles.status != SUCCESS:
        fail("SetRoles: %s" % roles)
    updated = call("UpdateUser", "UpdateWebUserRequest", {"user_id": "alice", "role_ids": [3, 4, 7], "default_role_id": 3})
    if updated.status != SUCCESS:
        fail("UpdateUser: %s" % updated)

    jar = os.path.join(folder, "cookies.txt")
    # The reset code signs in only to set a password.
    expect_json("login with code", curl(port, "POST", "/login", json.dumps({"userId": "alice", "password": created.reset_token}), jar),
                200, {"status": "success", "needsSetup": True, "allowEmptyPassword": False})
    expect_json("reset short", curl(port, "POST", "/reset-password", json.dumps(
        {"userId": "alice", "currentPassword": created.reset_token, "password": "abc"})), 400,
        {"error": "Password must be between 5 and 64 characters"})
    expect_json("reset", curl(port, "POST", "/reset-password", json.dumps(
        {"userId": "alice", "currentPassword": created.reset_token, "password": "correct horse"})), 200, {"status": "success"})
    stored = [u for u in stored_users(folder)["users"] if u["userId"] == "alice"][0]
    scheme, iterations, salt, key = stored["passwordHash"].split("$")
    if hashlib.pbkdf2_hmac("sha256", b"correct horse", bytes.fromhex(salt), int(iterations)).hex() != key:
        fail("the stored hash is not PBKDF2-HMAC-SHA256 of the password: %s" % stored["passwordHash"])

    # The failure table of the routes.
    failures = [
        ("login wrong", "POST", "/login", json.dumps({"userId": "alice", "password": "wrong"}), (), 401,
         "Invalid User ID or password"),
        ("login array", "POST", "/login", "[]", (), 400, "Malformed request body"),
        ("login number", "POST", "/login", json.dumps({"userId": 5}), (), 400, "Malformed request body"),
        ("login not json", "POST", "/login", "{userId:", (), 400, "Malformed request body"),
        ("login companion", "POST", "/login", json.dumps({"userId": "alice", "password": "correct horse"}),
         ("X-Orvex-Client: dedavovev",), 403, "client_not_allowed"),
        ("me", "GET", "/me", None, (), 401, "Not authenticated"),
        ("me roles", "GET", "/me/roles", None, (), 401, "Not authenticated"),
        ("connect", "POST", "/connect", "{}", (), 401, "Not authenticated"),
        ("select role", "POST", "/select-role", "{}", (), 401, "Not authenticated"),
        ("forged cookie", "GET", "/me", None, ("Cookie: orvex_session=" + "0" * 64,), 401, "Not authenticated"),
        ("reset wrong code", "POST", "/reset-password", json.dumps(
            {"userId": "alice", "currentPassword": "nope", "password": "another one"}), (), 400,
         "Invalid User ID or password"),
        ("reset array", "POST", "/reset-password", "[1]", (), 400, "Malformed request body"),
    ]
    for name, method, path, body, headers, status, error in failures:
        expect_json(name, curl(port, method, path, body, None, headers), status, {"status": "error", "error": error})

    # Sign-in without remember-me: the cookie's flags and a lifetime within a day.
    status, headers, text = curl(port, "POST", "/login", json.dumps(
        {"userId": "alice", "password": "correct horse", "rememberMe": False}), jar)
    expect_json("login", (status, headers, text), 200, {"status": "success", "needsSetup": False})
    cookie = headers.get("set-cookie", [""])[0]
    parts = cookie.split("; ")
    token = parts[0][len("orvex_session="):]
    if not parts[0].startswith("orvex_session=") or len(token) != 64 or \
            parts[1:5] != ["HttpOnly", "Secure", "Path=/", "SameSite=Strict"] or not parts[5].startswith("Max-Age="):
        fail("session cookie: %r" % cookie)
    if not 0 < int(parts[5][len("Max-Age="):]) <= 86400:
        fail("cookie lifetime without remember-me: %r" % cookie)
    if token in stored_text(folder):
        fail("the session token is stored")

    me = expect_json("me", curl(port, "GET", "/me", jar=jar), 200, {"userId": "alice", "canChangePassword": False})
    config = expect_json("config after", curl(port, "GET", "/config", jar=jar), 200, {"has_users": True})
    turn = [s for s in config["iceServers"] if s["urls"].startswith("turn:")]
    if len(turn) != 2 or any(s.get("username") != "panel" or s.get("credential") != "turn secret" for s in turn):
        fail("/config with a session lacks the TURN account: %s" % config["iceServers"])

    roles = expect_json("me roles", curl(port, "GET", "/me/roles", jar=jar), 200,
                        {"userId": "alice", "activeRoleId": 0, "forcedRoleId": 0, "defaultRoleId": 3})
    expected_roles = [
        {"id": 3, "name": "Crew", "allPartyLines": False, "hasKeys": False, "global": False,
         "rmk": {"partyLineIds": [], "permission": "off", "userIds": []},
         "partyLines": [{"id": 6, "name": "Crew listen"}, {"id": 5, "name": "Crew <b>talk</b>"}]},
        {"id": 4, "name": "Lead", "allPartyLines": True, "hasKeys": False, "global": False,
         "rmk": {"partyLineIds": [2, 9], "permission": "party_lines", "userIds": ["bob"]}, "partyLines": []},
        {"id": 7, "name": "Guest", "allPartyLines": False, "hasKeys": False, "global": False,
         "rmk": {"partyLineIds": [], "permission": "off", "userIds": []}, "partyLines": []}]
    if roles["roles"] != expected_roles:
        fail("me roles: %s" % roles["roles"])
    expect_json("select 4", curl(port, "POST", "/select-role", json.dumps({"roleId": 4}), jar), 200, {"activeRoleId": 4})
    expect_json("select 7", curl(port, "POST", "/select-role", json.dumps({"roleId": 7}), jar), 200, {"activeRoleId": 7})
    expect_json("select 9", curl(port, "POST", "/select-role", json.dumps({"roleId": 9}), jar), 403,
                {"error": "Role not assigned to this user"})
    expect_json("select bad", curl(port, "POST", "/select-role", json.dumps({"roleId": -1}), jar), 400,
                {"error": "Malformed request body"})
    expect_json("role kept", curl(port, "GET", "/me/roles", jar=jar), 200, {"activeRoleId": 7})
    # A chosen role the administrator takes away is no longer shown as chosen.
    call("UpdateUser", "UpdateWebUserRequest", {"user_id": "alice", "role_ids": [3, 4]})
    expect_json("role taken away", curl(port, "GET", "/me/roles", jar=jar), 200, {"activeRoleId": 0})
    # A forced role wins over the asked one.
    call("UpdateUser", "UpdateWebUserRequest", {"user_id": "alice", "role_ids": [3, 4], "forced_role_id": 4})
    expect_json("select forced", curl(port, "POST", "/select-role", json.dumps({"roleId": 3}), jar), 200, {"activeRoleId": 4})
    expect_json("connect", curl(port, "POST", "/connect", json.dumps({"connToken": "x", "protocol": 4}), jar), 404,
                {"error": "Unknown or expired connection"})

    # "/ws": the first frame carries the connection token, which "/connect" binds.
    import websocket
    ws = websocket.create_connection("wss://127.0.0.1:%d/ws" % port, sslopt={"cert_reqs": ssl.CERT_NONE}, timeout=10)
    first = json.loads(ws.recv())
    if first.get("type") != "connection" or len(first.get("token", "")) != 64:
        fail("/ws first frame: %s" % first)
    expect_json("connect ws", curl(port, "POST", "/connect", json.dumps({"connToken": first["token"], "protocol": 3}), jar),
                200, {"status": "success", "protocol": 4, "limited": True})
    # Binary frames are dropped (the engine logs one warning for the lot); the text after them is answered.
    for _ in range(3):
        ws.send_binary(b"\x00\x01binary")
    ws.send(json.dumps({"type": "orvex.get_party_lines"}))
    answer = json.loads(ws.recv())
    while answer.get("type") != "orvex.get_party_lines":
        answer = json.loads(ws.recv())
    ws.close()

    status, headers, text = curl(port, "POST", "/logout", None, jar)
    expect_json("logout", (status, headers, text), 200, {"status": "success"})
    if headers.get("set-cookie") != ["orvex_session=; HttpOnly; Secure; Path=/; SameSite=Strict; Max-Age=0"]:
        fail("logout cookie: %s" % headers.get("set-cookie"))
    expect_json("after logout", curl(port, "GET", "/me", None, None, ("Cookie: orvex_session=" + token,)), 401,
                {"error": "Not authenticated"})
    expect_json("logout again", curl(port, "POST", "/logout"), 200, {"status": "success"})

    # One account signed in again and again holds at most its limit of
    # sessions: each sign-in past it ends the least recently active one.
    crew = call("CreateUser", "CreateWebUserRequest", {"user_id": "crew"})
    call("UpdateUser", "UpdateWebUserRequest", {"user_id": "crew", "allow_empty_password": True})
    expect_json("crew without a password", curl(port, "POST", "/reset-password", json.dumps(
        {"userId": "crew", "currentPassword": crew.reset_token, "password": ""})), 200, {"status": "success"})
    connection = http.client.HTTPSConnection("127.0.0.1", port, context=ssl._create_unverified_context(), timeout=10)

    def crew_session():
        connection.request("POST", "/login", json.dumps({"userId": "crew", "password": ""}),
                           {"Content-Type": "application/json"})
        answer = connection.getresponse()
        text = answer.read()
        if answer.status != 200:
            fail("crew login: %d %s" % (answer.status, text))
        return answer.getheader("Set-Cookie").split(";")[0]

    def crew_signed_in(cookie):
        return curl(port, "GET", "/me", None, None, ("Cookie: " + cookie,))[0] == 200

    first, second = crew_session(), crew_session()
    for _ in range(SESSIONS_PER_USER - 2):
        crew_session()
    # Within the limit the first is still signed in, and is now the one used last.
    if not crew_signed_in(first):
        fail("a session within the limit ended")
    crew_session()
    if not crew_signed_in(first) or crew_signed_in(second):
        fail("past the limit: the first session signed in %s, the second %s, expected only the first" %
             (crew_signed_in(first), crew_signed_in(second)))

    # No longer allowed an empty password, the account without one signs
    # nobody in, and its session ends.
    call("UpdateUser", "UpdateWebUserRequest", {"user_id": "crew", "allow_empty_password": False})
    if crew_signed_in(first):
        fail("crew's session still signs in after its empty password was taken away")
    for typed in ("", "anything"):
        expect_json("crew login with %r after its empty password was taken away" % typed,
                    curl(port, "POST", "/login", json.dumps({"userId": "crew", "password": typed})), 401,
                    {"error": "Invalid User ID or password"})


def tls_missing(port, reason):
    escaped = reason.replace("&", "&amp;").replace('"', "&quot;").replace("<", "&lt;").replace(">", "&gt;")
    for method, path in (("GET", "/"), ("POST", "/login")):
        status, headers, text = curl(port, method, path, "{}" if method == "POST" else None, scheme="http")
        if status != 503 or headers.get("content-type") != ["text/html; charset=utf-8"] or \
                headers.get("cache-control") != ["no-store"]:
            fail("%s %s: %d %s" % (method, path, status, headers))
        if "<strong>Why:</strong> " + escaped + "</p>" not in text or not text.startswith("<!doctype html>"):
            fail("%s %s: the page does not carry the escaped reason: %s" % (method, path, text))


if __name__ == "__main__":
    if sys.argv[1] == "tlsmissing":
        tls_missing(int(sys.argv[2]), sys.argv[3])
    else:
        sign_in(sys.argv[1], sys.argv[2], int(sys.argv[3]))
    print("ok")
