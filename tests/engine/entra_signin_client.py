"""Client of EntraSignInProcessTest, run inside the test's network namespace:
an administrator on the local socket (python3-grpcio) and a browser at the
panel (curl with a cookie jar), against the identity provider of
fake_identity_provider.py on localhost:443.
  entra SOCKET PORT PROVIDER_FOLDER CA_FILE
"""

import http.client
import json
import os
import ssl
import subprocess
import sys
import tempfile
import urllib.parse

from orvex_grpc import Engine, fail, message
from google.protobuf import json_format
from web_panel_client import read_head

SUCCESS = 1
INVALID = 3
TENANT = "3f2504e0-4f89-41d3-9a0c-0305e82c3301"
CLIENT = "9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d"


def call(engine, service, method, type_name, fields):
    request = message(type_name)
    json_format.ParseDict(fields, request)
    return engine.call(service, method, request)


class Browser:
    """curl with one cookie jar; the panel's certificate is its own, the provider's is checked."""

    def __init__(self, port, ca_file, source=None):
        self.port = port
        self.ca_file = ca_file
        self.source = source
        self.jar = tempfile.NamedTemporaryFile(delete=False).name

    def get(self, url, cookies=True, follow=False, method="GET", headers=()):
        """(status, headers as lower-case name -> values, body, final URL)."""
        if url.startswith("/"):
            url = "https://127.0.0.1:%d%s" % (self.port, url)
        with tempfile.NamedTemporaryFile() as head:
            command = ["curl", "-s", "--max-time", "10", "-X", method, "-D", head.name, "-o", "-",
                       "-w", "\n%{url_effective}"]
            # The panel has a self-made certificate; the provider's CA is given.
            command += ["-k"] if "127.0.0.1" in url or follow else ["--cacert", self.ca_file]
            if cookies:
                command += ["-b", self.jar, "-c", self.jar]
            if self.source:
                command += ["--interface", self.source]
            if follow:
                command += ["-L"]
            for header in headers:
                command += ["-H", header]
            command.append(url)
            out = subprocess.run(command, capture_output=True, check=False).stdout.decode()
            status, found = read_head(open(head.name, "rb").read().decode())
        body, _, final = out.rpartition("\n")
        return status, found, body, final

    def redirect(self, name, url, cookies=True):
        status, headers, body, _ = self.get(url, cookies=cookies)
        if status != 302 or "location" not in headers:
            fail("%s: HTTP %d %s, expected a redirect" % (name, status, body))
        return headers["location"][0], headers

    def json(self, name, path, status):
        code, _, body, _ = self.get(path)
        if code != status:
            fail("%s: HTTP %d %s, expected %d" % (name, code, body, status))
        return json.loads(body)


def sign_in_steps(browser, start_path, callback_cookies=True):
    """start -> provider -> callback, one hop at a time; (the callback URL, the page it sends to, its headers)."""
    authorize, headers = browser.redirect("start", start_path)
    if not authorize.startswith("https://localhost/%s/oauth2/v2.0/authorize?" % TENANT):
        fail("start sent the browser to %s" % authorize)
    cookie = [c for c in headers.get("set-cookie", []) if c.startswith("orvex_entra=")]
    if len(cookie) != 1 or not cookie[0].endswith("; HttpOnly; Secure; Path=/auth/entra; SameSite=Lax; Max-Age=600"):
        fail("start's cookie: %s" % headers.get("set-cookie"))
    callback, _ = browser.redirect("provider", authorize)
    if not callback.startswith("https://127.0.0.1:%d/auth/entra/callback?" % browser.port):
        fail("the provider sent the browser to %s" % callback)
    page, headers = browser.redirect("callback", callback, cookies=callback_cookies)
    cleared = "orvex_entra=; HttpOnly; Secure; Path=/auth/entra; SameSite=Lax; Max-Age=0"
    if cleared not in headers.get("set-cookie", []):
        fail("the callback did not clear orvex_entra: %s" % headers.get("set-cookie"))
    return callback, page, headers


