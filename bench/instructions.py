#!/usr/bin/env python3
"""Instructions per record: the job against the bare read, counted by callgrind.

  instructions.py --out FILE --records N --users M --orders "time random"
                  --contender NAME=COMMAND... [--top K] [--note TEXT]...

Run by bench/instructions inside scripts/stores, with the stores' settings in the
environment. The first contender is the bare read (bench/limit); every other one is a
build of the job. For each order the stores are seeded (scripts/seed), then every
contender runs once under `valgrind --tool=callgrind` (every thread counted) and once
without it (user CPU and wall time, wait4), on three states of the data:

  full   the push log and the users as seeded
  push   the users cut down to one user with a phone and a binding time in the window
         (every run then reads a user who makes the job's evidence, so that no state
         asks the store for the counts a user read without one needs)
  empty  the push log emptied as well

Per record, each side less its own runs: the push log (push - empty) over the push
records delivered, the users (full - push) over the users delivered less the one kept.
The fixed cost is the empty run. SCRAM's key derivation is a cost per authenticated
connection, not per record: its instructions (`_mongoc_scram_step` inclusive) are left
out of every figure and shown apart, with the authentications (its calls / 3). Counts do
not move with the machine's load; the seconds beside them do.
"""

import argparse
import collections
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import time

from pymongo import MongoClient

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rounds import measure  # noqa: E402  (the same wall, user CPU and server CPU figures)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STATES = ("full", "push", "empty")
SCRAM = "_mongoc_scram_step"
# The default window's bounds (UTC+8), for the one user kept: a binding time in seconds
# within them.
WINDOW = (1739721600, 1743696000)


def parse():
    p = argparse.ArgumentParser()
    p.add_argument("--out", required=True)
    p.add_argument("--records", type=int, required=True)
    p.add_argument("--users", type=int, required=True)
    p.add_argument("--orders", default="time random")
    p.add_argument("--contender", action="append", default=[], metavar="NAME=COMMAND")
    p.add_argument("--top", type=int, default=15)
    p.add_argument("--note", action="append", default=[])
    p.add_argument("--reanalyse", metavar="WORK", help="the table again from a run's work directory")
    return p.parse_args()


def clients():
    def addr(name):
        host, _, port = os.environ[name].rpartition(":")
        return host, int(port)

    with open(os.environ["TEST_PUSH_PASSWORD_FILE"], encoding="utf-8") as f:
        password = f.read().rstrip("\n")
    host, port = addr("TEST_PUSH_ADDR")
    push = MongoClient(host=host, port=port, username=os.environ["TEST_PUSH_USER"], password=password,
                       authSource="admin", directConnection=True)
    host, port = addr("TEST_MAIN_ADDR")
    return push, MongoClient(host=host, port=port, directConnection=True)


def keep_one_user(main):
    """Leaves one user of the application with a phone and a binding time in the window."""
    users = main["kelp"]["user"]
    keep = users.find_one({"i_appid": 2, "_id": {"$type": "objectId"}, "s_phone": {"$type": "string", "$gt": ""},
                           "l_bindphonetime": {"$type": "int", "$gte": WINDOW[0], "$lt": WINDOW[1]}})
    if keep is None:
        keep = users.find_one({"i_appid": 2, "_id": {"$type": "objectId"}, "s_phone": {"$type": "string", "$gt": ""},
                               "l_bindphonetime": {"$type": "long", "$gte": WINDOW[0], "$lt": WINDOW[1]}})
    if keep is None:
        sys.exit("instructions: no user with a phone and a binding time in the window to keep")
    # Dropped and made again: FerretDB's SQLite back end refuses to delete many at once.
    main["kelp"].drop_collection("user")
    main["kelp"].create_collection("user")
    users.insert_one(keep)


def callgrind(argv, path, log_path):
    with open(log_path, "w") as err:
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={path}"] + list(argv),
                       stdout=subprocess.DEVNULL, stderr=err, check=False)


