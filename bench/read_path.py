#!/usr/bin/env python3
"""pymongo's side of bench/read_path.

  read_path.py [--empty]  every document of bench.read_path (or the empty
                        bench.read_path_empty) decoded into a dict (pymongo's C extension),
                        batch size 100 as the library's; prints
                        "pymongo DOCS THREAD_CPU_S USER_S SYS_S WALL_S" of the read alone
  read_path.py micro    the same 100 documents as `read_path micro` decoded in memory
                        (bson.decode_all), without the driver and the wire; prints the CPU
                        per document

The store: BENCH_ADDR (host:port, no authentication)."""
import os
import resource
import sys
import time

import bson
import pymongo
from bson.int64 import Int64


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def user_sys():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime, usage.ru_stime


def record(i):
    """The document of read_path.cpp's Record(i), field for field and kind for kind."""
    return {
        "_id": bson.ObjectId(),
        "userid": "%024x" % (i * 7919),
        "create_time": Int64(1739721600 + i * 37),
        "isnewestbid": int(i % 3 == 0),
        "hasphone": "1" if i % 2 else "0",
        "score": i * 0.25,
        "title": "Newest bids for the projects you follow in your region",
        "s_phone": "13800138000" if i % 2 else "",
        "tags": ["bid", "newest", i % 100],
        "source": {"channel": "wx", "template": 4},
    }


def micro():
    batch = b"".join(bson.BSON.encode(record(i)) for i in range(100))
    assert bson.has_c(), "pymongo without its C extension (python3-bson-ext)"
    rounds = 0
    cpu0 = cpu_seconds()
    while cpu_seconds() - cpu0 < 2.0:
        bson.decode_all(batch)
        rounds += 1
    per_doc = (cpu_seconds() - cpu0) / (rounds * 100) * 1e6
    print("pymongo-micro %.3f us per document (%d documents)" % (per_doc, rounds * 100))


def main():
    if sys.argv[1:] == ["micro"]:
        micro()
        return
    client = pymongo.MongoClient("mongodb://%s/" % os.environ["BENCH_ADDR"])
    coll = client["bench"]["read_path_empty" if sys.argv[1:] == ["--empty"] else "read_path"]
    client.admin.command("ping")
    docs = seen = 0
    (user0, sys0), thread0, wall0 = user_sys(), time.thread_time(), time.monotonic()
    for doc in coll.find(batch_size=100):
        docs += 1
        seen += len(doc)
    (user1, sys1), thread, wall = user_sys(), time.thread_time() - thread0, time.monotonic() - wall0
    print("pymongo %d %.6f %.4f %.4f %.3f" % (docs, thread, user1 - user0, sys1 - sys0, wall))
    print("read_path: pymongo: %d fields seen" % seen, file=sys.stderr)


if __name__ == "__main__":
    main()
