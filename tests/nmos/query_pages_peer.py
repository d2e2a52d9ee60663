"""A Query API whose "prev" cursor always leads to one more page of new
resources, for the engine's controller tests:
  query_pages_peer.py HOST PORT PAGE_BYTES DELAY_MS
serves on HOST:PORT every collection of /x-nmos/query/v1.3/ as pages of one
resource each, PAGE_BYTES of JSON a page (a long label), each answered after
DELAY_MS. Prints "listening" once it serves, and "page COLLECTION N" as it
answers the Nth page of a collection."""

import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HOST, PORT, PAGE_BYTES, DELAY_MS = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
BASE = "http://%s:%d" % (HOST, PORT)
QUERY = "/x-nmos/query/v1.3/"
lock = threading.Lock()
served = {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if not self.path.startswith(QUERY):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        collection = self.path[len(QUERY):].split("?")[0].strip("/").split("/")[0]
        with lock:
            served[collection] = served.get(collection, 0) + 1
            number = served[collection]
        time.sleep(DELAY_MS / 1000.0)
        resource = {"id": "%s-%d" % (collection, number), "label": ""}
        resource["label"] = "x" * (PAGE_BYTES - len(json.dumps([resource])))
        data = json.dumps([resource]).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Link", '<%s%s%s/?paging.until=%d:0&paging.limit=1>; rel="prev"' %
                         (BASE, QUERY, collection, number))
        self.end_headers()
        self.wfile.write(data)
        print("page %s %d" % (collection, number), flush=True)


server = ThreadingHTTPServer((HOST, PORT), Handler)
server.daemon_threads = True
print("listening", flush=True)
server.serve_forever()
