"""Plays the AMWA controller-testing suite against the engine's NMOS
controller facade:
  nmos_controller_client.py FACADE PEER LOG
FACADE is the facade's base URL, PEER the base URL of controller_peer.py
(its Query API, device A's IS-05 API and the answer sink), LOG the peer's
request log. The facade's answers (CORS, 204, 202, 400, 404, 503) as a table;
then single_choice, multi_choice and action questions whose answers arrive at
PEER/answers, and the IS-05 PATCHes the actions make at the remote device;
then the questions of the AMWA controller suites: a browse of the Query API,
the senders on it (all its pages), the one receiver just connected and the
one sender gone (none while the Query API fails to list them), a connection
to remove, and a disconnection and a sender's return to wait for (neither
seen on a failed read).
Prints "FAIL ..." lines and exits 1 on any failure."""

import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from nmos_http import fail, failures, judge, request  # noqa: E402

FACADE, PEER, LOG = sys.argv[1], sys.argv[2], sys.argv[3]
SENDER = "5d8bcd62-7cbd-4ab5-8c2b-95c0e2ef6e05"
SENDER_2 = "5d8bcd62-7cbd-4ab5-8c2b-95c0e2ef6e06"
GONE = "5d8bcd62-7cbd-4ab5-8c2b-95c0e2ef6e07"
RECEIVER = "5d8bcd62-7cbd-4ab5-8c2b-95c0e2ef6e11"
SLOW = "5d8bcd62-7cbd-4ab5-8c2b-95c0e2ef6e12"
RECEIVER_B = "5d8bcd62-7cbd-4ab5-8c2b-95c0e2ef6e13"
# The error object of the IS-04/IS-05 error schema: "debug" is there too.
INVALID = {"code": 400, "error": "Invalid JSON", "debug": "a question is one JSON object"}
CORS = {"Access-Control-Allow-Origin": "*",
        "Access-Control-Allow-Methods": "GET, POST, PUT, PATCH, DELETE, OPTIONS, HEAD",
        "Access-Control-Allow-Headers": "Content-Type, Authorization",
        "Access-Control-Max-Age": "3600"}


def peer_log():
    try:
        with open(LOG) as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def wait_for(what, predicate, timeout=20):
    end = time.time() + timeout
    while time.time() < end:
        found = predicate(peer_log())
        if found is not None:
            return found
        time.sleep(0.05)
    fail("never saw " + what)
    return None


def answer_of(question_id):
    def find(log):
        for entry in log:
            if entry["method"] == "POST" and entry["path"] == "/answers" and \
                    isinstance(entry["body"], dict) and entry["body"].get("question_id") == question_id:
                return entry["body"]
        return None
    return wait_for("the answer to " + question_id, find)


def patches_of(receiver):
    return [e for e in peer_log() if e["method"] == "PATCH" and "/receivers/%s/" % receiver in e["path"]]


def ask(question, status=202):
    got, _, text = request(FACADE + "/x-nmos/testquestion", "POST", question)
    if got != status:
        fail("question %s answered %d: %s" % (question.get("question_id"), got, text))
    return got


def choice(answer_id, resource_id, display):
    return {"answer_id": answer_id, "display_answer": display,
            "resource": {"id": resource_id, "label": display} if resource_id else None}


def facade_table():
    table = [
        ("OPTIONS", "/x-nmos/testquestion", None, 204, ""),
        ("OPTIONS", "/x-nmos/anything/at/all", None, 204, ""),
        ("GET", "/x-nmos", None, 200, ["testquestion/"]),
        ("GET", "/x-nmos/", None, 200, ["testquestion/"]),
        ("GET", "/nothing", None, 404, {"code": 404, "debug": None, "error": "Error"}),
        ("POST", "/x-nmos/testquestion/v1.1", {"question_id": "v11"}, 404,
         {"code": 404, "debug": None, "error": "Error"}),
        ("POST", "/x-nmos/testquestion", [], 400, INVALID),
        ("POST", "/x-nmos/testquestion", "a string", 400, INVALID),
        ("POST", "/x-nmos/testquestion", b"{broken", 400, INVALID),
    ]
    for index, suffix in enumerate(["", "/", "/v1.0", "/v1.0/"]):
        table.append(("POST", "/x-nmos/testquestion" + suffix,
                      {"question_id": "path%d" % index, "test_type": "something else",
                       "answer_uri": PEER + "/answers"}, 202, {"status": 202}))
    for method, path, body, status, expected in table:
        got, headers, text = request(FACADE + path, method, body)
        if got != status:
            fail("%s %s answered %d, not %d: %s" % (method, path, got, status, text))
        for name, value in CORS.items():
            if headers.get(name) != value:
                fail("%s %s header %s is %r" % (method, path, name, headers.get(name)))
        document = json.loads(text) if text else ""
        if got >= 400:
            judge(document, "is04", "error.json", "%s %s error" % (method, path))
        if document != expected:
            fail("%s %s body %r, not %r" % (method, path, text, expected))
        if text and headers.get("Content-Type") != "application/json":
            fail("%s %s content type %s" % (method, path, headers.get("Content-Type")))
    # Another test type is answered with null.
    for index in range(4):
        answer = answer_of("path%d" % index)
        if answer and answer["answer_response"] is not None:
            fail("the answer %s" % answer)


