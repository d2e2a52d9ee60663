"""A websocket peer of the HTTP server tests, on python3-websocket:
  silent URL SECONDS   connects, reads nothing for SECONDS, then reads frames
                       until the close and prints its code and reason
  hold URL             reads (answering pings) until the server closes, then
                       prints the close code and reason
  big URL BYTES        sends one text of BYTES, then reads until the close
                       and prints its code and reason
  pongs URL            answers no ping but sends a pong every 50 ms, reading
                       until the close; prints its code and reason
  words URL            sends "go", then prints the length of each text read and
                       the close code and reason
  echo URL TEXT...     sends each TEXT ("@deep" stands for an array nested
                       30,000 deep, 60 kB) and prints each text answered within 2 s,
                       or "none"
"""

import struct
import sys
import time

import websocket

mode, url = sys.argv[1], sys.argv[2]
ws = websocket.create_connection(url, timeout=10)
if mode == "big":
    try:
        ws.send("x" * int(sys.argv[3]))
        opcode, frame = ws.recv_data_frame(True)
        data = frame.data if opcode == websocket.ABNF.OPCODE_CLOSE else b""
        print("%d %s" % (struct.unpack("!H", data[:2])[0], data[2:].decode()) if len(data) >= 2 else "closed")
    except (OSError, websocket.WebSocketException):
        print("closed", flush=True)
    sys.exit(0)
if mode == "pongs":
    ws.settimeout(0.05)
    while True:
        ws.pong(b"unasked")
        try:
            # The frame reader below recv_data_frame answers no ping itself.
            frame = ws.recv_frame()
        except websocket.WebSocketTimeoutException:
            continue
        if frame.opcode == websocket.ABNF.OPCODE_CLOSE:
            data = frame.data
            code = struct.unpack("!H", data[:2])[0] if len(data) >= 2 else 0
            print("%d %s" % (code, data[2:].decode()), flush=True)
            sys.exit(0)
if mode == "echo":
    ws.settimeout(2)
    for text in sys.argv[3:]:
        ws.send("[" * 30000 + "]" * 30000 if text == "@deep" else text)
        try:
            print(ws.recv()[:40], flush=True)
        except websocket.WebSocketTimeoutException:
            print("none", flush=True)
    sys.exit(0)
if mode == "silent":
    time.sleep(float(sys.argv[3]))
    print("ready", flush=True)
if mode == "words":
    ws.send("go")
while True:
    opcode, frame = ws.recv_data_frame(True)
    if opcode == websocket.ABNF.OPCODE_CLOSE:
        data = frame.data
        code = struct.unpack("!H", data[:2])[0] if len(data) >= 2 else 0
        print("%d %s" % (code, data[2:].decode()), flush=True)
        break
    if opcode == websocket.ABNF.OPCODE_TEXT and mode == "words":
        print("text %d" % len(frame.data), flush=True)
    if opcode == websocket.ABNF.OPCODE_PING and mode == "hold":
        ws.pong(frame.data)
