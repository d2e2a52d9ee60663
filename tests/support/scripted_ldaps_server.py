#!/usr/bin/python3
"""An LDAPS server that plays a directory going wrong half-way through a
sign-in: every simple bind succeeds; the first search of a connection (the
user search) is answered with the one entry "uid=alice,ou=people,dc=example,dc=org",
whose memberOf holds COUNT group DNs "cn=group<i>,ou=groups,dc=example,dc=org"
(each padded with "x" to at least BYTES bytes, when BYTES is given); a later search on
that connection (the group search) is answered by hanging up. Listens on
127.0.0.1 at the port given, with the certificate and key given; prints
"ready" once it listens and "hung up" each time it hangs up.

    scripted_ldaps_server.py PORT CERT KEY COUNT [BYTES]

The messages are BER-encoded by hand (RFC 4511): only the lengths and tags
the client's requests need are read.
"""

import ssl
import sys

from loopback_listener import serve_forever

BIND_REQUEST, SEARCH_REQUEST, UNBIND_REQUEST = 0x60, 0x63, 0x42
BIND_RESPONSE, SEARCH_ENTRY, SEARCH_DONE = 0x61, 0x64, 0x65


def length(n):
    if n < 0x80:
        return bytes([n])
    octets = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(octets)]) + octets


def tlv(tag, body):
    return bytes([tag]) + length(len(body)) + body


def integer(tag, value):
    return tlv(tag, value.to_bytes(max(1, (value.bit_length() + 8) // 8), "big"))


def message(message_id, operation):
    return tlv(0x30, integer(0x02, message_id) + operation)


def success(tag):
    return tlv(tag, integer(0x0A, 0) + tlv(0x04, b"") + tlv(0x04, b""))


def read_exactly(stream, count):
    data = b""
    while len(data) < count:
        more = stream.recv(count - len(data))
        if not more:
            raise EOFError
        data += more
    return data


def read_request(stream):
    """The message id and the tag of the operation of the next request."""
    header = read_exactly(stream, 2)
    size = header[1]
    if size & 0x80:
        size = int.from_bytes(read_exactly(stream, size & 0x7F), "big")
    body = read_exactly(stream, size)
    id_size = body[1]
    return int.from_bytes(body[2:2 + id_size], "big"), body[2 + id_size]


def user_entry(count, padded):
    dns = (b"cn=group%d,ou=groups,dc=example,dc=org" % i for i in range(count))
    values = b"".join(tlv(0x04, dn + b"x" * max(0, padded - len(dn))) for dn in dns)
    memberof = tlv(0x30, tlv(0x04, b"memberOf") + tlv(0x31, values))
    return tlv(SEARCH_ENTRY, tlv(0x04, b"uid=alice,ou=people,dc=example,dc=org") + tlv(0x30, memberof))


def answer(connection, context, entry):
    try:
        connection.settimeout(10)
        secured = context.wrap_socket(connection, server_side=True)
        searches = 0
        while True:
            message_id, operation = read_request(secured)
            if operation == BIND_REQUEST:
                secured.sendall(message(message_id, success(BIND_RESPONSE)))
            elif operation == SEARCH_REQUEST:
                searches += 1
                if searches > 1:
                    print("hung up", flush=True)
                    break
                secured.sendall(message(message_id, entry) + message(message_id, success(SEARCH_DONE)))
            elif operation == UNBIND_REQUEST:
                break
    except (OSError, ssl.SSLError, EOFError, IndexError):
        pass
    finally:
        connection.close()


def main():
    port, certificate, key, count = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
    padded = int(sys.argv[5]) if len(sys.argv) > 5 else 0
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate, key)
    entry = user_entry(count, padded)
    serve_forever(port, lambda connection: answer(connection, context, entry))


if __name__ == "__main__":
    main()
