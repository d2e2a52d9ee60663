"""The listening half of the test servers here: a TCP listener on 127.0.0.1
at the port given that prints "ready" once it listens and hands each
connection to a thread of its own."""

import socket
import threading


def serve_forever(port, handle, backlog=16):
    """Calls handle(connection) on a daemon thread for every connection."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(backlog)
    print("ready", flush=True)
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=handle, args=(connection,), daemon=True).start()
