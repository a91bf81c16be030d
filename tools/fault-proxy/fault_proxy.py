#!/usr/bin/env python3
"""A fault proxy for loopback tests: stands between a till and the gateway simulator and gives
every connection one fault from a seeded, weighted mix, and after a payment an outage.

    fault_proxy.py --upstream 127.0.0.1:PORT --seed 7 --log faults.jsonl [--mix plain]
                   [--outage-chance 0.2 --outage-seconds 25]
                   [--raw-upstream 127.0.0.1:TLS_PORT --raw-mix tls]

The first line on standard output is "listening on http://127.0.0.1:PORT"; with --raw-upstream
a second one, "raw listening on 127.0.0.1:PORT", names a listener that relays bytes unread to a
TLS terminator (whose upstream is the http listener), so that its faults hit TLS records.

The http listener reads each request whole before it decides, and draws the fault from the seed,
the request's terminal_id and how many requests that terminal sent before: a run with the same
seed and the same sales gets the same faults whatever order the tills' connections arrive in.
The raw listener draws by the connection's number. Every connection's fault goes to the log, one
JSON line each, with the seed on the first line. After a payment (barcodepay or prepay) has been
forwarded, an outage starts with --outage-chance: for --outage-seconds every new connection is
refused (nothing listens on the port) or reset at once, the first listener's alone being the
one that a till reaches.

Everything is bounded: a request must arrive within 5 s and 64 KiB, an upstream answer within
60 s and 1 MiB, and the proxy ends itself after --lifetime seconds.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import random
import signal
import socket
import struct
import sys
import time
from typing import Any, Dict, List, Optional, Tuple

REQUEST_SECONDS = 5.0
REQUEST_LIMIT = 64 * 1024
UPSTREAM_SECONDS = 60.0
ANSWER_LIMIT = 1024 * 1024
HOLD_SECONDS = 25.0

# The faults, each with what it does to the connection:
#   pass          forwarded, answered as the upstream answered
#   reset_before  reset once the request is read, nothing forwarded
#   reset_after   forwarded, then reset: the request reached the gateway, the answer is lost
#   cut           forwarded, the answer cut after a random number of bytes
#   flip          forwarded, one byte of the answer's body changed
#   trickle       forwarded, the answer sent in small pieces over 2 to 30 seconds
#   hold          forwarded, the answer held for 25 s (past the library's 20 s limit)
#   head_only     forwarded, only the answer's head sent
#   empty_200     forwarded, answered HTTP 200 with an empty body
#   bad_gateway   forwarded or not (half each), answered with a proxy's 502 page
#   redirect      forwarded, then answered 301/302/307/308 to the same path
MIXES: Dict[str, Dict[str, int]] = {
    "none": {"pass": 1},
    "plain": {
        "pass": 40, "reset_before": 6, "reset_after": 6, "cut": 6, "flip": 6, "trickle": 6,
        "hold": 3, "head_only": 6, "empty_200": 6, "bad_gateway": 6, "redirect": 4,
    },
    # A quarter of the connections redirected, the rest as in plain.
    "redirects": {
        "pass": 30, "reset_before": 4, "reset_after": 4, "cut": 4, "flip": 4, "trickle": 4,
        "hold": 2, "head_only": 4, "empty_200": 4, "bad_gateway": 4, "redirect": 22,
    },
    # The short run: every fault, redirects often.
    "short": {
        "pass": 34, "reset_before": 5, "reset_after": 7, "cut": 5, "flip": 5, "trickle": 4,
        "hold": 2, "head_only": 5, "empty_200": 5, "bad_gateway": 5, "redirect": 12,
    },
    # Behind the TLS terminator: the faults that need HTTP, the byte faults being the raw mix's.
    "inner": {"pass": 70, "reset_after": 6, "empty_200": 8, "bad_gateway": 8, "redirect": 8},
    # On the TLS records: reset at the handshake, after the request, cut, a byte changed (the
    # record no longer verifies), trickled, held.
    "tls": {
        "pass": 50, "reset_before": 8, "reset_after": 8, "cut": 8, "flip": 8, "trickle": 8,
        "hold": 4,
    },
}

PAYMENT_PATHS = ("/qevo/pay/110/barcodepay", "/qevo/pay/100/prepay")
BAD_GATEWAY_PAGE = (
    b"<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
    b"<center><h1>502 Bad Gateway</h1></center>\r\n</body>\r\n</html>\r\n"
)
REDIRECT_REASONS = {301: "Moved Permanently", 302: "Found", 307: "Temporary Redirect",
                    308: "Permanent Redirect"}


def draw(rng: random.Random, mix: Dict[str, int]) -> str:
    names = sorted(mix)
    return rng.choices(names, weights=[mix[name] for name in names])[0]


def reset(writer: asyncio.StreamWriter) -> None:
    """Closes the connection with a TCP reset (SO_LINGER 0)."""
    sock = writer.get_extra_info("socket")
    if sock is not None:
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
    writer.transport.abort()


async def read_http_message(reader: asyncio.StreamReader, limit: int) -> Tuple[bytes, bytes]:
    """One HTTP/1.x message: its head (with the blank line) and its body, by Content-Length or
    to the end of the stream."""
    head = await reader.readuntil(b"\r\n\r\n")
    if len(head) > limit:
        raise ValueError("head too long")
    length: Optional[int] = None
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    if length is None:
        body = await reader.read(limit)
    else:
        if length > limit:
            raise ValueError("body too long")
        body = await reader.readexactly(length)
    return head, body


class Proxy:
    def __init__(self, options: argparse.Namespace) -> None:
        self.options = options
        self.seed = options.seed
        self.mix = MIXES[options.mix]
        self.raw_mix = MIXES[options.raw_mix]
        self.upstream = options.upstream
        self.raw_upstream = options.raw_upstream
        self.log_file = open(options.log, "a", encoding="utf-8")
        self.trace_counts: Dict[str, int] = {}
        self.connections = 0
        self.raw_connections = 0
        self.outage_until = 0.0
        self.outage_kind = ""
        self.last_outage_end = -1e9
        self.servers: List[Any] = []
        self.front_port = 0
        self.http_port = 0
        self.raw_port = 0
        self.write({"event": "start", "seed": self.seed, "mix": options.mix,
                    "raw_mix": options.raw_mix if self.raw_upstream else None,
                    "outage_chance": options.outage_chance,
                    "outage_seconds": options.outage_seconds})

    def write(self, record: Dict[str, Any]) -> None:
        record.setdefault("time", round(time.time(), 3))
        self.log_file.write(json.dumps(record, ensure_ascii=False, sort_keys=True) + "\n")
        self.log_file.flush()

    # --- outages ---------------------------------------------------------------------------

    def in_outage(self) -> bool:
        return time.monotonic() < self.outage_until

    async def maybe_outage(self, rng: random.Random, trace: str) -> None:
        chance = self.options.outage_chance
        if chance <= 0 or rng.random() >= chance:
            return
        now = time.monotonic()
        # Outages do not overlap, and the network has a while between them.
        if now < self.outage_until or now - self.last_outage_end < self.options.outage_gap:
            return
        self.outage_kind = rng.choice(["refuse", "reset"])
        self.outage_until = now + self.options.outage_seconds
        self.last_outage_end = self.outage_until
        self.write({"event": "outage", "kind": self.outage_kind, "after": trace,
                    "seconds": self.options.outage_seconds})
        if self.outage_kind == "refuse":
            asyncio.get_running_loop().create_task(self.refuse_for(self.options.outage_seconds))

    async def refuse_for(self, seconds: float) -> None:
        front = self.servers[0]
        front.close()
        await front.wait_closed()
        await asyncio.sleep(seconds)
        handler = self.handle_raw if self.raw_upstream else self.handle_http
        for _ in range(50):
            try:
                self.servers[0] = await asyncio.start_server(
                    handler, "127.0.0.1", self.front_port, reuse_address=True)
                break
            except OSError:
                await asyncio.sleep(0.1)
        self.write({"event": "outage_end"})

    # --- the http listener -----------------------------------------------------------------

    async def handle_http(self, reader: asyncio.StreamReader,
                          writer: asyncio.StreamWriter) -> None:
        self.connections += 1
        number = self.connections
        front = not self.raw_upstream
        record: Dict[str, Any] = {"event": "connection", "listener": "http", "number": number,
                                  "start": round(time.time(), 3)}
        try:
            if front and self.in_outage():
                record["fault"] = "outage_reset"
                reset(writer)
                return
            try:
                head, body = await asyncio.wait_for(
                    read_http_message(reader, REQUEST_LIMIT), REQUEST_SECONDS)
            except (asyncio.TimeoutError, asyncio.IncompleteReadError, ValueError,
                    ConnectionError):
                record["fault"] = "no_request"
                writer.close()
                return
            path = head.split(b" ", 2)[1].decode("latin-1") if b" " in head else ""
            trace, terminal_id = "", ""
            try:
                members = json.loads(body.decode("utf-8"))
                if isinstance(members, dict):
                    trace = str(members.get("terminal_trace", ""))
                    terminal_id = str(members.get("terminal_id", ""))
            except ValueError:
                pass
            # A till sends one request at a time: its n-th request gets the same fault in a
            # replay, whatever the trace numbers the library made for its queries.
            seen = self.trace_counts.get(terminal_id, 0)
            self.trace_counts[terminal_id] = seen + 1
            key = ("%s|%s|%d" % (self.seed, terminal_id, seen) if terminal_id else
                   "%s|#%d" % (self.seed, number))
            rng = random.Random(key)
            fault = draw(rng, self.mix)
            record.update({"path": path, "trace": trace, "terminal_id": terminal_id,
                           "request": seen, "fault": fault})
            await self.serve_http(fault, rng, path, head, body, writer, record)
        finally:
            # Whatever happened, the connection ends here.
            if not writer.is_closing():
                writer.close()
            record["end"] = round(time.time(), 3)
            self.write(record)

    async def forward(self, head: bytes, body: bytes) -> bytes:
        host, port = self.upstream
        upstream_reader, upstream_writer = await asyncio.wait_for(
            asyncio.open_connection(host, port), UPSTREAM_SECONDS)
        try:
            upstream_writer.write(head + body)
            await upstream_writer.drain()
            answer = b""
            while len(answer) <= ANSWER_LIMIT:
                piece = await asyncio.wait_for(upstream_reader.read(65536), UPSTREAM_SECONDS)
                if not piece:
                    break
                answer += piece
            return answer
        finally:
            upstream_writer.close()

    async def serve_http(self, fault: str, rng: random.Random, path: str, head: bytes,
                         body: bytes, writer: asyncio.StreamWriter,
                         record: Dict[str, Any]) -> None:
        if fault == "reset_before":
            reset(writer)
            return
        forwarded = not (fault == "bad_gateway" and rng.random() < 0.5)
        answer = b""
        if forwarded:
            try:
                answer = await self.forward(head, body)
            except (OSError, asyncio.TimeoutError) as error:
                record["upstream_error"] = type(error).__name__
                reset(writer)
                return
            record["forwarded"] = True
            if path in PAYMENT_PATHS:
                await self.maybe_outage(rng, record.get("trace", ""))
        else:
            record["forwarded"] = False
        split = answer.find(b"\r\n\r\n") + 4
        answer_head, answer_body = (answer[:split], answer[split:]) if split >= 4 else (answer,
                                                                                      b"")
        try:
            if fault == "pass":
                writer.write(answer)
            elif fault == "reset_after":
                reset(writer)
                return
            elif fault == "cut":
                at = rng.randrange(1, max(2, len(answer)))
                record["cut_at"] = at
                writer.write(answer[:at])
            elif fault == "flip":
                if answer_body:
                    at = rng.randrange(len(answer_body))
                    changed = bytearray(answer_body)
                    changed[at] = (changed[at] + rng.randrange(1, 256)) % 256
                    record["flip_at"] = at
                    record["flip_to"] = changed[at]
                    writer.write(answer_head + bytes(changed))
                else:
                    writer.write(answer)
            elif fault == "trickle":
                seconds = rng.uniform(2.0, 30.0)
                record["seconds"] = round(seconds, 2)
                await self.trickle(writer, answer, seconds)
            elif fault == "hold":
                await asyncio.sleep(HOLD_SECONDS)
                writer.write(answer)
            elif fault == "head_only":
                writer.write(answer_head)
            elif fault == "empty_200":
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                             b"Content-Length: 0\r\nConnection: close\r\n\r\n")
            elif fault == "bad_gateway":
                writer.write(b"HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html\r\n"
                             b"Content-Length: %d\r\nConnection: close\r\n\r\n"
                             % len(BAD_GATEWAY_PAGE) + BAD_GATEWAY_PAGE)
            elif fault == "redirect":
                status = rng.choice(sorted(REDIRECT_REASONS))
                record["status"] = status
                # A relative address: the same scheme, host and port, the same path.
                writer.write(b"HTTP/1.1 %d %s\r\nLocation: %s\r\nContent-Length: 0\r\n"
                             b"Connection: close\r\n\r\n"
                             % (status, REDIRECT_REASONS[status].encode(), path.encode()))
            await writer.drain()
            writer.close()
        except (ConnectionError, OSError):
            record["client_gone"] = True

    @staticmethod
    async def trickle(writer: asyncio.StreamWriter, data: bytes, seconds: float) -> None:
        pieces = max(1, min(len(data), 60))
        size = max(1, -(-len(data) // pieces))
        for start in range(0, len(data), size):
            writer.write(data[start:start + size])
            await writer.drain()
            await asyncio.sleep(seconds / pieces)

    # --- the raw listener (TLS records) ----------------------------------------------------

    async def handle_raw(self, reader: asyncio.StreamReader,
                         writer: asyncio.StreamWriter) -> None:
        self.raw_connections += 1
        number = self.raw_connections
        rng = random.Random("%s|raw|%d" % (self.seed, number))
        fault = draw(rng, self.raw_mix)
        record: Dict[str, Any] = {"event": "connection", "listener": "raw", "number": number,
                                  "fault": fault, "start": round(time.time(), 3)}
        try:
            if self.in_outage():
                record["fault"] = "outage_reset"
                reset(writer)
                return
            if fault == "reset_before":
                reset(writer)
                return
            host, port = self.raw_upstream
            try:
                upstream_reader, upstream_writer = await asyncio.wait_for(
                    asyncio.open_connection(host, port), UPSTREAM_SECONDS)
            except (OSError, asyncio.TimeoutError):
                record["upstream_error"] = True
                reset(writer)
                return
            try:
                await self.relay_tls(fault, rng, reader, writer, upstream_reader,
                                     upstream_writer, record)
            finally:
                upstream_writer.close()
        finally:
            if not writer.is_closing():
                writer.close()
            record["end"] = round(time.time(), 3)
            self.write(record)

    async def relay_tls(self, fault: str, rng: random.Random, reader: asyncio.StreamReader,
                        writer: asyncio.StreamWriter, upstream_reader: asyncio.StreamReader,
                        upstream_writer: asyncio.StreamWriter, record: Dict[str, Any]) -> None:
        """Relays the client's bytes as they come and the server's record by record. The
        terminator speaks TLS 1.2 without session tickets, so the server's first application
        data record (type 23) is the start of the answer."""

        async def client_to_server() -> None:
            try:
                while True:
                    piece = await reader.read(65536)
                    if not piece:
                        break
                    upstream_writer.write(piece)
                    await upstream_writer.drain()
            except (ConnectionError, OSError):
                pass
            finally:
                try:
                    upstream_writer.write_eof()
                except (OSError, RuntimeError):
                    pass

        pump = asyncio.get_running_loop().create_task(client_to_server())
        answered = 0
        deadline = time.monotonic() + UPSTREAM_SECONDS
        try:
            while time.monotonic() < deadline:
                try:
                    header = await asyncio.wait_for(upstream_reader.readexactly(5),
                                                    deadline - time.monotonic())
                    payload = await asyncio.wait_for(
                        upstream_reader.readexactly(struct.unpack(">H", header[3:5])[0]),
                        deadline - time.monotonic())
                except (asyncio.IncompleteReadError, asyncio.TimeoutError, ConnectionError):
                    break
                data = header + payload
                if header[0] == 23:
                    answered += 1
                    if answered == 1:
                        if fault == "reset_after":
                            reset(writer)
                            return
                        if fault == "hold":
                            await asyncio.sleep(HOLD_SECONDS)
                        if fault == "flip":
                            at = rng.randrange(5, len(data))
                            changed = bytearray(data)
                            changed[at] ^= rng.randrange(1, 256)
                            record["flip_at"] = at
                            data = bytes(changed)
                        if fault == "cut":
                            at = rng.randrange(1, len(data))
                            record["cut_at"] = at
                            writer.write(data[:at])
                            await writer.drain()
                            writer.close()
                            return
                        if fault == "trickle":
                            seconds = rng.uniform(2.0, 30.0)
                            record["seconds"] = round(seconds, 2)
                            await self.trickle(writer, data, seconds)
                            continue
                writer.write(data)
                await writer.drain()
            writer.close()
        except (ConnectionError, OSError):
            record["client_gone"] = True
        finally:
            pump.cancel()

    # --- running ---------------------------------------------------------------------------

    async def run(self) -> None:
        http_server = await asyncio.start_server(self.handle_http, "127.0.0.1", 0,
                                                 reuse_address=True)
        self.http_port = http_server.sockets[0].getsockname()[1]
        if self.raw_upstream:
            raw_server = await asyncio.start_server(self.handle_raw, "127.0.0.1", 0,
                                                    reuse_address=True)
            self.raw_port = raw_server.sockets[0].getsockname()[1]
            self.servers = [raw_server, http_server]
            self.front_port = self.raw_port
        else:
            self.servers = [http_server]
            self.front_port = self.http_port
        print("listening on http://127.0.0.1:%d" % self.http_port, flush=True)
        if self.raw_upstream:
            print("raw listening on 127.0.0.1:%d" % self.raw_port, flush=True)
        stop = asyncio.Event()
        loop = asyncio.get_running_loop()
        for sig in (signal.SIGINT, signal.SIGTERM):
            loop.add_signal_handler(sig, stop.set)
        try:
            await asyncio.wait_for(stop.wait(), self.options.lifetime)
        except asyncio.TimeoutError:
            pass
        self.write({"event": "stop"})


def address(text: str) -> Tuple[str, int]:
    host, _, port = text.rpartition(":")
    if host not in ("127.0.0.1", "localhost", "::1"):
        raise argparse.ArgumentTypeError("only a loopback address: %s" % text)
    return host, int(port)


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--upstream", type=address, required=True,
                        help="the simulator, HOST:PORT on loopback")
    parser.add_argument("--raw-upstream", type=address,
                        help="a TLS terminator on loopback whose upstream is this proxy's http "
                        "listener; a raw listener in front of it gets --raw-mix")
    parser.add_argument("--seed", type=int, required=True)
    parser.add_argument("--mix", choices=sorted(MIXES), default="plain")
    parser.add_argument("--raw-mix", choices=sorted(MIXES), default="tls")
    parser.add_argument("--outage-chance", type=float, default=0.0,
                        help="chance that a forwarded payment starts an outage")
    parser.add_argument("--outage-seconds", type=float, default=25.0)
    parser.add_argument("--outage-gap", type=float, default=20.0,
                        help="seconds at least between the end of an outage and the next")
    parser.add_argument("--log", required=True, help="append one JSON line per connection")
    parser.add_argument("--lifetime", type=float, default=3600.0,
                        help="seconds after which the proxy ends itself")
    options = parser.parse_args(argv)
    asyncio.run(Proxy(options).run())
    return 0


if __name__ == "__main__":
    sys.exit(main())
