#!/usr/bin/env python3
"""Fills an initialised data folder's vuo.db up to 1,000,000 documents for the administration benchmark.

Usage: system_admin_fixture.py DATA_FOLDER [--pad BYTES]
600,000 finished and 50,000 queued jobs over two years, 200,000 notifications half read, 100,000 outbox
rows, 40,000 expired and 10,000 live api_tokens, 100,000 kv rows (half expired), 10 organizations and the
users to make up the million. --pad adds that many bytes to every job (the 1 GB variant uses --pad 900).
Only python3 and its sqlite3 module; the folder must have been made by `vuo --data DATA_FOLDER init`.
"""
import argparse
import datetime
import json
import os
import random
import sqlite3
import uuid

parser = argparse.ArgumentParser()
parser.add_argument("data")
parser.add_argument("--pad", type=int, default=0)
args = parser.parse_args()

rng = random.Random(42)
now = datetime.datetime.now(datetime.timezone.utc)
two_years = 2 * 365 * 86400


def at(seconds_ago):
    t = now - datetime.timedelta(seconds=seconds_ago)
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (t.microsecond // 1000)


db = sqlite3.connect(os.path.join(args.data, "vuo.db"))
db.execute("PRAGMA journal_mode = WAL")
db.execute("PRAGMA synchronous = OFF")
have = db.execute("select count(*) from docs").fetchone()[0]
orgs = ["bench-org-%d" % i for i in range(10)]
pad = "x" * args.pad


def rows():
    for i, org in enumerate(orgs):
        yield (org, "organizations", None, json.dumps({"name": "Bench %d" % i, "slug": "bench-%d" % i, "status": "active"}), at(two_years - i))
    statuses = ["succeeded"] * 8 + ["failed", "cancelled"]
    for i in range(600000):
        ago = rng.randrange(two_years)
        data = {"kind": "bench.work", "title": "Work", "status": statuses[i % 10], "progress": 1.0, "payload": {},
                "attempts": 1, "finished_at": at(max(ago - 60, 0))}
        if pad:
            data["pad"] = pad
        yield (str(uuid.UUID(int=rng.getrandbits(128))), "jobs", orgs[i % 10], json.dumps(data), at(ago))
    for i in range(50000):
        # Queued for later, so a server on the folder claims none of them while it is measured.
        data = {"kind": "bench.work", "title": "Work", "status": "queued", "progress": 0.0, "payload": {}, "attempts": 0,
                "run_after": "9999-12-31T23:59:59.999Z"}
        if pad:
            data["pad"] = pad
        yield (str(uuid.UUID(int=rng.getrandbits(128))), "jobs", orgs[i % 10], json.dumps(data), at(rng.randrange(two_years)))
    for i in range(200000):
        data = {"user": "bench-user", "title": "Something happened", "level": "info", "read": i % 2 == 0}
        yield (str(uuid.UUID(int=rng.getrandbits(128))), "notifications", orgs[i % 10], json.dumps(data), at(rng.randrange(two_years)))
    for i in range(100000):
        ago = rng.randrange(two_years)
        data = {"to": "someone@example.org", "subject": "Hello", "at": at(ago), "sent": True}
        yield (str(uuid.UUID(int=rng.getrandbits(128))), "outbox", orgs[i % 10], json.dumps(data), at(ago))
    for i in range(50000):
        expired = i < 40000
        expires = at(rng.randrange(1, two_years)) if expired else at(-rng.randrange(3600, 30 * 86400))
        data = {"name": "session", "kind": "session", "user": "bench-user", "token_hash": uuid.UUID(int=rng.getrandbits(128)).hex,
                "expires_at": expires}
        yield (str(uuid.UUID(int=rng.getrandbits(128))), "api_tokens", orgs[i % 10], json.dumps(data), at(rng.randrange(two_years)))
    users = 1000000 - have - 10 - 600000 - 50000 - 200000 - 100000 - 50000
    for i in range(max(users, 0)):
        data = {"email": "bench%d@example.org" % i, "name": "Bench %d" % i, "roles": ["viewer"], "status": "active"}
        yield (str(uuid.UUID(int=rng.getrandbits(128))), "users", orgs[i % 10], json.dumps(data), at(rng.randrange(two_years)))


db.executemany("insert into docs (id, kind, org, data, created_at, updated_at) values (?1, ?2, ?3, ?4, ?5, ?5)", rows())
epoch = int(now.timestamp())
db.executemany("insert or replace into kv (key, value, expires_at) values (?, ?, ?)",
               (("bench:%d" % i, "v", epoch - 1 - i if i % 2 == 0 else epoch + 86400 + i) for i in range(100000)))
db.commit()
db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
print("documents:", db.execute("select count(*) from docs").fetchone()[0], " kv:", db.execute("select count(*) from kv").fetchone()[0])
db.close()
