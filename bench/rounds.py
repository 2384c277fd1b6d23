#!/usr/bin/python3
"""The measured part of bench/run, on stores that scripts/stores started and scripts/seed
filled (their variables in the environment).

  bench/rounds.py --out FILE --records N --users M --rounds R --order O --seed-log FILE
                  --contender NAME=COMMAND... [--empty-rounds E] [--callgrind] [--sampled]
                  [--note TEXT]...

Takes one unmeasured pass of the first contender, then R rounds in which every contender
runs once, the order turning by one each round. Each run: wall time, user and system CPU
(wait4) and peak RSS (GNU time) of the process, and the CPU both FerretDB servers spent meanwhile
(/proc/PID/stat). The contender named "peer" is given --check-log with the log of the job
run just before it (--check-store as well in the last round). Then the push log and the
users are emptied (the statistics documents stay) and every contender runs E more rounds:
what a run costs with nothing to read. A contender's figure per record is its least CPU
over the rounds less its least over the empty rounds, over the push records delivered;
beside it the median of the rounds, each less the same least over the empty rounds. Every
job is also divided by the contender "job", by least and by median.
With --sampled, each run goes under `perf record -e cpu-clock:u` at 10 kHz and its user CPU
is the count of samples: the kernel here splits a process's CPU into user and system by
sampling at its tick (250 Hz), so a run's wait4 user figure moves by 10-15 % from run to
run, where the bare read's sampled figure moved by 3 %. The wait4 figures and peak RSS then
include perf's own process.
With --callgrind, the limits and the jobs also run once under callgrind on both, for
instruction counts per record, and the job's own functions are listed.
Writes a Markdown report to FILE (with the notes under its first line, the job's last log
and the peer's last output beside it) and exits 1 when a run failed or the peer, if it ran, found
its counts differ from the job's.
"""

import argparse
import collections
import os
import re
import shlex
import statistics
import subprocess
import sys
import tempfile
import time

from pymongo import MongoClient

JOBS = ("job",)  # contenders whose names start with one of these are the job, old or new


def parse():
    p = argparse.ArgumentParser()
    p.add_argument("--out", required=True)
    p.add_argument("--records", type=int, required=True)
    p.add_argument("--users", type=int, required=True)
    p.add_argument("--rounds", type=int, required=True)
    p.add_argument("--empty-rounds", type=int, default=3)
    p.add_argument("--order", required=True)
    p.add_argument("--seed-log", required=True)
    p.add_argument("--contender", action="append", required=True, help="NAME=COMMAND")
    p.add_argument("--callgrind", action="store_true")
    p.add_argument("--sampled", action="store_true")
    p.add_argument("--note", action="append", default=[])
    return p.parse_args()


def is_job(name):
    return name.startswith(JOBS)


def server_ticks(pids):
    total = 0
    for store, pid in zip(("push", "main"), pids):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except FileNotFoundError:
            log = os.path.join(os.environ["STORES_DIR"], store, "log")
            tail = open(log, errors="replace").read()[-3000:] if os.path.exists(log) else "(no log)"
            sys.exit(f"rounds: the {store} store (pid {pid}) has ended; the end of its log:\n{tail}")
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total


SAMPLE_PERIOD_NS = 100_000  # --sampled: one sample per 100 µs of user CPU


def sampled_user(data_path):
    """Seconds of user CPU in a perf record of cpu-clock:u at a fixed period."""
    out = subprocess.run(["perf", "script", "-i", data_path, "-F", "ip"], capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"rounds: perf script could not read {data_path}: {out.stderr.strip()}")
    return sum(1 for line in out.stdout.splitlines() if line.strip()) * SAMPLE_PERIOD_NS / 1e9


