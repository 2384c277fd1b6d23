#!/usr/bin/python3
"""The push-log read both ways, side by side: stats_job record by record against stats_job
--group-on-store (one day at a time, and several at once), on the stores that
scripts/stores runs and scripts/seed filled.

  bench/grouped.py JOB OUT --from DATE --to DATE --rounds R --parallel N [--parallel M ...]
                   --seed-log FILE

Each run of the job is one child process. Per run: wall time; client CPU (user + system)
from wait4 and peak RSS from GNU time; the bytes the job received and sent over the wire, from the
driver's own counters (libmongoc keeps them in /dev/shm/mongoc-<pid>, opened here while the
job runs since the driver removes the file at exit; /proc/PID/io does not count socket
receives); the CPU both FerretDB servers spent during the run (/proc/PID/stat); the records
and groups the report names. Writes the medians, the ratios and every round to OUT (Markdown), and exits 1
when a run failed or the two paths' summaries differ.
"""

import argparse
import json
import os
import re
import statistics
import struct
import subprocess
import sys
import tempfile
import time

TICKS = os.sysconf("SC_CLK_TCK")


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("job")
    p.add_argument("out")
    p.add_argument("--from", dest="first", required=True)
    p.add_argument("--to", dest="last", required=True)
    p.add_argument("--rounds", type=int, default=2)
    p.add_argument("--parallel", type=int, action="append", default=[])
    p.add_argument("--seed-log", default="")
    return p.parse_args()


def open_counters(wrapper):
    """The driver's counters of the running job (the child of `wrapper`, GNU time), opened
    as soon as it has made them: the driver removes their file when the process ends, but
    what is open stays readable, with the final values."""
    children = f"/proc/{wrapper.pid}/task/{wrapper.pid}/children"
    path = None
    while wrapper.poll() is None:
        try:
            if path is None:
                with open(children) as f:
                    pids = f.read().split()
                if pids:
                    path = f"/dev/shm/mongoc-{pids[0]}"
            if path is not None:
                return os.open(path, os.O_RDONLY)
        except FileNotFoundError:
            pass
        time.sleep(0.001)
    sys.exit(f"grouped.py: the job ended before its driver counters could be opened ({path})")


def read_counters(fd):
    """The counters by name. Layout: a header (size, CPUs, counters, offset of the
    descriptions, offset of the values), one description per counter (offset and slot of
    its value, category, name, text), and the values as one 64-bit slot per CPU in cache
    lines of 8 counters."""
    size = os.fstat(fd).st_size
    data = os.pread(fd, size, 0)
    os.close(fd)
    _, cpus, count, infos, _ = struct.unpack_from("<5I", data, 0)
    counters = {}
    for i in range(count):
        at = infos + i * (8 + 24 + 32 + 64)
        offset, slot = struct.unpack_from("<2I", data, at)
        category = data[at + 8:at + 32].split(b"\0")[0].decode()
        name = data[at + 32:at + 64].split(b"\0")[0].decode()
        counters[f"{category} {name}"] = sum(
            struct.unpack_from("<q", data, offset + cpu * 64 + slot * 8)[0] for cpu in range(cpus))
    return counters


def server_ticks():
    total = 0
    for which in ("push", "main"):
        with open(os.path.join(os.environ["STORES_DIR"], which, "pid")) as f:
            pid = f.read().strip()
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total


def run_job(job, args, work):
    report = os.path.join(work, "report.json")
    log = os.path.join(work, "job.log")
    rss_path = os.path.join(work, "rss")
    before = server_ticks()
    start = time.monotonic()
    with open(log, "w") as err:
        # Peak RSS from GNU time: a child forked from this process would count the pages it
        # shared with it until exec.
        child = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss_path, job, *args, "--report", report],
                                 stdout=subprocess.DEVNULL, stderr=err)
        fd = open_counters(child)
        _, status, usage = os.wait4(child.pid, 0)
    with open(rss_path) as f:
        peak_kib = int(f.read().split()[-1])
    wall = time.monotonic() - start
    server = (server_ticks() - before) / TICKS
    counters = read_counters(fd)
    with open(report) as f:
        rep = json.load(f)
    with open(log) as f:
        text = f.read()
    push = rep["passes"]["push_log"]
    return dict(status=os.waitstatus_to_exitcode(status), wall=wall, cpu=usage.ru_utime + usage.ru_stime,
                rss=peak_kib / 1024, received=counters["Streams Ingress Bytes"],
                sent=counters["Streams Egress Bytes"], server=server, read=push["read"], groups=push["groups"],
                summary=[line[20:] for line in text.splitlines() if " summary: " in line])


