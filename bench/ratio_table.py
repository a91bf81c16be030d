#!/usr/bin/env python3
"""Prints the benchmarks of one run as ratios to the floor (the bare libcurl POST) and checks
the goals. Reads the JSON that qevopay_bench writes with --benchmark_out; each figure is the
median over the run's repetitions.

usage: ratio_table.py RESULTS.json [--strict]   (--strict: exit 1 when a judged goal is missed)
"""

import json
import re
import statistics
import sys

FLOOR = "Floor/BarePost"
PLAIN_OPERATIONS = ["BarcodePay", "PrePay", "Refund", "Query", "CancelPay", "ClosePay"]
# Each plain operation, and PayService settled by its payment's answer.
OPERATIONS = PLAIN_OPERATIONS + ["PayService"]
PIECES = [
    "Piece/BuildAndSign/Query",
    "Piece/PrintRequest/Query",
    "Piece/WriteLogLine",
    "Piece/GetAnswerField",
    "Piece/JsonUtf8ToGbk",
    "Piece/GbkToUtf8",
    "Piece/Md5Hex",
]
FLOOR_WITH_LINES = "Diag/BarePostThen3Lines"
DIAGNOSTICS = ["Diag/BarePostThenWork/Query", "Diag/WorkAroundPost/Query", FLOOR_WITH_LINES,
               "Diag/PostJson/Query"]
THREADS = [1, 4, 16, 64]

GOAL_OPERATION = 1.3
GOAL_WORK = 0.3
GOAL_LOG_LINE = 0.06
GOAL_P99 = 1.35
GOAL_SCALING = 0.9

UNIT_TO_US = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}


def load(path):
    with open(path, encoding="utf-8") as file:
        data = json.load(file)
    runs = {}
    for entry in data["benchmarks"]:
        if entry.get("run_type") != "iteration" or entry.get("error_occurred"):
            continue
        name = entry["run_name"]
        threads = int(entry.get("threads", 1))
        base = re.sub(r"/(min_time:[^/]+|real_time|threads:\d+|repeats:\d+)", "", name)
        scale = UNIT_TO_US[entry.get("time_unit", "ns")]
        sample = {
            "real_us": entry["real_time"] * scale,
            "cpu_us": entry["cpu_time"] * scale,
        }
        for key in ("p50_us", "p99_us", "allocs", "items_per_second", "us", "ratio", "p50_ratio",
                    "p99_ratio", "bare_us", "floor_us", "floor_ratio", "floor_p50_ratio",
                    "floor_p99_ratio", "floor_lines"):
            if key in entry:
                sample[key] = entry[key]
        runs.setdefault((base, threads), []).append(sample)
    medians = {}
    for key, samples in runs.items():
        medians[key] = {
            field: statistics.median(s[field] for s in samples)
            for field in samples[0]
            if all(field in s for s in samples)
        }
        medians[key]["repetitions"] = len(samples)
    return data.get("context", {}), medians


def fmt(value, digits=1):
    return "-" if value is None else f"{value:.{digits}f}"


def ratio(value, floor):
    if value is None or not floor:
        return None
    return value / floor


def verdict(value, limit, below=True):
    if value is None:
        return "n/a"
    ok = value < limit if below else value >= limit
    return "ok" if ok else "MISSED"