def questions():
    answers = PEER + "/answers"
    none = choice("none", None, "None")
    sender = choice("sender", SENDER, "remote tone")
    # Not subscribed: the choice without a resource.
    ask({"question_id": "single1", "test_type": "single_choice", "answer_uri": answers, "question": "Which sender?",
         "answers": [sender, none], "metadata": {"receiver": {"id": RECEIVER}}})
    # Only receivers whose device has an IS-05 control.
    ask({"question_id": "multi1", "test_type": "multi_choice", "answer_uri": answers, "question": "Which receivers?",
         "answers": [choice("b", RECEIVER_B, "B"), choice("r", RECEIVER, "R"), choice("s", SLOW, "SLOW")]})
    # An action naming the Query API: connect.
    ask({"question_id": "connect", "test_type": "action", "answer_uri": answers,
         "question": "Connect using the Query API at %s/x-nmos/query/v1.3/ please" % PEER,
         "metadata": {"sender": {"id": SENDER}, "receiver": {"id": RECEIVER}}})
    # Subscribed now: the sender's choice.
    ask({"question_id": "single2", "test_type": "single_choice", "answer_uri": answers, "question": "Which sender?",
         "answers": [none, sender], "metadata": {"receiver": {"id": RECEIVER}}})
    # A receiver id with a query string in it names no receiver the Query API
    # lists, not the receiver before its "?".
    ask({"question_id": "single3", "test_type": "single_choice", "answer_uri": answers, "question": "Which sender?",
         "answers": [none, sender], "metadata": {"receiver": {"id": RECEIVER + "?x=1"}}})
    ask({"question_id": "disconnect", "test_type": "action", "answer_uri": answers, "question": "Disconnect",
         "metadata": {"receiver": {"id": RECEIVER}}})
    ask({"question_id": "empty", "test_type": "single_choice", "answer_uri": answers, "answers": []})
    # A wrongly typed member drops the question; the next is answered.
    ask({"question_id": 7, "test_type": "single_choice", "answer_uri": answers})
    ask({"question_id": "nouri", "test_type": "action", "metadata": {"sender": {"id": SENDER}}})

    expected = {"single1": "none", "multi1": ["r", "s"], "connect": None, "single2": "sender", "single3": "none",
                "disconnect": None, "empty": None}
    for qid, want in expected.items():
        answer = answer_of(qid)
        if answer and answer["answer_response"] != want:
            fail("question %s answered %r, not %r" % (qid, answer["answer_response"], want))
    patches = patches_of(RECEIVER)
    if len(patches) != 2:
        fail("device A got %d PATCHes of its receiver: %s" % (len(patches), patches))
        return
    connect, disconnect = patches[0]["body"], patches[1]["body"]
    for entry in patches:
        if entry["verdict"] != "ok":
            fail("PATCH body %s does not pass the receiver stage schema: %s" % (entry["body"], entry["verdict"]))
    sdp = request(PEER + "/x-nmos/connection/v1.1/single/senders/%s/transportfile" % SENDER)[2]
    if connect != {"sender_id": SENDER, "master_enable": True, "activation": {"mode": "activate_immediate"},
                   "transport_file": {"data": sdp, "type": "application/sdp"}}:
        fail("the connect PATCH %s" % json.dumps(connect))
    if disconnect != {"sender_id": None, "master_enable": False, "activation": {"mode": "activate_immediate"}}:
        fail("the disconnect PATCH %s" % json.dumps(disconnect))


def full_queue():
    """A PATCH the remote device holds keeps the worker busy: 64 questions, or 4 MiB of them, wait;
    the next gets 503."""
    answers = PEER + "/answers"
    ask({"question_id": "hold", "test_type": "action", "answer_uri": answers,
         "metadata": {"sender": {"id": SENDER}, "receiver": {"id": SLOW}}})
    wait_for("the held PATCH", lambda log: True if patches_of(SLOW) else None)
    # Four questions of a megabyte wait; a fifth is more than may wait in all.
    big = {"test_type": "other", "answer_uri": answers, "padding": "x" * 1040000}
    for i in range(5):
        ask(dict(big, question_id="big%d" % i), 202 if i < 4 else 503)
    for i in range(4, 64):
        ask({"question_id": "queued%d" % i, "test_type": "other", "answer_uri": answers})
    got, headers, text = request(FACADE + "/x-nmos/testquestion", "POST", {"question_id": "over"})
    if got != 503 or headers.get("Access-Control-Allow-Origin") != "*":
        fail("the 65th waiting question answered %d %s" % (got, text))
    request(PEER + "/release")
    answer_of("queued63")


