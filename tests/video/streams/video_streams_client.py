"""The video stream tests' client of the running engine (python3-grpcio).

  video_streams_client.py SOCKET SERVICE METHOD [REQUEST]

Calls audio_worker.SERVICE/METHOD over the engine's local socket with the
request given as protobuf JSON (field names as in the schema) and prints the
answer as JSON, every field included, or "ERROR <code> <details>" when the
call fails.
"""

import json
import sys

from api_client import Api


def main():
    socket, service, method = sys.argv[1], sys.argv[2], sys.argv[3]
    request = json.loads(sys.argv[4]) if len(sys.argv) > 4 else {}
    api = Api(socket)
    code, answer, details = api.call_dict(service, method, request, timeout=60)
    if answer is None:
        print("ERROR %s %s" % (code.name, details))
        return 1
    print(json.dumps(answer))
    return 0


if __name__ == "__main__":
    sys.exit(main())
