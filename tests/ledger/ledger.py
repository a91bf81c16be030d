#!/usr/bin/env python3
"""The fault ledger: many tills making seeded sales through the library, and beside them naive
tills, all through the fault proxy (tools/fault-proxy) in front of the gateway simulator; every
answer held to what the simulator's request log says the gateway holds.

    ledger.py run --mode MODE --seed N --calls N [--tills N --processes N --naive-tills N]
                  --build BUILD_DIR --work DIR [--ca-file ROOT_PEM --tls-dir DIR] [--assert]

MODE is plain (the default mix), redirects (a quarter of the connections), outages (the
default mix, and after a payment the network gone for 25 s), tls (the library speaks https to
nginx, whose bytes pass through the proxy: faults hit TLS records; nginx's upstream is the
proxy's http listener, with redirects, empty and 502 answers and outages) or short (the CI run:
every fault, redirects and outages often). For tls the caller has made the library trust the
CA of ROOT_PEM (scripts/fault-ledger.sh does, in a mount namespace of its own).

Prints, per function, calls, wrong outcomes, uncertain answers and the longest call beside its
bound, for the library and for the naive tills; with --assert exits 1 on any violation of the
library's (a byte changed over plain http counted apart) and prints the replay command.
"""

from __future__ import annotations

import argparse
import glob
import json
import os
import re
import secrets
import socket
import subprocess
import sys
import threading
import time
from typing import Any, Dict, List, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
TREE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)

import oracle  # noqa: E402

MERCHANT = "100000009"
MODES = {
    # mode: (proxy mix, outage chance, TLS)
    "plain": ("plain", 0.0, False),
    "redirects": ("redirects", 0.0, False),
    "outages": ("plain", 0.3, False),
    "tls": ("inner", 0.15, True),
    "short": ("short", 0.35, False),
}
FUNCTIONS = ["BarcodePay", "PayService", "PrePay", "PrepayService", "Query", "CancelPay",
             "ClosePay", "Refund"]
# README's bounds: one transfer at most 20 s; the services' pollings up to 16 cycles of 4.7 s
# (PayService) and 15 of 4.8 s (PrepayService), plus their transfers. The slack is the
# driver's own (a Python thread per call, many tills on few cores).
TRANSFER_SECONDS = 20.0
POLLING_SECONDS = {"PayService": 16 * 4.7, "PrepayService": 15 * 4.8}
SLACK_SECONDS = 3.0
LOG_LINE = re.compile(rb"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] ------ ")


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def read_first_line(process: subprocess.Popen, seconds: float) -> str:
    result: List[str] = []
    reader = threading.Thread(target=lambda: result.append(process.stdout.readline()),
                              daemon=True)
    reader.start()
    reader.join(seconds)
    if not result or not result[0]:
        raise RuntimeError("%s did not start" % process.args[0])
    return result[0].strip()