def amwa_questions():
    answers = PEER + "/answers"
    start = len(peer_log())
    ask({"question_id": "browse", "test_type": "action", "answer_uri": answers,
         "question": "Use the NCuT to browse the Senders and Receivers on the discovered Registry."})
    answer_of("browse")
    reads = [e["path"].split("?")[0] for e in peer_log()[start:] if e["method"] == "GET"]
    for collection in ("senders", "receivers", "devices"):
        if "/x-nmos/query/v1.3/%s/" % collection not in reads and "/x-nmos/query/v1.3/" + collection not in reads:
            fail("the browse did not read the Query API's %s: %s" % (collection, reads))
    # Senders on the Query API, across its pages; one listed that is not.
    ask({"question_id": "senders", "test_type": "multi_choice", "answer_uri": answers,
         "question": "Select the Senders that are available.",
         "answers": [choice("s1", SENDER, "S1"), choice("gone", GONE, "gone"), choice("s2", SENDER_2, "S2")]})
    # The receiver someone else just connected, with no receiver named.
    request(PEER + "/connect/%s/%s" % (RECEIVER_B, SENDER))
    ask({"question_id": "connected", "test_type": "single_choice", "answer_uri": answers,
         "question": "Use the NCuT to identify the receiver that has just been connected.",
         "answers": [choice("r", RECEIVER, "R"), choice("b", RECEIVER_B, "B"), choice("slow", SLOW, "SLOW")]})
    # The sender put offline.
    ask({"question_id": "offline", "test_type": "single_choice", "answer_uri": answers,
         "question": "Please refresh your NCuT and select the sender which has been put 'offline'.",
         "answers": [choice("s1", SENDER, "S1"), choice("gone", GONE, "gone"), choice("s2", SENDER_2, "S2")]})
    for qid, want in {"senders": ["s1", "s2"], "connected": "b", "offline": "gone"}.items():
        answer = answer_of(qid)
        if answer and answer["answer_response"] != want:
            fail("question %s answered %r, not %r" % (qid, answer["answer_response"], want))
    # While the Query API fails to list its senders, none of them has gone:
    # the plain answer, the choice of none.
    request(PEER + "/fail/senders")
    ask({"question_id": "unseen", "test_type": "single_choice", "answer_uri": answers,
         "question": "Please refresh your NCuT and select the sender which has been put 'offline'.",
         "answers": [choice("s1", SENDER, "S1"), choice("none", None, "None")]})
    answer = answer_of("unseen")
    if answer and answer["answer_response"] != "none":
        fail("while the senders could not be listed, %s was taken for the one gone" % answer["answer_response"])
    # Nor is a sender new when the listing comes back after a failed one.
    ask({"question_id": "online", "test_type": "action", "answer_uri": answers, "timeout": 2,
         "question": "The sender will come back online at a random moment."})
    time.sleep(0.3)
    request(PEER + "/recover/senders")
    answer_of("online")
    # Someone else connected R; the test asks to remove that connection, naming both.
    request(PEER + "/connect/%s/%s" % (RECEIVER, SENDER))
    before = len(patches_of(RECEIVER))
    ask({"question_id": "remove", "test_type": "action", "answer_uri": answers,
         "question": "Use the NCuT to remove the connection between sender S1 and receiver R.",
         "metadata": {"sender": {"id": SENDER}, "receiver": {"id": RECEIVER}}})
    answer_of("remove")
    removal = patches_of(RECEIVER)[before:]
    if [p["body"] for p in removal] != [{"sender_id": None, "master_enable": False,
                                         "activation": {"mode": "activate_immediate"}}]:
        fail("removing the connection sent %s" % removal)
    # A disconnection someone else makes: answered only once it shows, also
    # when the time the test gives is beyond any integer, and not on a read of
    # the receiver that the Query API failed.
    for qid, timeout, failed in (("watch", 30, False), ("watch-long", 1e300, False), ("watch-failed", 30, True)):
        request(PEER + "/connect/%s/%s" % (RECEIVER, SENDER))
        before = len(patches_of(RECEIVER))
        if failed:
            request(PEER + "/fail/receivers")
        ask({"question_id": qid, "test_type": "action", "answer_uri": answers, "timeout": timeout,
             "question": "The connection on the following receiver will be disconnected at a random moment.",
             "metadata": {"receiver": {"id": RECEIVER}}})
        time.sleep(1.5)
        if any(e["method"] == "POST" and isinstance(e["body"], dict) and e["body"].get("question_id") == qid
               for e in peer_log()):
            fail("the watch %s was answered before the disconnection" % qid)
        request(PEER + "/recover/receivers")
        disconnected = time.time()
        request(PEER + "/disconnect/%s" % RECEIVER)
        answer_of(qid)
        if time.time() - disconnected > 5:
            fail("the disconnection was seen only after %.1f s" % (time.time() - disconnected))
        if patches_of(RECEIVER)[before:]:
            fail("the controller itself disconnected the receiver it was to watch")


facade_table()
questions()
amwa_questions()
full_queue()
sys.exit(1 if failures else 0)
