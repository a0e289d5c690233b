"""The HTTP side: /metrics, the probes /healthz and /readyz, and a landing page, over plain HTTP
or TLS.

Read-only by construction: GET and HEAD are the only methods served, and no path calls anything
that changes a card.
"""

from __future__ import annotations

import base64
import binascii
import datetime
import gzip
import html
import http.server
import socket
import socketserver
import ssl
import sys
import threading
from typing import Any, Callable, Optional

from prometheus_client.exposition import choose_encoder, gzip_accepted

from . import __version__, metrics
from .reader import Reader, Reading, Stopped
from .webconfig import WebConfig

# Seconds a connection may sit idle, or stall mid-request, before it is closed.
CONNECTION_TIMEOUT = 120.0
# gzip level 1 shrinks the text format about as well as 9 for a fraction of the CPU.
GZIP_LEVEL = 1
# How long the landing page waits for the first reading after the start.
LANDING_WAIT = 10.0
REALM = 'Basic realm="corvane-smi exporter", charset="UTF-8"'
NOT_READY = b"not ready: the first reading of the cards has not finished\n"


def render(reading: Reading, form: tuple[str, bool]) -> bytes:
    """One reading encoded in `form`: (Accept header, gzip or not)."""
    accept, compress = form
    encoder, _ = choose_encoder(accept)
    body = encoder(metrics.registry(reading))
    return gzip.compress(body, GZIP_LEVEL) if compress else body


def _landing(reading: Optional[Reading]) -> bytes:
    simulated = reading is not None and reading.simulated
    note = (
        "<p><strong>Simulated cards:</strong> the bundled simulator serves this host.</p>"
        if simulated
        else ""
    )
    return (
        '<!DOCTYPE html>\n<html><head><meta charset="utf-8">'
        "<title>corvane-smi exporter</title></head>\n<body>\n"
        "<h1>corvane-smi exporter</h1>\n"
        f"<p>Version {html.escape(__version__)}.</p>\n{note}\n"
        f"<pre>{html.escape(state(reading))}</pre>\n"
        '<ul><li><a href="metrics">Metrics</a></li>'
        '<li><a href="healthz">Liveness</a></li>'
        '<li><a href="readyz">Readiness</a></li></ul>\n'
        "</body></html>\n"
    ).encode()


