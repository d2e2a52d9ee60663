"""Pieces of the JSON HTTPS endpoints that tests write (token endpoints,
identity providers): the unsigned token parts and the answer of a handler."""

import base64
import http.server
import json


def part(value):
    """One part of an unsigned JSON web token: the value as base64url JSON without padding."""
    return base64.urlsafe_b64encode(json.dumps(value).encode()).rstrip(b"=").decode()


class JsonHandler(http.server.BaseHTTPRequestHandler):
    """A request handler that answers JSON (or the bytes given) and logs nothing."""

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", headers=()):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
