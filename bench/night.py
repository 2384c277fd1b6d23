#!/usr/bin/python3
"""A night of stats_job on the stores that scripts/stores runs: what a one-day run reads from
the main store when the users' bindings span years, and the push log read day by day
against the window with one cursor.

  bench/night.py users JOB_BEFORE JOB_AFTER OUT --users N [--rounds R]
      N users of application 2 (and a few of others) whose phones were bound over the six
      years up to the night (kinds of binding time as scripts/seed mixes them), the night's
      pushes (every user who bound that night, without a phone, and as many others), one
      statistics document. Both jobs run the one-day window, in turn and in both orders.
      Per run: wall time, client CPU (wait4), the users read and held for the application
      (the report), and, in one more run of each through a counting proxy in front of the
      main store, the bytes the main store sent. The statistics documents of every run must
      equal the first run's.

  bench/night.py by-day JOB OUT [--rounds R] [--empty-rounds E] [--from DATE --to DATE]
      The push log as scripts/seed left it, with an index on create_time: the job with one
      cursor over the window, and --parallel 1 and 2 (day by day), in turn, the order turning
      each round; then on empty collections. Client CPU per record less the least of the
      empty runs, and wall; medians beside the least.

Writes OUT (Markdown) and prints it; exits 1 when a run failed or two runs' statistics
documents differ.
"""

import argparse
import datetime
import json
import os
import random
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from bson import Int64, ObjectId
from pymongo import ASCENDING, MongoClient

NIGHT = datetime.date(2025, 3, 5)
DAY = 86400
STATS = "night_stats"


def utc8_midnight(day):
    return int(datetime.datetime(day.year, day.month, day.day, tzinfo=datetime.timezone.utc).timestamp()) - 8 * 3600


def clients():
    password = open(os.environ["TEST_PUSH_PASSWORD_FILE"]).read().rstrip("\n")
    push = MongoClient("mongodb://" + os.environ["TEST_PUSH_ADDR"], username=os.environ["TEST_PUSH_USER"],
                       password=password)
    main = MongoClient("mongodb://" + os.environ["TEST_MAIN_ADDR"])
    return push, main


def binding_time(rng, t):
    """One binding time of instant t in the kinds scripts/seed mixes."""
    k = rng.random()
    if k < 0.15:
        return Int64(t * 1000 + rng.randrange(1000))
    if k < 0.85:
        return Int64(t)
    if k < 0.95:
        return t
    if k < 0.98:
        return float(t) + 0.5
    return str(t)


def seed_night(n, seed=7):
    """Users bound over six years up to the night, the night's pushes, its document."""
    rng = random.Random(seed)
    push, main = clients()
    night_from = utc8_midnight(NIGHT)
    lo = utc8_midnight(NIGHT - datetime.timedelta(days=6 * 365))
    hi = night_from + DAY
    users, night_users = [], []
    for i in range(n):
        _id = ObjectId()
        u = {"_id": _id, "i_appid": 2 if rng.random() < 0.93 else 5, "s_name": f"user{i}"}
        if rng.random() < 0.55:
            u["s_phone"] = f"13{rng.randrange(10**9):09d}"
            t = rng.randrange(lo, hi)
            u["l_bindphonetime"] = binding_time(rng, t)
            if t >= night_from and u["i_appid"] == 2:
                night_users.append(str(_id))
        users.append(u)
    main.kelp.user.drop()
    for i in range(0, n, 5000):
        main.kelp.user.insert_many(users[i:i + 5000], ordered=False)
    pushes = [{"userid": uid, "create_time": night_from + rng.randrange(DAY), "isnewestbid": rng.randrange(2),
               "hasphone": 0} for uid in night_users]
    pushes += [{"userid": str(users[rng.randrange(n)]["_id"]), "create_time": night_from + rng.randrange(DAY),
                "isnewestbid": rng.randrange(2), "hasphone": rng.randrange(2)} for _ in range(len(night_users) + 1000)]
    push.push.subrecommend_log.drop()
    push.push.subrecommend_log.insert_many(pushes)
    reset_statistics([NIGHT.isoformat()])
    # What --seeded finds again.
    push.push.night_seed.drop()
    push.push.night_seed.insert_one({"users": n, "bound": len(night_users), "pushes": len(pushes)})
    return len(night_users), len(pushes)


def reset_statistics(days):
    push, _ = clients()
    push.push[STATS].drop()
    push.push[STATS].insert_many([{"ymd": d, "Ztn_Phone": 99, "Ztt_Phone": 99} for d in days])


def statistics_documents():
    push, _ = clients()
    return sorted((d["ymd"], d.get("Ztn_Phone"), d.get("Ztt_Phone")) for d in push.push[STATS].find())