class Servers:
    """The simulator, the fault proxy and, for tls, nginx: started here, stopped at the end."""

    def __init__(self, options: argparse.Namespace, token: str) -> None:
        self.processes: List[subprocess.Popen] = []
        work = options.work
        mix, chance, tls = MODES[options.mode]
        merchants = os.path.join(work, "merchants")
        with open(merchants, "w") as out:
            out.write("%s %s\n" % (MERCHANT, token))
        simulator = self.start([
            os.path.join(options.build, "tools/gateway-sim/qevopay-gateway"), "--port", "0",
            "--merchant-file", merchants, "--request-log", os.path.join(work, "requests.jsonl"),
            "--hold-seconds", "25", "--prepay-paid-after", "1", "--quiet"])
        simulator_address = read_first_line(simulator, 10).split()[-1]
        proxy_command = [
            sys.executable, os.path.join(TREE, "tools/fault-proxy/fault_proxy.py"),
            "--upstream", simulator_address.split("//")[1], "--seed", str(options.seed),
            "--mix", mix, "--outage-chance", str(chance), "--outage-seconds", "25",
            "--log", os.path.join(work, "faults.jsonl"), "--lifetime", str(options.budget + 120)]
        nginx_port = free_port() if tls else 0
        if tls:
            proxy_command += ["--raw-upstream", "127.0.0.1:%d" % nginx_port, "--raw-mix", "tls"]
        proxy = self.start(proxy_command)
        http_address = read_first_line(proxy, 10).split()[-1]
        if not tls:
            self.base = http_address
            return
        raw_port = int(read_first_line(proxy, 10).split(":")[-1])
        self.start_nginx(options, nginx_port, http_address)
        self.base = "https://127.0.0.1:%d" % raw_port

    def start(self, command: List[str]) -> subprocess.Popen:
        process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
        self.processes.append(process)
        return process

    def start_nginx(self, options: argparse.Namespace, port: int, upstream: str) -> None:
        folder = os.path.join(options.work, "nginx")
        os.makedirs(folder, exist_ok=True)
        # TLS 1.2 without session tickets: the server's first application data record is the
        # start of the answer, which the proxy's record faults need.
        config = """worker_processes 1;
daemon off;
pid {folder}/nginx.pid;
error_log {folder}/error.log warn;
events {{ worker_connections 512; }}
http {{
  access_log off;
  client_body_temp_path {folder}/body;
  proxy_temp_path {folder}/proxy;
  fastcgi_temp_path {folder}/fastcgi;
  uwsgi_temp_path {folder}/uwsgi;
  scgi_temp_path {folder}/scgi;
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {tls}/leaf.pem;
    ssl_certificate_key {tls}/leaf.key;
    ssl_protocols TLSv1.2;
    ssl_session_tickets off;
    ssl_session_cache off;
    keepalive_timeout 0;
    location / {{
      proxy_pass {upstream};
      proxy_next_upstream off;
      proxy_read_timeout 60s;
    }}
  }}
}}
""".format(folder=folder, port=port, tls=options.tls_dir, upstream=upstream)
        with open(os.path.join(folder, "nginx.conf"), "w") as out:
            out.write(config)
        self.processes.append(subprocess.Popen(
            ["nginx", "-c", os.path.join(folder, "nginx.conf"), "-p", folder, "-e",
             os.path.join(folder, "error.log")]))
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), 1).close()
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("nginx did not start")

    def stop(self) -> None:
        # A server that is gone before the end failed every call after it: no run passes so.
        self.died = [os.path.basename(p.args[1] if "python" in p.args[0] else p.args[0])
                     for p in self.processes if p.poll() is not None]
        for process in reversed(self.processes):
            process.terminate()
        for process in reversed(self.processes):
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def log_files(log_root: str) -> Dict[str, int]:
    return {path: os.path.getsize(path)
            for path in glob.glob(os.path.join(log_root, "[0-9]" * 6, "[0-9]" * 8 + ".log"))}


def run_tills(options: argparse.Namespace, plan: Dict[str, Any]) -> List[Tuple[str, int]]:
    """Starts the till processes (library and naive) and waits for them; answers each
    process's name and exit status (-9 when it had to be killed: a hang)."""
    plan_path = os.path.join(options.work, "plan.json")
    with open(plan_path, "w") as out:
        json.dump(plan, out)
    groups: List[Tuple[str, List[int], bool]] = []
    numbers = list(range(1, options.tills + 1))
    for index in range(options.processes):
        groups.append(("library-%d" % index, numbers[index::options.processes], False))
    if options.naive_tills:
        groups.append(("naive", list(range(1, options.naive_tills + 1)), True))
    environment = dict(os.environ, PYTHONPATH=os.path.join(TREE, "python"),
                       QEVOPAY_LIBRARY=os.path.join(options.build, "src/libqevopay.so.1"))
    running = []
    for name, tills, naive in groups:
        command = [sys.executable, os.path.abspath(__file__), "tills", "--plan", plan_path,
                   "--out", os.path.join(options.work, "calls-%s.jsonl" % name),
                   "--tills", ",".join(map(str, tills))] + (["--naive"] if naive else [])
        stderr = open(os.path.join(options.work, "stderr-%s.txt" % name), "wb")
        running.append((name, subprocess.Popen(command, env=environ_without_proxy(environment),
                                               stderr=stderr), stderr))
    results = []
    # The tills stop starting sales at the deadline; a sale in flight ends within its bounds.
    limit = plan["deadline"] + 600
    for name, process, stderr in running:
        try:
            process.wait(max(1.0, limit - time.time()))
            status = process.returncode
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            status = -9
        stderr.close()
        results.append((name, status))
    return results


