#!/usr/bin/python3
"""A TLS server that completes every handshake and then never answers: what
a client sends is read and dropped, and the connection is held open until
the peer closes it or the server is stopped. Listens on 127.0.0.1 at the
port given, with the certificate and key given. Prints "ready" once it
listens and "secured" after each finished handshake.

    silent_tls_server.py PORT CERT KEY
"""

import ssl
import sys

from loopback_listener import serve_forever


def hold(connection, context):
    try:
        connection.settimeout(10)
        secured = context.wrap_socket(connection, server_side=True)
        print("secured", flush=True)
        secured.settimeout(None)
        while secured.recv(4096):
            pass
    except (OSError, ssl.SSLError):
        pass
    finally:
        connection.close()


def main():
    port, certificate, key = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate, key)
    serve_forever(port, lambda connection: hold(connection, context))


if __name__ == "__main__":
    main()