def measure(name, argv, pids, err_path, out_path, sampled=False):
    tck = os.sysconf("SC_CLK_TCK")
    data_path = out_path + ".perf"
    if sampled:
        argv = ["perf", "record", "-q", "-e", "cpu-clock:u", "-c", str(SAMPLE_PERIOD_NS), "-o", data_path,
                "--"] + list(argv)
    before = server_ticks(pids)
    started = time.monotonic()
    with open(out_path, "w") as out, open(err_path, "w") as err:
        # Peak RSS from GNU time: a child forked from this process counts the pages it
        # shares with it until exec, which would add this script's own size to every run.
        with tempfile.NamedTemporaryFile("r") as rss_file:
            proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss_file.name] + list(argv),
                                    stdout=out, stderr=err)
            _, status, ru = os.wait4(proc.pid, 0)
            peak_kib = int(rss_file.read().strip().splitlines()[-1])
    wall = time.monotonic() - started
    server = (server_ticks(pids) - before) / tck
    code = os.waitstatus_to_exitcode(status)
    run = dict(wall=wall, user=ru.ru_utime, sys=ru.ru_stime, rss=peak_kib, server=server, status=code)
    if sampled:
        run["sampled"] = sampled_user(data_path)
        os.unlink(data_path)
    print(f"{name:10s} wall {wall:7.2f}  user {ru.ru_utime:7.3f}  sys {ru.ru_stime:6.3f}  "
          + (f"sampled user {run['sampled']:7.3f}  " if sampled else "") +
          f"rss {peak_kib / 1024:6.1f} MiB  server {server:7.2f}  exit {code}", flush=True)
    return run


def rounds(contenders, count, pids, work, tag, check, sampled):
    runs = collections.defaultdict(list)
    last_job_log = None
    names = list(contenders)
    for r in range(count):
        order = names[r % len(names):] + names[:r % len(names)]
        # The peer checks the job that ran last before it; in this round's order the job
        # may come after it, so the peer goes last whenever it has a job to check.
        if check and "peer" in order:
            order.remove("peer")
            order.append("peer")
        for name in order:
            argv = list(contenders[name])
            err = os.path.join(work, f"{tag}.{name}.{r}.err")
            out = os.path.join(work, f"{tag}.{name}.{r}.out")
            if name == "peer" and check and last_job_log:
                argv += ["--check-log", last_job_log] + (["--check-store"] if r == count - 1 else [])
            runs[name].append(measure(name, argv, pids, err, out, sampled))
            if name == "job":
                last_job_log = err
    return runs


def empty_collections():
    def addr(name):
        host, _, port = os.environ[name].rpartition(":")
        return host, int(port)

    with open(os.environ["TEST_PUSH_PASSWORD_FILE"], encoding="utf-8") as f:
        password = f.read().rstrip("\n")
    host, port = addr("TEST_PUSH_ADDR")
    push = MongoClient(host=host, port=port, username=os.environ["TEST_PUSH_USER"], password=password,
                       authSource="admin", directConnection=True)
    host, port = addr("TEST_MAIN_ADDR")
    main = MongoClient(host=host, port=port, directConnection=True)
    for client, db, coll in ((push, "push", "subrecommend_log"), (main, "kelp", "user")):
        client[db].drop_collection(coll)
        client[db].create_collection(coll)


def callgrind(name, argv, work, tag):
    out = os.path.join(work, f"callgrind.{tag}.{name}")
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"] + list(argv),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return out


def callgrind_functions(path):
    """Inclusive-free (self) instruction counts by function and the total."""
    text = subprocess.run(["callgrind_annotate", "--threshold=100", path], capture_output=True,
                          text=True).stdout
    counts = collections.Counter()
    total = 0
    for line in text.splitlines():
        m = re.match(r"\s*([\d,]+) \([^)]*\)\s+(.*)$", line)
        if not m:
            continue
        n = int(m.group(1).replace(",", ""))
        if "PROGRAM TOTALS" in m.group(2):
            total = n
            continue
        counts[re.sub(r"\s*\[.*\]$", "", m.group(2))] += n
    return total, counts


def least(runs, key):
    return min(r[key] for r in runs)