def environ_without_proxy(environment: Dict[str, str]) -> Dict[str, str]:
    # The tills reach the loopback proxy directly, whatever the machine's proxy settings.
    return {key: value for key, value in environment.items()
            if key.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}


def tills_main(arguments: List[str]) -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--plan", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--tills", required=True)
    parser.add_argument("--naive", action="store_true")
    options = parser.parse_args(arguments)
    with open(options.plan) as plan_file:
        plan = json.load(plan_file)
    import tills

    lock = threading.Lock()
    out = open(options.out, "a", encoding="utf-8")

    def record(entry: Dict[str, Any]) -> None:
        with lock:
            out.write(json.dumps(entry, ensure_ascii=False) + "\n")
            out.flush()

    numbers = [int(n) for n in options.tills.split(",") if n]
    failures: List[BaseException] = []

    def run(number: int) -> None:
        try:
            tills.Till(plan, number, options.naive, record).run(plan["calls_per_till"],
                                                                plan["deadline"])
        except BaseException as error:  # reported below, with the process's status
            failures.append(error)
            raise

    threads = [threading.Thread(target=run, args=(n,)) for n in numbers]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    out.close()
    return 1 if failures else 0


def load_jsonl(pattern: str) -> List[Dict[str, Any]]:
    entries = []
    for path in sorted(glob.glob(pattern)):
        with open(path, encoding="utf-8") as lines:
            entries.extend(json.loads(line) for line in lines if line.strip())
    return entries


def bound_of(call: Dict[str, Any], connections: int) -> float:
    function = call["function"]
    if function in POLLING_SECONDS and not call["naive"]:
        return POLLING_SECONDS[function] + TRANSFER_SECONDS * (connections + 1) + SLACK_SECONDS
    return TRANSFER_SECONDS + SLACK_SECONDS