def print_floor_table(runs):
    """Each plain operation, and PayService settled by its payment's answer, against the bare
    POST of the same request and against its floor: that POST with the call's own log lines,
    stamped afresh and written by the daily log (every level made if missing, the day file
    opened, appended to and closed for each line), those the call writes before its post first
    and the rest after it. The three are timed call by call in one loop (Op/<operation>), so
    each ratio comes from the same moments of the machine."""
    print()
    print("(g) each call against the bare POST of the same request and against its floor "
          "(that POST and the call's own log lines, in the call's order)")
    header = (f"{'operation':12} {'us/call':>9} {'bare us':>8} {'floor us':>8} {'lines':>5} "
              f"{'/ bare POST':>11} {'/ floor':>8} {'p50 / fl.':>9} {'p99 / fl.':>9}")
    print(header)
    print("-" * len(header))
    for operation in OPERATIONS:
        run = runs.get((f"Op/{operation}", 1))
        if run is None or "floor_ratio" not in run:
            print(f"{operation:12} (not run)")
            continue
        print(f"{operation:12} {fmt(run['us']):>9} {fmt(run.get('bare_us')):>8} "
              f"{fmt(run.get('floor_us')):>8} {fmt(run.get('floor_lines'), 0):>5} "
              f"{fmt(run['ratio'], 3):>11} {fmt(run['floor_ratio'], 3):>8} "
              f"{fmt(run.get('floor_p50_ratio'), 3):>9} {fmt(run.get('floor_p99_ratio'), 3):>9}")


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    strict = "--strict" in argv[2:]
    context, runs = load(argv[1])
    cores = int(context.get("num_cpus", 0))
    floor = runs.get((FLOOR, 1))
    if floor is None:
        print(f"no result for {FLOOR}; did the floor fail?")
        return 1
    missed = []

    def get(name, field, threads=1):
        return runs.get((name, threads), {}).get(field)

    reps = floor["repetitions"]
    print(f"qevopay benchmarks: {cores} cores, medians of {reps} repetitions, "
          f"ratios to {FLOOR} (real time)")
    print()
    header = (f"{'benchmark':32} {'time us':>9} {'ratio':>6} {'cpu r.':>6} {'p50 us':>8} "
              f"{'p50 r.':>6} {'p99 us':>8} {'p99 r.':>6} {'allocs':>7}  goal")
    print(header)
    print("-" * len(header))

    def row(name, label, goal_text="", p99_goal=False, goal=None):
        run = runs.get((name, 1))
        if run is None:
            print(f"{label:32} (not run)")
            return
        if "ratio" in run:
            # Paired with the floor call by call: the ratios come from the pair itself.
            real = run["us"]
            time_ratio = run["ratio"]
            cpu_ratio = None
            p50_ratio = run.get("p50_ratio")
            p99_ratio = run.get("p99_ratio")
        else:
            real = run["real_us"]
            time_ratio = ratio(real, floor["real_us"])
            cpu_ratio = ratio(run["cpu_us"], floor["cpu_us"])
            p50_ratio = ratio(run.get("p50_us"), floor.get("p50_us"))
            p99_ratio = ratio(run.get("p99_us"), floor.get("p99_us"))
        p50 = run.get("p50_us")
        p99 = run.get("p99_us")
        allocs = run.get("allocs")
        notes = []
        if goal is not None:
            result = verdict(time_ratio, goal)
            notes.append(f"<{goal}x {result}")
            if result == "MISSED":
                missed.append(f"{label}: {time_ratio:.2f}x (goal < {goal}x)")
        if p99_goal:
            result = verdict(p99_ratio, GOAL_P99)
            notes.append(f"p99 <{GOAL_P99}x {result}")
            if result == "MISSED":
                missed.append(f"{label} p99: {p99_ratio:.2f}x (goal < {GOAL_P99}x)")
        if goal_text:
            notes.append(goal_text)
        print(f"{label:32} {fmt(real):>9} {fmt(time_ratio, 3):>6} {fmt(cpu_ratio, 2):>6} "
              f"{fmt(p50):>8} {fmt(p50_ratio, 2):>6} {fmt(p99):>8} {fmt(p99_ratio, 2):>6} "
              f"{fmt(allocs, 0):>7}  {', '.join(notes)}")

    row(FLOOR, "(a) " + FLOOR)
    for operation in OPERATIONS:
        row(f"Op/{operation}", f"(b) Op/{operation}", p99_goal=True, goal=GOAL_OPERATION)
    for operation in PLAIN_OPERATIONS:
        row(f"Work/{operation}", f"(c) Work/{operation}", goal=GOAL_WORK)
    for piece in PIECES:
        goal = GOAL_LOG_LINE if piece == "Piece/WriteLogLine" else None
        tag = "(d)" if piece == "Piece/WriteLogLine" else "(e)"
        row(piece, f"{tag} {piece}", goal=goal)
    for name in DIAGNOSTICS:
        row(name, f"    {name}", goal_text="informational")

    print_floor_table(runs)

    print()
    print("(f) Query against the bare POST from N threads at once (real time)")
    header = (f"{'threads':>7} {'bare/s':>9} {'Query/s':>9} {'Query/bare':>10} {'scaling':>7} "
              f"{'paired r.':>9} {'p99 r.':>6} {'scaling':>7} {'allocs':>7}  goal")
    print(header)
    print("-" * len(header))
    one = None
    paired_one = None
    for threads in THREADS:
        bare = get("Threads/BarePost", "items_per_second", threads)
        query = get("Threads/Query", "items_per_second", threads)
        allocs = get("Threads/Query", "allocs", threads)
        throughput_ratio = ratio(query, bare)
        paired = get("Threads/PairedQuery", "ratio", threads)
        paired_p99 = get("Threads/PairedQuery", "p99_ratio", threads)
        # A paired time ratio r means Query gets 1/r of the bare POST's throughput.
        paired_throughput = None if not paired else 1.0 / paired
        if threads == 1:
            one = throughput_ratio
            paired_one = paired_throughput
        scaling = ratio(throughput_ratio, one)
        paired_scaling = ratio(paired_throughput, paired_one)
        note = ""
        if threads >= 16 and (scaling is not None or paired_scaling is not None):
            if cores >= 16:
                judged = [s for s in (scaling, paired_scaling) if s is not None]
                worst = min(judged)
                note = f">= {GOAL_SCALING} {verdict(worst, GOAL_SCALING, below=False)}"
                if worst < GOAL_SCALING:
                    missed.append(f"scaling at {threads} threads: {worst:.2f} "
                                  f"(goal >= {GOAL_SCALING})")
            else:
                note = f"not judged ({cores} cores < 16)"
        print(f"{threads:>7} {fmt(bare, 0):>9} {fmt(query, 0):>9} {fmt(throughput_ratio, 3):>10} "
              f"{fmt(scaling, 3):>7} {fmt(paired, 3):>9} {fmt(paired_p99, 2):>6} "
              f"{fmt(paired_scaling, 3):>7} {fmt(allocs, 0):>7}  {note}")
    print("bare/s, Query/s: separate runs (Threads/BarePost, Threads/Query); Query/bare: their "
          "throughput ratio; paired r.:")
    print("Threads/PairedQuery, each thread alternating both calls: Query's mean time / the bare "
          "POST's; scaling: the")
    print("throughput ratio (Query/bare, or 1/paired r.) at N threads / the same at 1 thread.")
    print()
    print("ratio: mean real time per call / the floor's. Op/ and Diag/ are paired with the floor "
          "call by call (their ratios")
    print("come from the pair); the others are divided by Floor/BarePost. cpu r.: the same for "
          "the calling thread's CPU time;")
    print("p50/p99: per-call latencies within one repetition; every figure is the median over "
          "the repetitions;")
    print("allocs: malloc/calloc/realloc calls per call;")
    print()
    if missed:
        print("goals missed:")
        for line in missed:
            print(f"  {line}")
    else:
        print("every judged goal met")
    return 1 if strict and missed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