def expect(name, got, wanted):
    if got != wanted:
        fail("%s: %r, expected %r" % (name, got, wanted))


def flood(port, source, count):
    """count starts from source on one kept-alive connection, as a script would; the (state, browser key) of each."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    connection = http.client.HTTPSConnection("127.0.0.1", port, context=context, source_address=(source, 0),
                                             timeout=10)
    started = []
    for i in range(count):
        connection.request("GET", "/auth/entra/start")
        answer = connection.getresponse()
        answer.read()
        location = answer.getheader("Location", "")
        if answer.status != 302 or "signin_error" in location:
            fail("start %d from %s: HTTP %d to %s" % (i, source, answer.status, location))
        state = urllib.parse.parse_qs(urllib.parse.urlsplit(location).query)["state"][0]
        key = [c for c in answer.headers.get_all("Set-Cookie") if c.startswith("orvex_entra=")][0]
        started.append((state, key.split(";")[0].split("=", 1)[1]))
    connection.close()
    return started


def routes(browser, engine):
    # Outside a mesh the core is its own Raft node's id, and routing keeps every browser here.
    core = call(engine, "IntermeshConfigurationService", "GetRaftIdentity", "GetRaftIdentityRequest", {})
    wanted = {"access-control-allow-origin": ["*"], "access-control-allow-methods": ["GET, OPTIONS"],
              "access-control-allow-headers": ["X-Orvex-Client, X-Orvex-Client-Version"],
              "access-control-max-age": ["600"]}
    answers = []
    for cookies, origin in ((False, "https://elsewhere.example"), (True, "null")):
        status, headers, body, _ = browser.get("/api/route", cookies=cookies, method="OPTIONS",
                                               headers=["Origin: " + origin,
                                                        "Access-Control-Request-Headers: X-Orvex-Client"])
        expect("pre-flight status", status, 204)
        expect("pre-flight body", body, "")
        for key, value in wanted.items():
            expect("pre-flight " + key, headers.get(key), value)
        status, headers, body, _ = browser.get("/api/route", cookies=cookies)
        expect("route status", status, 200)
        expect("route cache", headers.get("cache-control"), ["no-store"])
        expect("route origin", headers.get("access-control-allow-origin"), ["*"])
        answers.append(json.loads(body))
    expect("route without a cookie", answers[0],
           {"core_id": core.raft_server_id, "accepting": True, "redirect_url": "", "preferred_core_id": 0, "preferred_url": ""})
    expect("route with a cookie", answers[1], answers[0])


def entra(socket_path, port, provider_folder, ca_file):
    engine = Engine(socket_path)
    roles = call(engine, "WebUserService", "SetRoles", "SetWebRolesRequest", {"roles": [{"role_id": 3, "name": "Crew"}]})
    expect("SetRoles", roles.status, SUCCESS)
    created = call(engine, "WebUserService", "CreateUser", "CreateWebUserRequest", {"user_id": "bob@example.test"})
    expect("CreateUser", created.status, SUCCESS)
    tenant = {"id": "t1", "name": "Contoso",
              "config": {"enabled": True, "tenant_id": TENANT, "client_id": CLIENT, "authority_host": "localhost",
                         "group_roles": [{"group": "crew", "role_ids": [3]}]}}
    stored = call(engine, "WebUserService", "SetDirectoryConfig", "SetDirectoryConfigRequest",
                  {"config": {"entra_tenants": [tenant]}})
    expect("SetDirectoryConfig", stored.status, SUCCESS)
    # A second tenant under the same id could never be chosen: refused, and the stored settings stay.
    twice = call(engine, "WebUserService", "SetDirectoryConfig", "SetDirectoryConfigRequest",
                 {"config": {"entra_tenants": [tenant, dict(tenant, name="Fabrikam")]}})
    expect("SetDirectoryConfig with an id twice", (twice.status, twice.error),
           (INVALID, "entra tenant id 't1' is used twice"))

    browser = Browser(port, ca_file)
    config = browser.json("config", "/config", 200)
    expect("config entraSignIn", config["entraSignIn"], True)
    expect("config entraTenants", config["entraTenants"], [{"id": "t1", "name": "Contoso"}])

    # One address starting sign-ins without end keeps only its own share of
    # the pending ones: the others still sign in, and so does its newest.
    flooded = flood(port, "127.0.0.2", 1100)
    flooder = Browser(port, ca_file, source="127.0.0.2")
    _, page, _ = sign_in_steps(flooder, "/auth/entra/start")
    expect("flooding address's newest sign-in", page, "/?signin=entra&remember=0")
    state, key = flooded[0]
    status, headers, _, _ = flooder.get("/auth/entra/callback?code=c&state=" + state, cookies=False,
                                        headers=["Cookie: orvex_entra=" + key])
    expect("flooding address's first sign-in", (status, headers.get("location")), (302, ["/?signin_error=expired"]))

    # The whole road with curl following the redirects; "remember" other than "1" is no remember-me.
    status, _, _, final = browser.get("/auth/entra/start?remember=true", follow=True)
    expect("followed sign-in status", status, 200)
    expect("followed sign-in page", final, "https://127.0.0.1:%d/?signin=entra&remember=0" % port)
    me = browser.json("me", "/me", 200)
    expect("signed-in user", me["userId"], "alice@example.test")
    roles = browser.json("roles", "/me/roles", 200)
    expect("granted roles", [role["id"] for role in roles["roles"]], [3])
    routes(browser, engine)

    # Hop by hop: the same state again has expired.
    second = Browser(port, ca_file)
    callback, page, headers = sign_in_steps(second, "/auth/entra/start?remember=1")
    expect("remembered sign-in", page, "/?signin=entra&remember=1")
    session = [c for c in headers.get("set-cookie", []) if c.startswith("orvex_session=")]
    if len(session) != 1 or "; HttpOnly; Secure; Path=/; SameSite=Strict; Max-Age=" not in session[0]:
        fail("callback's session cookie: %s" % headers.get("set-cookie"))
    expect("state used again", second.redirect("again", callback)[0], "/?signin_error=expired")

    # A callback without the start's cookie fails, and leaves nothing to try again.
    third = Browser(port, ca_file)
    callback, page, _ = sign_in_steps(third, "/auth/entra/start", callback_cookies=False)
    expect("callback without the cookie", page, "/?signin_error=failed")
    expect("after the failure", third.redirect("after", callback)[0], "/?signin_error=expired")
    expect("no session", third.json("me", "/me", 401)["error"], "Not authenticated")

    # A Microsoft account with a local panel user's name gets no access.
    with open(os.path.join(provider_folder, "user"), "w") as out:
        out.write("BOB@example.test")
    fourth = Browser(port, ca_file)
    _, page, _ = sign_in_steps(fourth, "/auth/entra/start")
    expect("local user's name", page, "/?signin_error=no_access")
    expect("no session for bob", fourth.json("me", "/me", 401)["error"], "Not authenticated")

    # Refusals before and instead of the provider.
    expect("unknown tenant", fourth.redirect("tenant", "/auth/entra/start?tenant=t9")[0], "/?signin_error=off")
    expect("denied", fourth.redirect("denied", "/auth/entra/callback?error=access_denied&error_description=" +
                                     urllib.parse.quote("x" * 1000))[0], "/?signin_error=denied")
    expect("provider error", fourth.redirect("error", "/auth/entra/callback?error=server_error")[0],
           "/?signin_error=failed")
    # Line breaks from the address bar do not start log lines of their own.
    expect("provider error with a line break", fourth.redirect(
        "forged", "/auth/entra/callback?error=server_error%0A%5BWebUserService%5D%20forged&error_description=a%0Db")[0],
        "/?signin_error=failed")
    print("entra ok")


def main():
    if sys.argv[1] == "entra":
        entra(sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5])
    else:
        fail("unknown command " + sys.argv[1])


if __name__ == "__main__":
    main()
