#!/usr/bin/python3
"""The statistics run as a short pymongo script: the same reads and the same rules as
stats_job, for comparison in the benchmark and as an independent check of its counts.

  TZ=Asia/Shanghai bench/peer.py [--check-log FILE] [--check-store]

Settings as stats_job's: PUSH_STORE_ADDR, PUSH_STORE_USER, PUSH_STORE_PASSWORD or
PUSH_STORE_PASSWORD_FILE, MAIN_STORE_ADDR. Prints the per-day counts; writes nothing.
  --check-log FILE  compare with the "summary:" lines of a stats_job log (stderr)
  --check-store     compare Ztn_Phone/Ztt_Phone with the statistics documents
Exit 0 when the counts agree (or nothing was checked), 1 when they differ, 2 on settings.
"""

import datetime
import math
import os
import re
import sys
import time

from bson.objectid import ObjectId
from pymongo import MongoClient

CREATE_TIME_FROM, CREATE_TIME_TO = 1739721600, 1743696000
FIRST_DAY, LAST_DAY = datetime.date(2025, 2, 17), datetime.date(2025, 4, 3)
INT64_MAX, INT64_MIN = 2**63 - 1, -2**63
DIGITS = re.compile(r"[+-]?[0-9]+", re.ASCII)


def int_all(v):
    """Integers as they are, doubles truncated, text of sign and digits only; else 0."""
    if isinstance(v, bool):
        return 0
    if isinstance(v, int):
        return v
    if isinstance(v, float):
        if math.isnan(v):
            return 0
        if v >= 9223372036854775808.0:
            return INT64_MAX
        if v <= -9223372036854775808.0:
            return INT64_MIN
        return int(v)
    if isinstance(v, str) and DIGITS.fullmatch(v):
        return max(INT64_MIN, min(INT64_MAX, int(v)))
    return 0


def day_of(v):
    """The local day of a Unix time in seconds or (12+ characters) milliseconds."""
    if v >= 10**11:
        v //= 1000
    elif v <= -10**11:
        v = -(-v // 1000)  # toward zero
    try:
        return time.strftime("%Y-%m-%d", time.localtime(v))
    except (OverflowError, OSError, ValueError):
        return ""


def settings():
    e = os.environ.get
    push, main = e("PUSH_STORE_ADDR"), e("MAIN_STORE_ADDR")
    if not push or not main:
        sys.exit("peer: PUSH_STORE_ADDR and MAIN_STORE_ADDR must be set")
    password = e("PUSH_STORE_PASSWORD", "")
    if e("PUSH_STORE_PASSWORD_FILE"):
        with open(e("PUSH_STORE_PASSWORD_FILE"), encoding="utf-8") as f:
            password = f.read()
        if password.endswith("\n"):
            password = password[:-1]
    auth = {}
    if e("PUSH_STORE_USER"):
        auth = {"username": e("PUSH_STORE_USER"), "password": password, "authSource": "admin"}
    return MongoClient(host=push.split(","), **auth), MongoClient(host=main.split(","))


def run():
    push, main = settings()
    days = {}
    d = FIRST_DAY
    while d <= LAST_DAY:
        days[d.isoformat()] = {"Ztn": [0, set()], "Ztt": [0, set()]}
        d += datetime.timedelta(days=1)

    read = 0
    cur = push.push.subrecommend_log.find(
        {"create_time": {"$gte": CREATE_TIME_FROM, "$lt": CREATE_TIME_TO}},
        {"_id": 0, "userid": 1, "create_time": 1, "isnewestbid": 1, "hasphone": 1},
        batch_size=100)
    for r in cur:
        read += 1
        day = days.get(day_of(int_all(r.get("create_time"))))
        if day is None:
            continue
        userid = r.get("userid")
        if not isinstance(userid, str):
            userid = ""
        kind = day["Ztn" if int_all(r.get("isnewestbid")) == 1 else "Ztt"]
        kind[0] += 1
        if int_all(r.get("hasphone")) == 0:
            kind[1].add(userid)

    bound = {}
    users = 0
    cur = main.kelp.user.find({"i_appid": 2},
                              {"_id": 1, "s_phone": 1, "s_m_phone": 1, "l_bindphonetime": 1},
                              batch_size=100)
    for u in cur:
        users += 1
        phone = u.get("s_phone")
        if not isinstance(phone, str) or not phone:
            phone = u.get("s_m_phone")
            if not isinstance(phone, str) or not phone:
                continue
        _id = u.get("_id")
        uid = _id if isinstance(_id, str) else str(_id) if isinstance(_id, ObjectId) else ""
        bound[uid] = day_of(int_all(u.get("l_bindphonetime")))

    out = {}
    for key, day in days.items():
        row = {}
        for k in ("Ztn", "Ztt"):
            count, nophone = day[k]
            row[k + "_Push"] = count
            row[k + "_NoPhone"] = len(nophone)
            row[k + "_Phone"] = sum(1 for u in nophone if bound.get(u) == key)
        out[key] = row
    return out, read, users, len(bound)


COLUMNS = ["Ztn_Push", "Ztn_NoPhone", "Ztn_Phone", "Ztt_Push", "Ztt_NoPhone", "Ztt_Phone"]


def from_log(path):
    pat = re.compile(r"summary: (\d{4}-\d\d-\d\d)" + r"\s+(\d+)" * 6 + r"\s*$")
    rows = {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = pat.search(line)
            if m:
                rows[m.group(1)] = dict(zip(COLUMNS, map(int, m.groups()[1:])))
    return rows


def from_store():
    push, _ = settings()
    rows = {}
    for doc in push.push.temp_tongji_wxtpl_20250410.find({}, {"_id": 0}):
        if "Ztn_Phone" in doc or "Ztt_Phone" in doc:
            rows[doc.get("ymd")] = {"Ztn_Phone": doc.get("Ztn_Phone"), "Ztt_Phone": doc.get("Ztt_Phone")}
    return rows


def compare(mine, theirs, what):
    if not theirs:
        print(f"peer: {what} holds no counts", file=sys.stderr)
        return False
    bad = 0
    for day, row in theirs.items():
        for col, v in row.items():
            if day not in mine or mine[day][col] != v:
                bad += 1
                if bad <= 10:
                    print(f"peer: {what}: {day} {col}: job {v}, peer "
                          f"{mine.get(day, {}).get(col)}", file=sys.stderr)
    print(f"peer: {what}: {len(theirs)} days compared, {bad} differences", file=sys.stderr)
    return bad == 0


def main():
    args = sys.argv[1:]
    check_log, check_store = None, False
    while args:
        a = args.pop(0)
        if a == "--check-log" and args:
            check_log = args.pop(0)
        elif a == "--check-store":
            check_store = True
        else:
            print(__doc__, file=sys.stderr)
            return 2
    rows, read, users, phones = run()
    print("ymd        " + " ".join(COLUMNS))
    for day, row in rows.items():
        print(day, " ".join(f"{row[c]:{len(c)}}" for c in COLUMNS))
    print(f"{read} push records read, {phones} users with a phone of {users} users read")
    ok = True
    if check_log:
        ok &= compare(rows, from_log(check_log), "log " + check_log)
    if check_store:
        ok &= compare(rows, from_store(), "statistics documents")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
