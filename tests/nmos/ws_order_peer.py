"""An IS-07 websocket client for the order of a source's state messages:
  ws_order_peer.py PORT SOURCE COUNT   prints "connected", then subscribes to
                                       SOURCE COUNT times in a row and sends a
                                       health command; of the state messages
                                       that come before the health reply it
                                       prints "in order" when their origin
                                       timestamps (the times of the changes
                                       they show) never go back, else the first
                                       that does"""

import json
import sys

import websocket

port, source, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
ws = websocket.create_connection("ws://127.0.0.1:%d/" % port, timeout=10)
print("connected", flush=True)
for _ in range(count):
    ws.send(json.dumps({"command": "subscription", "sources": [source]}))
ws.send(json.dumps({"command": "health", "timestamp": "1:0"}))


def stamp(text):
    seconds, nanoseconds = text.split(":")
    return int(seconds), int(nanoseconds)


last = None
states = 0
while True:
    message = json.loads(ws.recv())
    if message["message_type"] == "health":
        break
    states += 1
    origin = stamp(message["timing"]["origin_timestamp"])
    if last is not None and origin < last:
        print("state %d shows the change of %s after that of %s" % (states, origin, last), flush=True)
        sys.exit(1)
    last = origin
print("in order" if states >= count else "only %d states for %d subscriptions" % (states, count), flush=True)