class CountingProxy:
    """A loopback TCP proxy in front of a store that counts the bytes the store sends."""

    def __init__(self, target):
        host, port = target.rsplit(":", 1)
        self.target = (host, int(port))
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.addr = f"127.0.0.1:{self.listener.getsockname()[1]}"
        self.received = 0
        self.lock = threading.Lock()
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(self.target)
            threading.Thread(target=self.pump, args=(client, server, False), daemon=True).start()
            threading.Thread(target=self.pump, args=(server, client, True), daemon=True).start()

    def pump(self, src, dst, count):
        try:
            while True:
                data = src.recv(1 << 16)
                if not data:
                    break
                if count:
                    with self.lock:
                        self.received += len(data)
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.listener.close()


def run_job(job, args, work, env=None):
    report = os.path.join(work, "report.json")
    if os.path.exists(report):
        os.remove(report)
    start = time.monotonic()
    child = subprocess.Popen([job, *args, "--report", report], stdout=subprocess.DEVNULL,
                             stderr=open(os.path.join(work, "job.log"), "w"), env=env)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.monotonic() - start
    rep = json.load(open(report)) if os.path.exists(report) else {}
    passes = rep.get("passes", {})
    return dict(status=os.waitstatus_to_exitcode(status), wall=wall, user=usage.ru_utime, sys=usage.ru_stime,
                cpu=usage.ru_utime + usage.ru_stime, users_read=passes.get("users", {}).get("read"),
                in_store=passes.get("users", {}).get("in_store"), records=passes.get("push_log", {}).get("read"))


def machine():
    cpu = re.search(r"model name\s*:\s*(.*)", open("/proc/cpuinfo").read()).group(1)
    return f"{os.cpu_count()} CPUs, {cpu}"


def users_benchmark(a):
    if a.seeded:
        facts = clients()[0].push.night_seed.find_one({"users": a.users})
        if not facts:
            sys.exit(f"night.py: the stores hold no night of {a.users} users; seed them (without --seeded)")
        bound, pushes = facts["bound"], facts["pushes"]
    else:
        bound, pushes = seed_night(a.users)
    print(f"seeded {a.users} users ({bound} bound on {NIGHT} in application 2), {pushes} pushes", file=sys.stderr)
    window = ["--from", NIGHT.isoformat(), "--to", NIGHT.isoformat(), "--stats-collection", STATS]
    jobs = [("before", a.before), ("after", a.after)]
    runs = {name: [] for name, _ in jobs}
    documents = None
    same = True
    with tempfile.TemporaryDirectory() as work:
        run_job(a.after, window, work)  # warm-up
        for r in range(a.rounds):
            for name, job in (jobs if r % 2 == 0 else jobs[::-1]):
                reset_statistics([NIGHT.isoformat()])
                x = run_job(job, window, work)
                runs[name].append(x)
                docs = statistics_documents()
                documents = documents or docs
                same = same and docs == documents
                print(f"round {r + 1} {name}: {x['wall']:.2f} s wall, {x['cpu']:.2f} s CPU, {x['users_read']} users "
                      f"read, exit {x['status']}, {docs}", file=sys.stderr)
        received = {}
        for name, job in jobs:
            proxy = CountingProxy(os.environ["TEST_MAIN_ADDR"])
            env = dict(os.environ, MAIN_STORE_ADDR=proxy.addr)
            reset_statistics([NIGHT.isoformat()])
            x = run_job(job, window, work, env)
            same = same and x["status"] == 0 and statistics_documents() == documents
            received[name] = proxy.received
            proxy.close()
    ok = all(x["status"] == 0 for rs in runs.values() for x in rs)
    lines = [f"# A night of stats_job: {a.users} users bound over six years, {time.strftime('%Y-%m-%d %H:%M %Z')}", ""]
    p = lines.append
    p(f"Machine: {machine()}. Night {NIGHT}: {bound} users bound that night, {pushes} pushes. "
      f"{a.rounds} rounds, the order turning each round; medians (least in brackets).")
    p("")
    p("| job | users read | users of application 2 | wall s | client CPU s | bytes from the main store |")
    p("|---|---:|---:|---:|---:|---:|")
    for name, rs in runs.items():
        walls, cpus = [x["wall"] for x in rs], [x["cpu"] for x in rs]
        p(f"| {name} | {rs[0]['users_read']} | {rs[0]['in_store'] if rs[0]['in_store'] is not None else '—'} | "
          f"{statistics.median(walls):.2f} ({min(walls):.2f}) | {statistics.median(cpus):.2f} ({min(cpus):.2f}) | "
          f"{received[name]:,} |")
    p("")
    p(f"The statistics documents of every run equal: {same}. All runs exited 0: {ok}.")
    p("")
    p("Raw runs (wall s, client CPU s, exit): " + "; ".join(
        f"{name}: " + ", ".join(f"({x['wall']:.2f}, {x['cpu']:.2f}, {x['status']})" for x in rs)
        for name, rs in runs.items()))
    return lines, ok and same