def profile(path):
    """The total, the self cost by function, and calls and inclusive cost of SCRAM's step."""
    total = 0
    self_cost = collections.Counter()
    names = {}
    scram_calls = 0
    scram_inclusive = 0
    fn = None
    pending_call = None  # the callee of the last cfn= line
    in_call = False
    with open(path, errors="replace") as f:
        for line in f:
            if line.startswith(("fn=", "cfn=")):
                key, _, rest = line.rstrip("\n").partition("=")
                m = re.match(r"\((\d+)\)(?: (.*))?$", rest)
                name = rest
                if m:
                    name = m.group(2) if m.group(2) is not None else names.get(m.group(1), rest)
                    if m.group(2) is not None:
                        names[m.group(1)] = m.group(2)
                if key == "fn":
                    fn = name
                else:
                    pending_call = name
                continue
            if line.startswith("calls="):
                in_call = True
                if pending_call == SCRAM:
                    scram_calls += int(line[6:].split()[0])
                continue
            if line[:1].isdigit() or line[:1] in "+-*":
                parts = line.split()
                if len(parts) < 2:
                    continue
                cost = int(parts[1])
                if in_call:
                    # The inclusive cost of a call; SCRAM's from every caller but itself.
                    if pending_call == SCRAM and fn != SCRAM:
                        scram_inclusive += cost
                    in_call = False
                else:
                    self_cost[fn] += cost
                continue
            if line.startswith("summary:"):
                total = int(line.split()[1])
    return dict(total=total or sum(self_cost.values()), self=self_cost, scram=scram_inclusive, scram_calls=scram_calls)


def delivered(contender, out_path, err_path):
    """Push records and users read, from the bare read's output or the job's log."""
    if contender == "bare":
        m = re.search(r"(\d+) push records, (\d+) users", open(out_path).read())
    else:
        m = re.search(r"summary: (\d+) push records read, \d+ users? with a phone of (\d+) users? read",
                      open(err_path, errors="replace").read())
    return (int(m.group(1)), int(m.group(2))) if m else None


def short(name):
    name = re.sub(r"\(.*", "", name or "?")
    return name[-90:]


def one_order(a, contenders, order, push, main, work, pids, lines):
    p = lines.append
    subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "seed"), "--records", str(a.records), "--users",
                    str(a.users), "--order", order], check=True, stdout=subprocess.DEVNULL)
    # One unmeasured pass: the store's caches as every measured run finds them.
    for argv in contenders.values():
        subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    grind = collections.defaultdict(dict)
    native = collections.defaultdict(dict)
    counts = collections.defaultdict(dict)
    for state in STATES:
        if state == "push":
            keep_one_user(main)
        elif state == "empty":
            push["push"].drop_collection("subrecommend_log")
            push["push"].create_collection("subrecommend_log")
        for name, argv in contenders.items():
            tag = f"{order}.{state}.{name}"
            path = os.path.join(work, f"callgrind.{tag}")
            callgrind(argv, path, os.path.join(work, f"{tag}.grind.err"))
            grind[name][state] = profile(path)
            out, err = os.path.join(work, f"{tag}.out"), os.path.join(work, f"{tag}.err")
            native[name][state] = measure(name, argv, pids, err, out)
            counts[name][state] = delivered(name, out, err)
            print(f"{order:6s} {state:5s} {name:12s} {grind[name][state]['total']:>15,} instructions, "
                  f"SCRAM {grind[name][state]['scram']:>13,} ({grind[name][state]['scram_calls']} steps), "
                  f"read {counts[name][state]}", flush=True)
            if state == "full" and name != "bare":
                with open(os.path.join(work, f"{order}.job.log"), "w") as f:
                    f.write(open(err, errors="replace").read())

    raw = dict(native={k: dict(v) for k, v in native.items()}, counts={k: dict(v) for k, v in counts.items()},
               grind={k: {s: os.path.join(work, f"callgrind.{order}.{s}.{k}") for s in STATES} for k in contenders})
    with open(os.path.join(work, f"{order}.json"), "w") as f:
        json.dump(raw, f)
    return table(a, contenders, order, grind, native, counts, lines)


