"""An IS-07 websocket client for the health rule:
  ws_health_peer.py PORT silent    connects, sends nothing and prints after how
                                   many seconds the server closed the socket
  ws_health_peer.py PORT beating   sends a health command every 0.1 s for
                                   1.2 s and prints "open" when the socket
                                   stayed open (and every command was answered)"""

import json
import sys
import time

import websocket

port, mode = int(sys.argv[1]), sys.argv[2]
ws = websocket.create_connection("ws://127.0.0.1:%d/" % port, timeout=5)
start = time.monotonic()
if mode == "silent":
    try:
        while True:
            if ws.recv() in ("", None):
                break
    except (websocket.WebSocketConnectionClosedException, ConnectionError):
        pass
    except websocket.WebSocketTimeoutException:
        print("still open after 5 s", flush=True)
        sys.exit(1)
    print("closed after %.3f" % (time.monotonic() - start), flush=True)
else:
    answered = 0
    try:
        while time.monotonic() - start < 1.2:
            ws.send(json.dumps({"command": "health", "timestamp": "1:0"}))
            answered += json.loads(ws.recv())["message_type"] == "health"
            time.sleep(0.1)
    except Exception as error:  # noqa: BLE001 - the failure is the message
        print("closed: %s" % error, flush=True)
        sys.exit(1)
    print("open" if answered >= 10 else "answered %d" % answered, flush=True)