def by_day_benchmark(a):
    push, _ = clients()
    push.push.subrecommend_log.create_index([("create_time", ASCENDING)])
    window = ["--from", a.first, "--to", a.last, "--stats-collection", STATS, "--allow-empty"]
    days = [(datetime.date.fromisoformat(a.first) + datetime.timedelta(days=i)).isoformat()
            for i in range((datetime.date.fromisoformat(a.last) - datetime.date.fromisoformat(a.first)).days + 1)]
    contenders = [("one cursor", []), ("--parallel 1", ["--parallel", "1"]), ("--parallel 2", ["--parallel", "2"])]
    runs = {name: [] for name, _ in contenders}
    empty = {name: [] for name, _ in contenders}
    documents, same = None, True
    with tempfile.TemporaryDirectory() as work:
        for _, args in contenders:  # warm-up
            run_job(a.job, window + args, work)
        for r in range(a.rounds):
            turn = r % len(contenders)
            for name, args in contenders[turn:] + contenders[:turn]:
                reset_statistics(days)
                x = run_job(a.job, window + args, work)
                runs[name].append(x)
                docs = statistics_documents()
                documents = documents or docs
                same = same and docs == documents
                print(f"round {r + 1} {name}: {x['wall']:.2f} s wall, {x['user']:.2f} s user, {x['records']} records, "
                      f"exit {x['status']}", file=sys.stderr)
        saved = list(push.push.subrecommend_log.find())
        push.push.subrecommend_log.delete_many({})
        for r in range(a.empty_rounds):
            for name, args in contenders:
                reset_statistics(days)
                empty[name].append(run_job(a.job, window + args, work))
        push.push.subrecommend_log.insert_many(saved)
    ok = all(x["status"] == 0 for rs in runs.values() for x in rs)
    records = runs["one cursor"][0]["records"]
    lines = [f"# stats_job's push-log read day by day against one cursor, {time.strftime('%Y-%m-%d %H:%M %Z')}", ""]
    p = lines.append
    p(f"Machine: {machine()}. Window {a.first} to {a.last}, {records} push records, an index on create_time "
      f"(which FerretDB does not use for ranges: every day's find scans the collection). {a.rounds} rounds, the "
      f"order turning each round; {a.empty_rounds} rounds on empty collections. CPU per record: user (and system) "
      f"CPU less the least of the empty runs, divided by the records.")
    p("")
    p("| contender | wall s, median (least) | user µs/record, median (least) | system µs/record, median (least) |")
    p("|---|---:|---:|---:|")
    for name, rs in runs.items():
        base_user = min(x["user"] for x in empty[name])
        base_sys = min(x["sys"] for x in empty[name])
        per = lambda v, base: (v - base) / records * 1e6
        walls = [x["wall"] for x in rs]
        users = [per(x["user"], base_user) for x in rs]
        syss = [per(x["sys"], base_sys) for x in rs]
        p(f"| {name} | {statistics.median(walls):.2f} ({min(walls):.2f}) | {statistics.median(users):.2f} "
          f"({min(users):.2f}) | {statistics.median(syss):.2f} ({min(syss):.2f}) |")
    p("")
    p(f"The statistics documents of every run equal: {same}. All runs exited 0: {ok}.")
    p("")
    p("Raw runs (wall s, user s, system s): " + "; ".join(
        f"{name}: " + ", ".join(f"({x['wall']:.2f}, {x['user']:.2f}, {x['sys']:.2f})" for x in rs)
        for name, rs in runs.items()))
    p("")
    p("Empty runs (wall s, user s, system s): " + "; ".join(
        f"{name}: " + ", ".join(f"({x['wall']:.2f}, {x['user']:.2f}, {x['sys']:.2f})" for x in rs)
        for name, rs in empty.items()))
    return lines, ok and same


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="mode", required=True)
    u = sub.add_parser("users")
    u.add_argument("before")
    u.add_argument("after")
    u.add_argument("out")
    u.add_argument("--users", type=int, required=True)
    u.add_argument("--rounds", type=int, default=3)
    u.add_argument("--seeded", action="store_true", help="the stores hold the data of an earlier run already")
    d = sub.add_parser("by-day")
    d.add_argument("job")
    d.add_argument("out")
    d.add_argument("--rounds", type=int, default=4)
    d.add_argument("--empty-rounds", type=int, default=2)
    d.add_argument("--from", dest="first", default="2025-02-17")
    d.add_argument("--to", dest="last", default="2025-04-03")
    a = parser.parse_args()
    lines, ok = users_benchmark(a) if a.mode == "users" else by_day_benchmark(a)
    text = "\n".join(lines) + "\n"
    with open(a.out, "w") as f:
        f.write(text)
    print(text)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