class Check:
    def __init__(self, options: argparse.Namespace, token: str, before: Dict[str, int],
                 processes: List[Tuple[str, int]]) -> None:
        self.options = options
        self.violations: List[str] = []
        self.kept: List[str] = []
        work = options.work
        self.calls = load_jsonl(os.path.join(work, "calls-*.jsonl"))
        self.ledger = oracle.Ledger(os.path.join(work, "requests.jsonl"), MERCHANT)
        self.faults = [r for r in load_jsonl(os.path.join(work, "faults.jsonl"))
                       if r.get("event") == "connection"]
        self.outages = [r for r in load_jsonl(os.path.join(work, "faults.jsonl"))
                        if r.get("event") == "outage"]
        self.tls = MODES[options.mode][2]
        by_terminal: Dict[str, List[Dict[str, Any]]] = {}
        for fault in self.faults:
            if fault.get("listener") == "http" and fault.get("terminal_id"):
                by_terminal.setdefault(fault["terminal_id"], []).append(fault)
        self.by_terminal = by_terminal
        qr_shown: Dict[str, bool] = {}
        for call in self.calls:
            if call.get("qr_codes") or (call["function"] == "PrePay" and call["ok"]):
                qr_shown[call["sale"]] = True
        self.rows: Dict[Tuple[bool, str], Dict[str, Any]] = {}
        for call in self.calls:
            self.check(call, qr_shown)
        for name, status in processes:
            if status != 0:
                self.violations.append("till process %s ended with status %d%s" % (
                    name, status, " (killed: it hung)" if status == -9 else ""))
        self.check_log(before)
        self.check_secrets(token)

    def connections_of(self, call: Dict[str, Any]) -> List[Dict[str, Any]]:
        return [f for f in self.by_terminal.get(call["till"], [])
                if f.get("start", 0) >= call["start"] - 0.5 and f.get("end", 0) <= call["end"]
                + 0.5]

    def check(self, call: Dict[str, Any], qr_shown: Dict[str, bool]) -> None:
        row = self.rows.setdefault((call["naive"], call["function"]), {
            "calls": 0, "wrong": 0, "changed_byte": 0, "uncertain": 0, "longest": 0.0,
            "bound": 0.0, "over": 0})
        row["calls"] += 1
        row["uncertain"] += 1 if call["uncertain"] else 0
        connections = self.connections_of(call)
        seconds = call["end"] - call["start"]
        bound = bound_of(call, len(connections))
        if seconds > row["longest"]:
            row["longest"], row["bound"] = seconds, bound
        who = "naive" if call["naive"] else "library"
        if seconds > bound:
            row["over"] += 1
            if not call["naive"]:
                self.violations.append("%s %s %s took %.1f s, bound %.1f s" % (
                    who, call["function"], call["trace"], seconds, bound))
        wrong = oracle.check_call(call, self.ledger, qr_shown)
        if not wrong:
            return
        changed = not self.tls and any(c.get("fault") == "flip" for c in connections)
        if changed:
            row["changed_byte"] += 1
        else:
            row["wrong"] += 1
        if call["naive"]:
            return
        faults = ",".join(c.get("fault", "?") for c in connections)
        text = "%s %s trace %s sale %s [faults %s]: %s" % (
            call["till"], call["function"], call["trace"], call["sale"], faults or "-",
            "; ".join(wrong))
        (self.kept if changed else self.violations).append(text)

    def check_log(self, before: Dict[str, int]) -> None:
        """Every line of the library's day log written during the run is whole and alone on
        its line, and every request the gateway received from a library till has its line."""
        after = log_files(self.options.log_root)
        text = b""
        for path in sorted(after):
            with open(path, "rb") as log:
                log.seek(before.get(path, 0))
                text += log.read()
        self.log_text = text
        lines = text.split(b"\n")
        if lines and lines[-1] != b"":
            self.violations.append("the day log ends inside a line: %r" % lines[-1][:120])
        for line in lines[:-1]:
            if not LOG_LINE.match(line) or LOG_LINE.search(line, 1):
                self.violations.append("a torn or interleaved log line: %r" % line[:160])
        library_traces = {trace for trace, terminal in self.ledger_terminals().items()
                          if terminal.startswith("T")}
        library_traces |= {c["trace"] for c in self.calls if not c["naive"]}
        logged = text.decode("gbk", errors="replace")
        missing = [trace for trace in sorted(library_traces) if trace not in logged]
        for trace in missing[:20]:
            self.violations.append("no log line holds the request of trace %s" % trace)
        self.log_lines = len(lines) - 1

    def ledger_terminals(self) -> Dict[str, str]:
        terminals = {}
        with open(os.path.join(self.options.work, "requests.jsonl"), encoding="utf-8") as lines:
            for line in lines:
                members = json.loads(line).get("members", {})
                if members.get("merchant_no") == MERCHANT and members.get("terminal_trace"):
                    terminals[members["terminal_trace"]] = members.get("terminal_id", "")
        return terminals

    def check_secrets(self, token: str) -> None:
        codes = {c["auth_no"] for c in self.calls if c.get("auth_no")}
        places = {"the day log": self.log_text}
        for path in glob.glob(os.path.join(self.options.work, "stderr-*.txt")):
            with open(path, "rb") as stderr:
                places["standard error (%s)" % os.path.basename(path)] = stderr.read()
        for path in ("faults.jsonl", "requests.jsonl"):
            with open(os.path.join(self.options.work, path), "rb") as other:
                places[path] = other.read()
        for place, data in places.items():
            if token.encode() in data:
                self.violations.append("the access token stands in %s" % place)
            library = not place.startswith("standard error (naive")
            for code in codes:
                if library and code.encode() in data:
                    self.violations.append("a whole payment code stands in %s" % place)
                    break
            if b"Traceback (most recent call last)" in data and place.startswith("standard"):
                self.violations.append("a Python exception in %s" % place)

    def report(self) -> None:
        seed = self.options.seed
        print("fault ledger: mode %s, seed %d, %d requests in the gateway's log, %d proxied "
              "connections, %d outages, %d log lines" % (
                  self.options.mode, seed, self.ledger.records, len(self.faults),
                  len(self.outages), self.log_lines))
        faults: Dict[str, int] = {}
        for fault in self.faults:
            key = "%s:%s" % (fault.get("listener"), fault.get("fault"))
            faults[key] = faults.get(key, 0) + 1
        print("faults: " + ", ".join("%s %d" % item for item in sorted(faults.items())))
        for naive in (False, True):
            rows = [(f, self.rows[(naive, f)]) for f in FUNCTIONS if (naive, f) in self.rows]
            if not rows:
                continue
            print()
            print("%s | calls | wrong | changed byte (plain http) | uncertain | longest s "
                  "(its bound) | over bound" % ("naive client" if naive else "library"))
            total = {"calls": 0, "wrong": 0, "changed_byte": 0, "uncertain": 0, "over": 0}
            for function, row in rows:
                print("%-13s | %5d | %5d | %5d | %5d | %6.1f (%5.1f) | %d" % (
                    function, row["calls"], row["wrong"], row["changed_byte"], row["uncertain"],
                    row["longest"], row["bound"], row["over"]))
                for key in total:
                    total[key] += row[key]
            print("%-13s | %5d | %5d | %5d | %5d |              | %d" % (
                "all", total["calls"], total["wrong"], total["changed_byte"],
                total["uncertain"], total["over"]))
        if self.kept:
            print()
            print("wrong outcomes after a byte changed over plain http (counted, not asserted):")
            for text in self.kept[:20]:
                print("  " + text)


