"""The panel users and roles as the engine's store holds them in a data folder:
the snapshot "web_users.json" with the changes of its journal
"web_users.journal" put over it, in order. The engine folds the journal into the
snapshot a moment after a burst of changes and at a clean stop, so a test that
reads the store right after a change reads it here."""

import json
import os

JOURNAL_HEADER = b"orvex-journal 1\n"


def _read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def journal_records(data):
    """The journal's whole records, parsed, in the order they were appended."""
    if not data or not data.startswith(JOURNAL_HEADER):
        return []
    records = []
    at = len(JOURNAL_HEADER)
    while at < len(data):
        newline = data.find(b"\n", at)
        if newline < 0:
            break
        begin = newline + 1
        length = int(data[at:newline].split(b" ")[0])
        if begin + length + 1 > len(data):
            break
        records.append(json.loads(data[begin:begin + length]))
        at = begin + length + 1
    return records


def _put(document, record):
    users = {u["userId"]: u for u in document.get("users", [])}
    roles = {r["roleId"]: r for r in document.get("roles", [])}
    for user_id in record.get("removedUsers", []):
        users.pop(user_id, None)
    for role_id in record.get("removedRoles", []):
        roles.pop(role_id, None)
    for user in record.get("users", []):
        users[user["userId"]] = user
    for role in record.get("roles", []):
        roles[role["roleId"]] = role
    document["users"] = list(users.values())
    document["roles"] = list(roles.values())


def stored_users(folder):
    """The document the store holds now, in the form of "web_users.json"."""
    journal_path = os.path.join(folder, "web_users.journal")
    for _ in range(100):
        journal = _read(journal_path)
        snapshot = _read(os.path.join(folder, "web_users.json"))
        # A snapshot written between the two reads: read both again.
        if _read(journal_path) == journal:
            break
    document = json.loads(snapshot) if snapshot is not None else {"users": []}
    for record in journal_records(journal):
        _put(document, record)
    return document


def stored_text(folder):
    """The stored document as text, for a test that looks for what it holds or must not."""
    return json.dumps(stored_users(folder))
