#!/usr/bin/python3
"""An independent reader of a fake-IP lease cache database.

Lists the tables, checks the owner record's "lease_count" against the rows and recomputes the
digest of every stored envelope over its payload's bytes as they stand. Prints "tables ...",
"lease_count N" and one "lease KEY" line per row; exits 1 with a reason on any inconsistency.
"""
import hashlib
import json
import sqlite3
import sys


def payload(value):
    text = value.decode("utf-8") if isinstance(value, bytes) else value
    prefix = '{"payload":'
    if not text.startswith(prefix):
        raise ValueError("not an envelope")
    record, end = json.JSONDecoder().raw_decode(text, len(prefix))
    envelope = json.loads(text)
    digest = hashlib.sha256(text[len(prefix):end].encode("utf-8")).hexdigest()
    if envelope["sha256"] != digest or envelope["payload"] != record:
        raise ValueError("digest mismatch")
    return record


def main(path):
    db = sqlite3.connect(path)
    tables = sorted(r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type='table'"))
    print("tables " + " ".join(tables))
    rows = db.execute("SELECT value FROM metadata WHERE key='owner-v1'").fetchall()
    if len(rows) != 1:
        sys.exit("no owner record")
    owner = payload(rows[0][0])
    leases = db.execute("SELECT key, value FROM leases ORDER BY key").fetchall()
    for key, value in leases:
        if payload(value)["fake"] != key:
            sys.exit("lease %s names another address" % key)
        print("lease " + key)
    if owner["lease_count"] != len(leases):
        sys.exit("lease_count %d, %d rows" % (owner["lease_count"], len(leases)))
    print("lease_count %d" % owner["lease_count"])
    print("scope %d" % owner["scope"])


if __name__ == "__main__":
    main(sys.argv[1])