def run_main(arguments: List[str]) -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", choices=sorted(MODES), default="plain")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--calls", type=int, default=300, help="library calls, about")
    parser.add_argument("--tills", type=int, default=12)
    parser.add_argument("--processes", type=int, default=3)
    parser.add_argument("--naive-tills", type=int, default=0)
    parser.add_argument("--budget", type=float, default=600.0,
                        help="seconds after which no till starts another sale")
    parser.add_argument("--build", required=True)
    parser.add_argument("--log-root", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--tls-dir", help="leaf.pem and leaf.key for nginx (mode tls)")
    parser.add_argument("--ca-file", help="the CA the naive tills trust (mode tls)")
    parser.add_argument("--assert", dest="strict", action="store_true")
    parser.add_argument("--replay", default="", help="the command that replays this run")
    options = parser.parse_args(arguments)
    os.makedirs(options.work, exist_ok=True)
    token = "ledger-" + secrets.token_hex(12)
    before = log_files(options.log_root)
    servers = Servers(options, token)
    try:
        plan = {"seed": options.seed, "base": servers.base, "merchant_no": MERCHANT,
                "token": token, "ca_file": options.ca_file, "query_pause": 2.0,
                "calls_per_till": -(-options.calls // options.tills),
                "deadline": time.time() + options.budget}
        started = time.time()
        processes = run_tills(options, plan)
        elapsed = time.time() - started
    finally:
        servers.stop()
    check = Check(options, token, before, processes)
    for name in servers.died:
        check.violations.append("%s ended before the run did" % name)
    mix, chance, _ = MODES[options.mode]
    met = {fault.get("fault") for fault in check.faults}
    for fault in ("redirect", "flip", "reset_after") if mix != "inner" else ("redirect",):
        if fault not in met:
            check.violations.append("no connection met the fault %s: the run tried too little" %
                                    fault)
    if chance > 0 and not check.outages:
        check.violations.append("no outage came: the run tried too little")
    print("%d calls in %.0f s" % (len(check.calls), elapsed))
    check.report()
    if check.violations:
        print()
        print("%d violations:" % len(check.violations))
        for text in check.violations[:60]:
            print("  " + text)
    if options.replay:
        print()
        print("replay: " + options.replay)
    if options.strict and check.violations:
        return 1
    return 0


def main() -> int:
    if len(sys.argv) > 1 and sys.argv[1] == "tills":
        return tills_main(sys.argv[2:])
    if len(sys.argv) > 1 and sys.argv[1] == "run":
        return run_main(sys.argv[2:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
