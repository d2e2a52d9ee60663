"""Client of SignInBurstProcessTest: sign-ins of one name sent at once to the
browser panel of the running engine, each over a TLS connection of its own
opened beforehand, as a page's script or a guesser would send them; an
administrator on the local socket makes the accounts (python3-grpcio):
  SOCKET DATA_FOLDER PORT   twelve wrong passwords for eve at once: at most six
        are checked ("Invalid User ID or password"), the others are answered
        with the lock; eleven wrong ones for frank at once and, once five of them
        were answered as checked, the right one: it is answered with the lock
        too (or busy, on a host too loaded to settle them within 2 s), not
        signed in; frank then signs in from another address
"""

import http.client
import json
import ssl
import sys
import threading
import time

from orvex_grpc import fail
from panel_hardening_client import PASSWORD, make_user, set_password

INVALID = "Invalid User ID or password"
LOCKED = "Too many attempts. Try again in "
BUSY = "Too many sign-ins at once; please try again in a moment"
BURST = 12


def connection(port, source="127.0.0.1"):
    """A TLS connection to the panel, handshake done."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    opened = http.client.HTTPSConnection("127.0.0.1", port, timeout=30, source_address=(source, 0),
                                         context=context)
    opened.connect()
    return opened


def sign_in(opened, user, password):
    """(status, error text) of POST /login on an open connection."""
    opened.request("POST", "/login", body=json.dumps({"userId": user, "password": password}),
                   headers={"Content-Type": "application/json"})
    answer = opened.getresponse()
    body = json.loads(answer.read().decode() or "{}")
    return answer.status, body.get("error", "")


class Burst:
    """Sign-ins sent at once, each on its own connection; answers kept in order of arrival."""

    def __init__(self, port, user, count):
        self.user = user
        self.connections = [connection(port) for _ in range(count)]
        self.answers = []
        self.arrived = threading.Condition()
        self.threads = []

    def send(self, index, password):
        def run():
            answer = sign_in(self.connections[index], self.user, password)
            with self.arrived:
                self.answers.append((password, answer))
                self.arrived.notify_all()
        thread = threading.Thread(target=run)
        thread.start()
        self.threads.append(thread)

    def wait_for(self, predicate, limit):
        with self.arrived:
            if not self.arrived.wait_for(lambda: predicate(self.answers), limit):
                fail("%s: no such answers within %d s: %s" % (self.user, limit, self.answers))

    def finish(self):
        for thread in self.threads:
            thread.join()
        for opened in self.connections:
            opened.close()
        return self.answers


def tally(user, answers):
    """The number of answers that tell a password was checked; every other one must be a refusal without a check."""
    checked = 0
    for password, (status, error) in answers:
        if status == 200:
            fail("%s signed in with %r among sign-ins sent at once: %s" % (user, password, answers))
        if error == INVALID:
            checked += 1
        elif not (error.startswith(LOCKED) or error == BUSY):
            fail("%s: unexpected answer %d %r" % (user, status, error))
    return checked


def burst(socket_path, port):
    for user in ("eve", "frank"):
        set_password(port, make_user(socket_path, user), user)

    # Twelve wrong passwords at once.
    eve = Burst(port, "eve", BURST)
    start = time.monotonic()
    for index in range(BURST):
        eve.send(index, "wrong guess")
    answers = eve.finish()
    checked = tally("eve", answers)
    print("eve: %d of %d sign-ins sent at once checked, answered within %.0f ms" %
          (checked, BURST, (time.monotonic() - start) * 1000), flush=True)
    if not 1 <= checked <= 6:
        fail("eve: %d of %d sign-ins sent at once were checked, at most six may be: %s" % (checked, BURST, answers))

    # Eleven wrong ones at once, and the right one while the last of those
    # that may be checked is still in flight.
    frank = Burst(port, "frank", BURST)
    for index in range(BURST - 1):
        frank.send(index, "wrong guess")
    frank.wait_for(lambda got: sum(1 for _, (_, error) in got if error == INVALID) >= 5, 20)
    frank.send(BURST - 1, PASSWORD)
    answers = frank.finish()
    checked = tally("frank", answers)
    right = [answer for password, answer in answers if password == PASSWORD][0]
    print("frank: %d of %d sign-ins sent at once checked; the right password was answered %d %r" %
          (checked, BURST, right[0], right[1]), flush=True)
    if checked > 6:
        fail("frank: %d of %d sign-ins sent at once were checked: %s" % (checked, BURST, answers))
    if not (right[1].startswith(LOCKED) or right[1] == BUSY):
        fail("frank: the right password among sign-ins sent at once: %d %r" % right)

    # The lock is the guessing address's alone.
    status, error = sign_in(connection(port, "127.0.0.2"), "frank", PASSWORD)
    if status != 200:
        fail("frank from another address: %d %r" % (status, error))


if __name__ == "__main__":
    if len(sys.argv) != 4:
        fail("usage: SOCKET DATA_FOLDER PORT")
    burst(sys.argv[1], int(sys.argv[3]))
