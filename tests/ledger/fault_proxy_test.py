"""The fault proxy's faults, each alone, between a client and a small loopback upstream: what
reaches the upstream and what comes back. A proxy whose faults did nothing would make every
ledger run pass."""

from __future__ import annotations

import argparse
import asyncio
import os
import shutil
import socket
import sys
import tempfile
import threading
import unittest
from typing import Callable, Optional, Tuple

TREE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(TREE, "tools", "fault-proxy"))

import fault_proxy  # noqa: E402

ANSWER_BODY = b'{"return_code":"01","result_code":"01","return_msg":"ok"}'
ANSWER = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
          b"Connection: close\r\n\r\n" % len(ANSWER_BODY) + ANSWER_BODY)
REQUEST_BODY = b'{"terminal_trace":"X1","terminal_id":"T01"}'
REQUEST = (b"POST /qevo/pay/110/query HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n"
           b"\r\n" % len(REQUEST_BODY) + REQUEST_BODY)

# fault: (reaches the upstream, what the client reads: "answer", "reset", a prefix of the
# answer, or the status line it starts with)
CASES = {
    "pass": (True, "answer"),
    "reset_before": (False, "reset"),
    "reset_after": (True, "reset"),
    "cut": (True, "cut"),
    "flip": (True, "changed"),
    "head_only": (True, "head"),
    "empty_200": (True, b"HTTP/1.1 200 OK"),
    "redirect": (True, b"HTTP/1.1 30"),
}


class Upstream:
    """Answers every request with ANSWER and counts them."""

    def __init__(self) -> None:
        self.requests = 0
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self) -> None:
        while True:
            try:
                connection, _ = self.server.accept()
            except OSError:
                return
            with connection:
                connection.settimeout(5)
                data = b""
                while not data.endswith(REQUEST_BODY):
                    piece = connection.recv(4096)
                    if not piece:
                        break
                    data += piece
                self.requests += 1
                connection.sendall(ANSWER)


def start_proxy(mix: str, upstream: int, log: str) -> Tuple[int, Callable[[], None]]:
    """The proxy's http listener on a loop of its own; answers its port and how to stop it."""
    options = argparse.Namespace(
        seed=1, mix=mix, raw_mix="tls", upstream=("127.0.0.1", upstream), raw_upstream=None,
        outage_chance=0.0, outage_seconds=1.0, outage_gap=0.0, log=log, lifetime=60.0)
    loop = asyncio.new_event_loop()
    proxy = fault_proxy.Proxy(options)
    started = threading.Event()
    stopping = asyncio.Event()

    async def serve() -> None:
        server = await asyncio.start_server(proxy.handle_http, "127.0.0.1", 0)
        proxy.servers = [server]
        proxy.front_port = server.sockets[0].getsockname()[1]
        started.set()
        await asyncio.wait_for(stopping.wait(), 60)
        server.close()
        await server.wait_closed()

    thread = threading.Thread(target=lambda: loop.run_until_complete(serve()), daemon=True)
    thread.start()
    started.wait(5)

    def stop() -> None:
        loop.call_soon_threadsafe(stopping.set)
        thread.join(10)
        proxy.log_file.close()

    return proxy.front_port, stop


def exchange(port: int) -> Optional[bytes]:
    """The client's side: the request sent, everything read; None for a reset."""
    with socket.create_connection(("127.0.0.1", port), 5) as connection:
        connection.settimeout(10)
        connection.sendall(REQUEST)
        data = b""
        try:
            while True:
                piece = connection.recv(4096)
                if not piece:
                    return data
                data += piece
        except ConnectionResetError:
            return None


class FaultProxyTest(unittest.TestCase):
    def test_each_fault(self) -> None:
        folder = tempfile.mkdtemp(prefix="qevopay-proxy-")
        self.addCleanup(shutil.rmtree, folder)
        for fault, (reaches, reads) in CASES.items():
            with self.subTest(fault=fault):
                fault_proxy.MIXES["only"] = {fault: 1}
                upstream = Upstream()
                port, stop = start_proxy("only", upstream.port, os.path.join(folder, fault))
                try:
                    data = exchange(port)
                finally:
                    stop()
                    upstream.server.close()
                self.assertEqual(upstream.requests, 1 if reaches else 0)
                if reads == "reset":
                    self.assertIsNone(data)
                    continue
                self.assertIsNotNone(data)
                if reads == "answer":
                    self.assertEqual(data, ANSWER)
                elif reads == "cut":
                    self.assertTrue(0 < len(data) < len(ANSWER) and ANSWER.startswith(data))
                elif reads == "changed":
                    self.assertEqual(len(data), len(ANSWER))
                    self.assertEqual(sum(a != b for a, b in zip(data, ANSWER)), 1)
                elif reads == "head":
                    self.assertEqual(data, ANSWER[: ANSWER.index(b"\r\n\r\n") + 4])
                else:
                    self.assertTrue(data.startswith(reads), data)
                with open(os.path.join(folder, fault), encoding="utf-8") as log:
                    self.assertIn('"fault": "%s"' % fault, log.read())

    def test_the_same_seed_draws_the_same_faults(self) -> None:
        mix = fault_proxy.MIXES["plain"]
        draws = [[fault_proxy.draw(fault_proxy.random.Random("7|T01|%d" % n), mix)
                  for n in range(200)] for _ in range(2)]
        self.assertEqual(draws[0], draws[1])
        self.assertGreater(len(set(draws[0])), 8)


if __name__ == "__main__":
    unittest.main()