def main():
    a = parse_args()
    window = ["--from", a.first, "--to", a.last]
    contenders = [("records", window)]
    for n in a.parallel or [1]:
        contenders.append((f"grouped, --parallel {n}", window + ["--group-on-store", "--parallel", str(n)]))
    runs = {name: [] for name, _ in contenders}
    with tempfile.TemporaryDirectory() as work:
        # One unmeasured run each way, so that both meet the same warm server.
        for _, args in contenders[:2]:
            run_job(a.job, args, work)
        for r in range(a.rounds):
            for name, args in contenders:
                runs[name].append(run_job(a.job, args, work))
                x = runs[name][-1]
                print(f"round {r + 1} {name}: {x['wall']:.1f} s wall, {x['cpu']:.2f} s CPU, "
                      f"{x['received'] / 2**20:.2f} MiB received, exit {x['status']}", file=sys.stderr)

    keys = ("wall", "cpu", "rss", "received", "sent", "server")
    med = {n: {k: statistics.median(x[k] for x in rs) for k in keys} for n, rs in runs.items()}
    ok = all(x["status"] == 0 for rs in runs.values() for x in rs)
    summaries = {tuple(x["summary"]) for rs in runs.values() for x in rs}
    same = len(summaries) == 1 and summaries != {()}
    first = runs["records"][0]
    cpu = re.search(r"model name\s*:\s*(.*)", open("/proc/cpuinfo").read()).group(1)
    lines = [f"# stats_job push-log read, record by record and grouped by the store, "
             f"{time.strftime('%Y-%m-%d %H:%M %Z')}", ""]
    p = lines.append
    p(f"Machine: {os.cpu_count()} CPUs, {cpu}. Window {a.first} to {a.last}; {first['read']} push records of "
      f"the window read. Medians of {a.rounds} rounds. {open(a.seed_log).read().strip().splitlines()[-1] if a.seed_log else ''}")
    p("")
    p("| contender | wall s | client CPU s | peak RSS MiB | received MiB | sent MiB | server CPU s | groups |")
    p("|---|---:|---:|---:|---:|---:|---:|---:|")
    for name, rs in runs.items():
        x = med[name]
        p(f"| {name} | {x['wall']:.2f} | {x['cpu']:.2f} | {x['rss']:.1f} | {x['received'] / 2**20:.2f} | "
          f"{x['sent'] / 2**20:.2f} | {x['server']:.2f} | {rs[0]['groups'] if rs[0]['groups'] is not None else '—'} |")
    p("")
    r = med["records"]
    p("| grouped / records | wall | client CPU | received |")
    p("|---|---:|---:|---:|")
    for name in list(runs)[1:]:
        x = med[name]
        p(f"| {name} | {x['wall'] / r['wall']:.2f} | {x['cpu'] / r['cpu']:.2f} | {x['received'] / r['received']:.3f} |")
    p("")
    p(f"Summaries (every day's counts) equal on both paths in every run: {same}. All runs exited 0: {ok}.")
    p("")
    p("Raw runs (wall s, client CPU s, peak RSS MiB, received bytes, server CPU s, exit):")
    p("")
    for name, rs in runs.items():
        p(f"- {name}: " + ", ".join(f"({x['wall']:.2f}, {x['cpu']:.2f}, {x['rss']:.1f}, {x['received']}, "
                                    f"{x['server']:.2f}, {x['status']})" for x in rs))
    text = "\n".join(lines) + "\n"
    with open(a.out, "w") as f:
        f.write(text)
    print(text)
    sys.exit(0 if ok and same else 1)


if __name__ == "__main__":
    main()
