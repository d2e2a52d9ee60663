#!/usr/bin/python3
"""An HTTP server that answers every request a byte at a time, each byte
sooner than any read time-out, so that only a limit on the whole exchange
ends it. Listens on 127.0.0.1 at the port given; with a certificate and a
key it speaks TLS. Mode "headers": the status line, then one header whose
value never ends. Mode "body": whole headers announcing a megabyte, then the
body a byte at a time. Mode "flood": whole headers announcing a terabyte, then
the body as fast as the connection takes it. Mode "endless-head": the status
line, then header lines one after another as fast as the connection takes
them, never ending the head. Mode "slow-redirect": a redirect to the same
server whose head takes half a second (five bytes a tenth of a second apart),
printing "request" as each request arrives. Prints "ready" once it listens.

    trickling_http_server.py PORT MODE [CERT KEY]
"""

import ssl
import sys
import time

from loopback_listener import serve_forever

EVERY_S = 0.1


def serve(connection, mode):
    try:
        connection.settimeout(5)
        request = b""
        while b"\r\n\r\n" not in request and len(request) < 65536:
            chunk = connection.recv(4096)
            if not chunk:
                return
            request += chunk
        if mode == "slow-redirect":
            print("request", flush=True)
            connection.sendall(b"HTTP/1.1 302 Found\r\nX-Wait: ")
            for _ in range(5):
                time.sleep(EVERY_S)
                connection.sendall(b"a")
            connection.sendall(b"\r\nLocation: /again\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        if mode == "headers":
            connection.sendall(b"HTTP/1.1 200 OK\r\nX-Trickle: ")
            while True:
                connection.sendall(b"a")
                time.sleep(EVERY_S)
        if mode == "endless-head":
            connection.sendall(b"HTTP/1.1 200 OK\r\n")
            lines = b"".join(b"X-Endless: " + bytes(1000 * [0x61]) + b"\r\n" for _ in range(64))
            while True:
                connection.sendall(lines)
        if mode == "flood":
            connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n")
            block = bytes(65536)
            while True:
                connection.sendall(block)
        connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1048576\r\n\r\n")
        while True:
            connection.sendall(b" ")
            time.sleep(EVERY_S)
    except (OSError, ssl.SSLError):
        pass
    finally:
        connection.close()


def main():
    port, mode = int(sys.argv[1]), sys.argv[2]
    context = None
    if len(sys.argv) >= 5:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[3], sys.argv[4])

    def secure_and_serve(connection):
        if context:
            try:
                connection.settimeout(5)
                connection = context.wrap_socket(connection, server_side=True)
            except (OSError, ssl.SSLError):
                connection.close()
                return
        serve(connection, mode)

    serve_forever(port, secure_and_serve)


if __name__ == "__main__":
    main()
