"""A token endpoint for HttpsTokenClientTest, on 127.0.0.1:443 of the network
namespace it runs in (Python's ssl): CERT KEY. The first path segment picks
the answer:
  /good/...      200 with an ID token (nonce "n-1"), after checking the form
                 and the headers of the request
  /bad/...       400 with a 400-byte error_description
  /big/...       200 with a body of 262145 bytes
  /redirect/...  302 to /good/...
"""

import http.server
import os
import ssl
import sys
import time
import urllib.parse

sys.dont_write_bytecode = True  # nothing cached in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from json_endpoint import JsonHandler, part  # noqa: E402

TENANT = "3f2504e0-4f89-41d3-9a0c-0305e82c3301"
CLIENT = "9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d"


class Token(JsonHandler):
    def do_POST(self):
        form = urllib.parse.parse_qs(self.rfile.read(int(self.headers["Content-Length"])).decode())
        kind = self.path.split("/")[1]
        if kind == "good":
            expected = {"client_id": [CLIENT], "grant_type": ["authorization_code"], "scope": ["openid profile"],
                        "code": ["the code"], "redirect_uri": ["https://core:8443/auth/entra/callback"],
                        "code_verifier": ["verifier"]}
            if form != expected or self.headers["Accept"] != "application/json" or \
                    self.headers["User-Agent"] != "OrvexCore" or \
                    self.headers["Content-Type"] != "application/x-www-form-urlencoded":
                return self.answer(400, {"error_description": "unexpected request %s %s" % (form, self.headers)})
            claims = {"tid": TENANT, "oid": "o-1", "iss": "https://localhost/%s/v2.0" % TENANT, "aud": CLIENT,
                      "exp": int(time.time()) + 600, "nonce": "n-1", "preferred_username": "alice@example.test"}
            return self.answer(200, {"id_token": part({"alg": "none"}) + "." + part(claims) + ".x"})
        if kind == "bad":
            return self.answer(400, {"error": "invalid_grant", "error_description": "d" * 400})
        if kind == "big":
            return self.answer(200, b"x" * 262145)
        if kind == "redirect":
            return self.answer(302, {}, [("Location", "https://localhost/good/oauth2/v2.0/token")])
        return self.answer(404, {})


def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 443), Token)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