def state(reading: Optional[Reading]) -> str:
    """The library's state as of the latest reading, for the landing page, which is behind the
    authentication: the probes tell nothing about the host."""
    if reading is None:
        return "library: no reading yet\n"
    when = datetime.datetime.fromtimestamp(reading.finished, datetime.timezone.utc)
    lines = [f"library: {'up' if reading.library_up else 'down'}, {reading.library}"]
    if reading.library_up:
        listed = "unknown" if reading.cards_listed is None else str(reading.cards_listed)
        lines.append(f"cards: {listed}" + (" (simulated)" if reading.simulated else ""))
        if reading.driver is not None:
            lines.append(f"driver: {reading.driver}")
    else:
        lines.append("init() is retried on each scrape")
    lines.append(f"last reading: {when:%Y-%m-%dT%H:%M:%S}Z, {reading.duration * 1e3:.1f} ms")
    return "\n".join(lines) + "\n"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = f"corvane-smi-exporter/{__version__}"
    timeout = CONNECTION_TIMEOUT
    # Headers and body go out in two writes; with Nagle's algorithm the body would wait for the
    # client's delayed ACK of the headers (40 ms on Linux).
    disable_nagle_algorithm = True
    server: Server

    def setup(self) -> None:
        super().setup()
        if isinstance(self.connection, ssl.SSLSocket):
            # In this connection's thread, so a slow handshake holds up no one else.
            self.connection.do_handshake()

    def log_message(self, format: str, *args: object) -> None:
        pass  # One line per scrape would drown the log.

    def _send(
        self, status: int, body: bytes, content_type: str, headers: tuple[tuple[str, str], ...] = ()
    ) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers + tuple(self.server.config.headers):
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _authorised(self) -> bool:
        config = self.server.config
        if not config.needs_auth:
            return True
        field = self.headers.get("Authorization", "")
        scheme, _, token = field.partition(" ")
        if scheme.lower() == "basic":
            try:
                user, sep, password = base64.b64decode(token, validate=True).decode().partition(":")
            except (binascii.Error, UnicodeDecodeError):
                sep = ""
            if sep and config.check(user, password):
                return True
        self._send(
            401, b"Unauthorized\n", "text/plain; charset=utf-8", (("WWW-Authenticate", REALM),)
        )
        return False

    def do_GET(self) -> None:
        path = self.path.split("?", 1)[0]
        reader = self.server.reader
        # The probes need no credentials and tell nothing about the host. Neither asks the
        # library: a driver fault must not make the exporter look dead and be restarted.
        if path == "/healthz":
            self._send(200, b"ok\n", "text/plain; charset=utf-8")
            return
        if path == "/readyz":
            if reader.last is None:
                self._send(503, NOT_READY, "text/plain; charset=utf-8")
            else:
                self._send(200, b"ready\n", "text/plain; charset=utf-8")
            return
        if not self._authorised():
            return
        if path == "/metrics":
            accept = self.headers.get("Accept", "")
            compressed = gzip_accepted(self.headers.get("Accept-Encoding", ""))
            form = (accept, compressed)
            try:
                reading, body = reader.read_body(form)
            except Stopped:
                self._send(503, b"The exporter is stopping.\n", "text/plain; charset=utf-8")
                self.close_connection = True
                return
            if body is None:
                body = render(reading, form)
            content_type = choose_encoder(accept)[1]
            extra = (("Content-Encoding", "gzip"),) if compressed else ()
            self._send(200, body, content_type, extra + (("Vary", "Accept, Accept-Encoding"),))
        elif path in ("/", "/index.html"):
            # Whether the cards are simulated is known from the first reading on.
            self._send(200, _landing(reader.first(LANDING_WAIT)), "text/html; charset=utf-8")
        else:
            self._send(404, b"Not found. Metrics are at /metrics.\n", "text/plain; charset=utf-8")

    do_HEAD = do_GET

    def _refuse(self) -> None:
        # The request's body is left unread, so the connection cannot carry another request.
        self._send(
            405,
            b"Method not allowed: this exporter only reads.\n",
            "text/plain; charset=utf-8",
            (("Allow", "GET, HEAD"), ("Connection", "close")),
        )

    def __getattr__(self, name: str) -> Any:
        # The base class answers a method without a do_ function with 501; every method but GET
        # and HEAD (POST, PUT, TRACE, PROPFIND, any token) is one this exporter refuses.
        if name.startswith("do_"):
            return self._refuse
        raise AttributeError(name)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    # Threads are joined on close, so a stop waits for the scrapes in flight.
    daemon_threads = False
    block_on_close = True
    allow_reuse_address = True  # TIME_WAIT only; a live listener still makes the bind fail.
    allow_reuse_port = False
    # Connections waiting to be accepted; the kernel caps it at net.core.somaxconn. Too short a
    # queue drops connections when many scrapers or probes arrive at once.
    request_queue_size = max(128, socket.SOMAXCONN)

    def __init__(
        self,
        host: str,
        port: int,
        reader: Reader,
        config: WebConfig,
        log: Callable[[str], None] = lambda line: print(line, file=sys.stderr, flush=True),
    ) -> None:
        self.reader = reader
        self.config = config
        self.log = log
        self._connections: set[socket.socket] = set()
        self._connections_lock = threading.Lock()
        self.address_family, address = _resolve(host, port)
        super().__init__(address, Handler, bind_and_activate=False)
        try:
            if self.address_family == socket.AF_INET6 and host in ("", "::"):
                # Also IPv4, as ":PORT" promises all interfaces.
                self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            self.server_bind()
            self.server_activate()
        except BaseException:
            self.server_close()
            raise

    def server_bind(self) -> None:
        # HTTPServer's own looks up the host's DNS name, which can stall without a resolver.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.host, self.port

    @property
    def host(self) -> str:
        return str(self.server_address[0])

    @property
    def port(self) -> int:
        return int(self.server_address[1])

    def get_request(self) -> tuple[socket.socket, object]:
        connection, address = self.socket.accept()
        if self.config.tls is not None:
            connection = self.config.tls.wrap_socket(
                connection, server_side=True, do_handshake_on_connect=False
            )
        with self._connections_lock:
            self._connections.add(connection)
        return connection, address

    def close_request(self, request: socket.socket) -> None:  # type: ignore[override]
        with self._connections_lock:
            self._connections.discard(request)
        super().close_request(request)

    def handle_error(self, request: object, client_address: object) -> None:
        error = sys.exc_info()[1]
        if isinstance(error, (OSError, ssl.SSLError)):
            return  # A client that went away or failed its handshake.
        self.log(f"error while serving {client_address}: {error!r}")

    def stop(self) -> None:
        """Stops accepting, ends idle keep-alive connections, waits for requests in flight."""
        self.shutdown()
        with self._connections_lock:
            connections = list(self._connections)
        for connection in connections:
            try:
                # Reading side only: a response being written still goes out whole. The plain
                # socket's call, since SSLSocket.shutdown would drop its TLS state first.
                socket.socket.shutdown(connection, socket.SHUT_RD)
            except OSError:
                pass
        self.server_close()


def _resolve(host: str, port: int) -> tuple[socket.AddressFamily, tuple[Any, ...]]:
    if host in ("", "::"):
        if socket.has_ipv6:
            try:
                socket.socket(socket.AF_INET6, socket.SOCK_STREAM).close()
                return socket.AF_INET6, ("::", port)
            except OSError:
                pass
        return socket.AF_INET, ("0.0.0.0", port)
    infos = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)
    family, _, _, _, address = infos[0]
    return family, address
