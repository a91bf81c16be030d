"""Loopback servers for the tests: the gateway simulator and a server that answers only "OK"."""

from __future__ import annotations

import atexit
import http.server
import os
import socket
import subprocess
import threading
from typing import Optional

MERCHANT_NO = "8580000000001"
TERMINAL_ID = "10000001"
ACCESS_TOKEN = "python-test-token"


class Simulator:
    """qevopay-gateway (QEVOPAY_GATEWAY, else on PATH) on a free loopback port."""

    def __init__(self, *options: str) -> None:
        program = os.environ.get("QEVOPAY_GATEWAY", "qevopay-gateway")
        self._process = subprocess.Popen(
            [program, "--port", "0", "--quiet", "--merchant", MERCHANT_NO + ":" + ACCESS_TOKEN]
            + list(options),
            stdout=subprocess.PIPE,
            text=True,
        )
        # Stopped at the latest when the tests' process ends, also when a test run breaks off.
        atexit.register(self.stop)
        assert self._process.stdout is not None
        line = self._process.stdout.readline().strip()
        if not line.startswith("listening on http://127.0.0.1:"):
            self.stop()
            raise RuntimeError("the simulator did not start: %r" % line)
        self.base_address = line[len("listening on ") :]

    def stop(self) -> None:
        if self._process.poll() is None:
            self._process.terminate()
            try:
                self._process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
        if self._process.stdout is not None:
            self._process.stdout.close()


class _PlainOk(http.server.BaseHTTPRequestHandler):
    def do_POST(self) -> None:
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"OK")

    def log_message(self, format: str, *args: object) -> None:
        pass


class PlainOkServer:
    """Answers every POST with HTTP 200 and the text "OK", as a gateway without JSON might."""

    def __init__(self) -> None:
        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _PlainOk)
        self.base_address = "http://127.0.0.1:%d" % self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def stop(self) -> None:
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()


class RefusedPort:
    """A loopback port bound but not listening: every connection to it is refused."""

    def __init__(self) -> None:
        self._socket: Optional[socket.socket] = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._socket.bind(("127.0.0.1", 0))
        self.base_address = "http://127.0.0.1:%d" % self._socket.getsockname()[1]

    def stop(self) -> None:
        if self._socket is not None:
            self._socket.close()
            self._socket = None
