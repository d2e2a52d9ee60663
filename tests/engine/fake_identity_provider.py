"""An OpenID Connect identity provider for EntraSignInProcessTest, on
127.0.0.1:443 of the network namespace it runs in (Python's ssl): CERT KEY
FOLDER. It speaks only the authorization-code flow with PKCE:
  GET  /TENANT/oauth2/v2.0/authorize   remembers the request and sends the
                                       browser back to redirect_uri with a
                                       code and the state
  POST /TENANT/oauth2/v2.0/token       redeems a code once, after checking the
                                       client, the redirect URI and the PKCE
                                       verifier; the unsigned ID token carries
                                       the nonce of the authorize request
The account signed in is the text of FOLDER/user (alice@example.test when
absent), in the group "crew".
"""

import base64
import hashlib
import http.server
import os
import secrets
import ssl
import sys
import threading
import time
import urllib.parse

sys.dont_write_bytecode = True  # nothing cached in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from json_endpoint import JsonHandler, part  # noqa: E402

TENANT = "3f2504e0-4f89-41d3-9a0c-0305e82c3301"
CLIENT = "9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d"


class Provider(JsonHandler):
    folder = ""
    codes = {}
    lock = threading.Lock()

    def refuse(self, why):
        print("refused: " + why, flush=True)
        self.answer(400, {"error": "invalid_grant", "error_description": why})

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path != "/%s/oauth2/v2.0/authorize" % TENANT:
            return self.answer(404)
        query = dict(urllib.parse.parse_qsl(url.query))
        wanted = {"client_id": CLIENT, "response_type": "code", "response_mode": "query",
                  "scope": "openid profile", "code_challenge_method": "S256", "prompt": "select_account"}
        for key, value in wanted.items():
            if query.get(key) != value:
                return self.refuse("authorize %s is %r" % (key, query.get(key)))
        try:
            user = open(os.path.join(self.folder, "user")).read().strip()
        except OSError:
            user = "alice@example.test"
        code = secrets.token_urlsafe(24)
        with self.lock:
            self.codes[code] = {"nonce": query["nonce"], "challenge": query["code_challenge"],
                                "redirect_uri": query["redirect_uri"], "user": user}
        print("authorize %s" % user, flush=True)
        back = query["redirect_uri"] + "?" + urllib.parse.urlencode({"code": code, "state": query["state"]})
        self.answer(302, headers=[("Location", back)])

    def do_POST(self):
        if self.path != "/%s/oauth2/v2.0/token" % TENANT:
            return self.answer(404)
        form = dict(urllib.parse.parse_qsl(self.rfile.read(int(self.headers["Content-Length"])).decode()))
        with self.lock:
            grant = self.codes.pop(form.get("code", ""), None)
        if grant is None:
            return self.refuse("unknown or used code")
        if form.get("client_id") != CLIENT or form.get("grant_type") != "authorization_code":
            return self.refuse("wrong client or grant type")
        if form.get("redirect_uri") != grant["redirect_uri"]:
            return self.refuse("another redirect URI")
        verifier = form.get("code_verifier", "")
        challenge = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()
        if challenge != grant["challenge"]:
            return self.refuse("the PKCE verifier does not match")
        now = int(time.time())
        claims = {"tid": TENANT, "oid": "object-" + grant["user"], "iss": "https://localhost/%s/v2.0" % TENANT,
                  "aud": CLIENT, "exp": now + 600, "nbf": now - 5, "nonce": grant["nonce"],
                  "preferred_username": grant["user"], "groups": ["crew"]}
        token = part({"alg": "none", "typ": "JWT"}) + "." + part(claims) + "."
        print("token %s" % grant["user"], flush=True)
        self.answer(200, {"token_type": "Bearer", "id_token": token})


def main():
    Provider.folder = sys.argv[3]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 443), Provider)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