def table(a, contenders, order, grind, native, counts, lines):
    p = lines.append
    bare_counts = counts["bare"]["full"]
    if bare_counts is None:
        sys.exit("instructions: the bare read failed")
    records, users = bare_counts[0], bare_counts[1] - 1
    for name in contenders:
        if counts[name]["full"] != bare_counts:
            sys.exit(f"instructions: {name} read {counts[name]['full']}, the bare read {bare_counts}")

    def own(name, state):
        g = grind[name][state]
        return g["total"] - g["scram"]

    figures = {}
    for name in contenders:
        figures[name] = dict(
            push=(own(name, "push") - own(name, "empty")) / max(1, records),
            users=(own(name, "full") - own(name, "push")) / max(1, users),
            fixed=own(name, "empty"),
            scram_full=grind[name]["full"]["scram"], scram_empty=grind[name]["empty"]["scram"],
            auth_full=grind[name]["full"]["scram_calls"] // 3, auth_empty=grind[name]["empty"]["scram_calls"] // 3)
    bare = figures["bare"]
    p(f"## {order} order: {records:,} push records, {users:,} users delivered")
    p("")
    p("Instructions (callgrind, every thread) with SCRAM's left out; per record, each side less its own runs.")
    p("")
    p("| contender | push log / record | ÷ bare | users / user | ÷ bare | fixed (empty run) | ÷ bare "
      "| SCRAM full / empty (authentications) |")
    p("|---|---:|---:|---:|---:|---:|---:|---|")
    for name, f in figures.items():
        p(f"| {name} | {f['push']:,.0f} | {f['push'] / bare['push']:.2f} | {f['users']:,.0f} | "
          f"{f['users'] / bare['users']:.2f} | {f['fixed'] / 1e6:,.1f}e6 | {f['fixed'] / bare['fixed']:.2f} | "
          f"{f['scram_full'] / 1e6:,.0f}e6 ({f['auth_full']}) / {f['scram_empty'] / 1e6:,.0f}e6 ({f['auth_empty']}) |")
    p("")
    p("Seconds beside them (one run each without callgrind; they move with the machine's load):")
    p("")
    p("| contender | user CPU full / push / empty s | wall full / push / empty s |")
    p("|---|---|---|")
    for name in contenders:
        n = native[name]
        cpu = " / ".join(f"{n[s]['user']:.2f}" for s in STATES)
        wall = " / ".join(f"{n[s]['wall']:.2f}" for s in STATES)
        p(f"| {name} | {cpu} | {wall} |")
    p("")
    for name in contenders:
        full, empty = grind[name]["full"], grind[name]["empty"]
        per = records + users
        p(f"Top functions of `{name}` by self cost, full run less empty run, per record read "
          f"(push records and users, {per:,}):")
        p("")
        p("| function | instructions | per record |")
        p("|---|---:|---:|")
        diff = collections.Counter({k: full["self"][k] - empty["self"].get(k, 0) for k in full["self"]})
        for fn, n in diff.most_common(a.top):
            p(f"| `{short(fn)}` | {n / 1e6:,.1f}e6 | {n / per:,.0f} |")
        p("")
    return figures


def main():
    a = parse()
    contenders = {}
    for c in a.contender:
        name, _, command = c.partition("=")
        contenders[name] = shlex.split(command)
    if not a.reanalyse and next(iter(contenders), None) != "bare":
        sys.exit("instructions: the first contender is the bare read, named bare")
    if a.reanalyse:
        work = a.reanalyse
        for order in a.orders.split():
            raw = json.load(open(os.path.join(work, f"{order}.json")))
            grind = {k: {s: profile(path) for s, path in v.items()} for k, v in raw["grind"].items()}
            counts = {k: {s: tuple(c) if c else None for s, c in v.items()} for k, v in raw["counts"].items()}
            lines = []
            table(a, {k: None for k in raw["grind"]}, order, grind, raw["native"], counts, lines)
            print("\n".join(lines))
        return
    pids = [open(os.path.join(os.environ["STORES_DIR"], s, "pid")).read().strip() for s in ("push", "main")]
    push, main_client = clients()
    work = tempfile.mkdtemp(prefix="bench-instructions.")
    cpu = open("/proc/cpuinfo").read()
    model = re.search(r"model name\s*:\s*(.*)", cpu).group(1)
    lines = [f"# Instructions per record, {time.strftime('%Y-%m-%d %H:%M %Z')}", ""]
    lines += [f"- {n}" for n in a.note]
    lines += [f"- machine: {os.cpu_count()} CPUs, {model}; seeded {a.records:,} push records, {a.users:,} users",
              f"- contenders: " + "; ".join(f"{k}: `{' '.join(v)}`" for k, v in contenders.items()), ""]
    summary = []
    for order in a.orders.split():
        figures = one_order(a, contenders, order, push, main_client, work, pids, lines)
        for name, f in figures.items():
            if name != "bare":
                b = figures["bare"]
                summary.append(f"{order:6s} {name:12s} push {f['push']:7,.0f} / {b['push']:5,.0f} = "
                               f"{f['push'] / b['push']:.2f}   users {f['users']:7,.0f} / {b['users']:5,.0f} = "
                               f"{f['users'] / b['users']:.2f}   fixed {f['fixed'] / b['fixed']:.2f} "
                               f"({f['fixed'] / 1e6:.0f}e6 / {b['fixed'] / 1e6:.0f}e6)   SCRAM "
                               f"{f['auth_full']}/{f['auth_empty']} auth against {b['auth_full']}/{b['auth_empty']}")
    with open(a.out, "w") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(summary))
    print(f"table: {a.out}; profiles in {work}")


if __name__ == "__main__":
    main()