def main():
    a = parse()
    contenders = {}
    for c in a.contender:
        name, _, command = c.partition("=")
        contenders[name] = shlex.split(command)
    pids = [open(os.path.join(os.environ["STORES_DIR"], s, "pid")).read().strip() for s in ("push", "main")]
    work = tempfile.mkdtemp(prefix="bench-rounds.")

    first = next(iter(contenders))
    subprocess.run(contenders[first], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    full = rounds(contenders, a.rounds, pids, work, "full", check=True, sampled=a.sampled)
    job_log = os.path.join(work, f"full.job.{a.rounds - 1}.err")
    peer_out = os.path.join(work, f"full.peer.{a.rounds - 1}.out")
    peer_err = os.path.join(work, f"full.peer.{a.rounds - 1}.err")
    log = open(job_log, encoding="utf-8", errors="replace").read() if os.path.exists(job_log) else ""

    grind = {}
    if a.callgrind:
        for name in contenders:
            if name != "peer":
                grind[name] = [callgrind(name, contenders[name], work, "full")]

    empty_collections()
    empty = rounds(contenders, a.empty_rounds, pids, work, "empty", check=False, sampled=a.sampled)
    if a.callgrind:
        for name in grind:
            grind[name].append(callgrind(name, contenders[name], work, "empty"))

    # What the job delivered and kept, from its summary.
    m = re.search(r"summary: (\d+) push records read, (\d+) users with a phone of (\d+) users read", log)
    pushread, phones, usersread = map(int, m.groups()) if m else (0, 0, 0)
    nophone = sum(int(x.group(1)) + int(x.group(2)) for x in re.finditer(
        r"summary: \d{4}-\d\d-\d\d\s+\d+\s+(\d+)\s+\d+\s+\d+\s+(\d+)\s+\d+", log))
    records = max(1, pushread)

    cpu = open("/proc/cpuinfo").read()
    model = re.search(r"model name\s*:\s*(.*)", cpu).group(1)
    mem = int(re.search(r"MemTotal:\s*(\d+)", open("/proc/meminfo").read()).group(1)) // 1024
    load = open("/proc/loadavg").read().split()[:3]
    lines = []
    p = lines.append
    p(f"# stats_job benchmark, {time.strftime('%Y-%m-%d %H:%M %Z')}")
    p("")
    p(f"Machine: {os.cpu_count()} CPUs, {model}, {mem} MiB; load average at the end {' '.join(load)}. "
      f"Data: {a.records} push records, {a.users} users (scripts/seed, push log in {a.order} order); "
      f"{pushread} push records and {usersread} users of app 2 delivered, {phones} with a phone. "
      f"Least of {a.rounds} rounds, and of {a.empty_rounds} rounds on empty collections.")
    p("")
    for note in a.note:
        p(f"- {note}")
    if a.note:
        p("")
    p("Per push record delivered: (least CPU of the runs) − (least CPU on empty collections), "
      "over the records.")
    p("")
    def net(name, key):
        """A contender's least over the full runs less its least over the empty ones."""
        return least(full[name], key) - least(empty[name], key)

    def net_median(name, key):
        """The median of a contender's full runs, each less its least over the empty ones."""
        return statistics.median(r[key] for r in full[name]) - least(empty[name], key)

    def versus_job(label, key):
        """Every job against the contender "job", by least and by median."""
        if "job" not in full or sum(1 for n in contenders if is_job(n)) < 2:
            return
        p(f"{label} of each job ÷ the contender job's:")
        p("")
        p("| job | ÷ job, least | ÷ job, median |")
        p("|---|---:|---:|")
        for name in contenders:
            if is_job(name):
                p(f"| {name} | {net(name, key) / net('job', key):.3f} | "
                  f"{net_median(name, key) / net_median('job', key):.3f} |")
        p("")

    if a.sampled:
        p("User CPU from 10 kHz samples (`perf record -e cpu-clock:u`), the same rule: least of the "
          "runs less least on empty collections. The wait4 columns and peak RSS include perf's process.")
        p("")
        p("| contender | sampled user µs/record | ÷ bare read | median µs/record | ÷ bare read | "
          "sampled user s | sampled user s, empty | sampled user s per run |")
        p("|---|---:|---:|---:|---:|---:|---:|---|")
        bare_sampled, bare_median = net(first, "sampled"), net_median(first, "sampled")
        for name in contenders:
            f, e = full[name], empty[name]
            user, mid = net(name, "sampled"), net_median(name, "sampled")
            each = " ".join(f"{r['sampled']:.3f}" for r in f)
            p(f"| {name} | {user / records * 1e6:.3f} | {user / bare_sampled:.2f} | {mid / records * 1e6:.3f} | "
              f"{mid / bare_median:.2f} | {least(f, 'sampled'):.3f} | {least(e, 'sampled'):.3f} | {each} |")
        p("")
        versus_job("Sampled user CPU", "sampled")
    p("| contender | user µs/record | sys µs/record | user / bare read | median user µs/record | "
      "user / bare read | user s | sys s | user s, empty | sys s, empty | wall s | peak RSS MiB | server CPU s |")
    p("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    bare, bare_median = net(first, "user"), net_median(first, "user")
    for name in contenders:
        f, e = full[name], empty[name]
        user, sys_, mid = net(name, "user"), net(name, "sys"), net_median(name, "user")
        p(f"| {name} | {user / records * 1e6:.3f} | {sys_ / records * 1e6:.3f} | {user / bare:.2f} | "
          f"{mid / records * 1e6:.3f} | {mid / bare_median:.2f} | "
          f"{least(f, 'user'):.3f} | {least(f, 'sys'):.3f} | {least(e, 'user'):.3f} | {least(e, 'sys'):.3f} | "
          f"{least(f, 'wall'):.2f} | {max(r['rss'] for r in f) / 1024:.1f} | {least(f, 'server'):.2f} |")
    p("")
    versus_job("wait4 user CPU", "user")
    if "job" in full:
        extra = (max(r["rss"] for r in full["job"]) - max(r["rss"] for r in full[first])) * 1024
        p(f"Job memory beyond the bare read's (peak RSS): {extra / 2**20:.1f} MiB for {nophone} no-phone "
          f"(day, kind, user) entries and {phones} phone bindings: {extra / max(1, nophone + phones):.1f} bytes "
          f"per entry (the pushed users with a phone the job also keeps are not in that count; micro "
          f"BM_MemoryPerEntry has the tables' bytes per entry of every kind).")
        p("")
    if grind:
        p("Instructions per push record (callgrind, the run less the run on empty collections):")
        p("")
        p("| contender | instructions per record |")
        p("|---|---:|")
        own = {}
        for name, (full_path, empty_path) in grind.items():
            ft, fc = callgrind_functions(full_path)
            et, ec = callgrind_functions(empty_path)
            p(f"| {name} | {(ft - et) / records:.0f} |")
            if is_job(name):
                own[name] = collections.Counter({k: fc[k] - ec[k] for k in fc if "stats::" in k})
        p("")
        for name, counts in own.items():
            p(f"The job's own functions in `{name}` (stats::, instructions per record):")
            p("")
            for k, n in counts.most_common(15):
                p(f"- {n / records:.0f} `{re.sub(r'^.*?:(?=stats::)', '', k)[:100]}`")
            p("")
    checks = []
    if os.path.exists(peer_err):
        checks = [c.strip() for c in open(peer_err) if c.startswith("peer:")]
    peer = "peer" in contenders
    p("Peer check: " + ("; ".join(checks) if checks else "no output" if peer else "not run"))
    ok = all(r["status"] == 0 for rs in list(full.values()) + list(empty.values()) for r in rs)
    p(f"All runs exited 0: {ok}")
    p("")
    p("Raw runs (wall s, user s, sys s, peak RSS KiB, server CPU s, exit):")
    p("")
    for tag, runs in (("full", full), ("empty", empty)):
        for name, rs in runs.items():
            p(f"- {name}, {tag}: " + ", ".join(
                f"({r['wall']:.2f}, {r['user']:.3f}, {r['sys']:.3f}, {r['rss']}, {r['server']:.2f}, {r['status']})"
                for r in rs))
    p("")
    p("Seed: " + open(a.seed_log).read().strip().splitlines()[-1])
    text = "\n".join(lines) + "\n"
    with open(a.out, "w") as f:
        f.write(text)
    if log:
        with open(a.out + ".job.log", "w") as f:
            f.write(log)
    if os.path.exists(peer_out):
        with open(a.out + ".peer.out", "w") as f:
            f.write(open(peer_out).read())
    print(text)
    bad = not ok or (peer and (not checks or any(" 0 differences" not in c for c in checks)))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
