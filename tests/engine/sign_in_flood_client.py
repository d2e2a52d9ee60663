"""Client of SignInBurstProcessTest's flood case: made-up names tried against
the browser panel of the running engine from one address, then from many at
once beside a busy legitimate client (python3-grpcio for the accounts):
  SOCKET DATA_FOLDER PORT   127.0.0.2 locks grace's account and fails once
        with a made-up name, then tries twenty more made-up names: the first
        one's count is forgotten (five more failures leave it unlocked), while
        grace stays locked for 127.0.0.2; then 127.0.0.3 to 127.0.0.42 each
        try made-up names while 127.0.0.50 signs heidi in again and again:
        every one of heidi's sign-ins succeeds, and grace signs in from
        127.0.0.51
"""

import sys
import threading

from orvex_grpc import fail
from panel_hardening_client import PASSWORD, make_user, set_password
from sign_in_burst_client import INVALID, LOCKED, connection, sign_in

FLOODER = "127.0.0.2"
MADE_UP = 20


def expect(what, answer, wanted):
    status, error = answer
    if wanted == "ok" and status == 200:
        return
    if wanted == "locked" and error.startswith(LOCKED):
        return
    if wanted == "invalid" and error == INVALID:
        return
    fail("%s: wanted %s, got %d %r" % (what, wanted, status, error))


def flood(socket_path, port):
    for user in ("grace", "heidi"):
        set_password(port, make_user(socket_path, user), user)

    flooder = connection(port, FLOODER)
    for attempt in range(6):
        expect("grace from %s, failure %d" % (FLOODER, attempt + 1), sign_in(flooder, "grace", "wrong"), "invalid")
    expect("grace from %s once locked" % FLOODER, sign_in(flooder, "grace", PASSWORD), "locked")
    expect("the first made-up name", sign_in(flooder, "made-up 0", "x"), "invalid")
    for name in range(1, MADE_UP + 1):
        expect("made-up name %d" % name, sign_in(flooder, "made-up %d" % name, "x"), "invalid")
    # Counted afresh: the sixth failure from here locks, the five before do not.
    for attempt in range(6):
        expect("the first made-up name again, failure %d" % (attempt + 1), sign_in(flooder, "made-up 0", "x"),
               "invalid")
    expect("the first made-up name once locked again", sign_in(flooder, "made-up 0", "x"), "locked")
    expect("grace from %s after its flood" % FLOODER, sign_in(flooder, "grace", PASSWORD), "locked")
    flooder.close()

    # Many addresses at once, and a legitimate client beside them.
    failures = []
    def made_up(index):
        address = "127.0.0.%d" % (3 + index)
        opened = connection(port, address)
        for name in range(3):
            status, error = sign_in(opened, "%s made-up %d" % (address, name), "x")
            if error != INVALID:
                failures.append("%s: %d %r" % (address, status, error))
        opened.close()
    threads = [threading.Thread(target=made_up, args=(index,)) for index in range(40)]
    for thread in threads:
        thread.start()
    busy = connection(port, "127.0.0.50")
    signed_in = 0
    while any(thread.is_alive() for thread in threads) or signed_in < 5:
        expect("heidi beside the flood", sign_in(busy, "heidi", PASSWORD), "ok")
        signed_in += 1
    for thread in threads:
        thread.join()
    busy.close()
    if failures:
        fail("made-up names from many addresses: %s" % failures)
    expect("grace from another address", sign_in(connection(port, "127.0.0.51"), "grace", PASSWORD), "ok")
    print("heidi signed in %d times beside 40 addresses trying made-up names" % signed_in, flush=True)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        fail("usage: SOCKET DATA_FOLDER PORT")
    flood(sys.argv[1], int(sys.argv[3]))
