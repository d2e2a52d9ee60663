"""What the python NMOS clients share: failures printed as they are found,
and one HTTP request whose error statuses are answers like any other."""

import json
import urllib.error
import urllib.request

failures = []


def fail(text):
    failures.append(text)
    print("FAIL " + text, flush=True)


def request(url, method="GET", body=None):
    """(status, headers, text); a body that is not bytes is sent as JSON."""
    data = body if isinstance(body, (bytes, type(None))) else json.dumps(body).encode()
    req = urllib.request.Request(url, method=method, data=data,
                                 headers={"Content-Type": "application/json"} if data is not None else {})
    try:
        with urllib.request.urlopen(req, timeout=10) as answer:
            return answer.status, dict(answer.headers), answer.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, dict(error.headers), error.read().decode()
