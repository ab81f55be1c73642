"""A stand-in for the Scryfall card service, served from this process.

It answers GET /cards/<path>/ over HTTP/1.1 with keep-alive (every reply has
a Content-Length; gzip when the client accepts it, as the real service does),
from card objects that the test registers. Per path it can instead answer
404, 429, 500, a 200 whose body is no card, or answer slowly, and queue
answers that go out once each ahead of that; it can stop listening after a
given number of replies. Every request is recorded with its raw path, headers,
client port and arrival time; a hook can run as each request arrives, before
it is answered.

Per path it can also break the transport: a reply cut off before its
Content-Length, a connection reset (before any reply, or halfway through the
body), a body trickled out in small pieces or at a given rate, no answer at
all, or a whole reply after which the kept-alive connection is reset.

With `collection` set it also offers POST /cards/collection, by the
service's rules: a JSON body (Content-Type application/json) {"identifiers":
[...]} of at most 75 identifiers, each {"id": ...} or {"set": ...,
"collector_number": ...}, answered with a list object whose "data" holds the
cards found (a set code and number give the English printing) and whose
"not_found" holds the identifiers left. Without it the service is a mirror
that serves single cards only: the POST gets 404. Its answers can be
scripted one request at a time (`answer_collection`), faults included, and
held strictly to the service's spacing (`hold_to_spacing`).

A GET that no registered path answers is resolved as the service resolves
its other lookups: multiverse/<n>, mtgo/<n>, arena/<n>, tcgplayer/<n> and
cardmarket/<n> (the first segment in any case) find the registered card
with that number. Those are GETs only: in a collection request, set
"multiverse" is a set code like any other, and no set has it.

Collector numbers are compared in one Unicode form (NFC), by GET and in a
collection request alike, while the list answers a card's collector number
in the form the card has. That the real service does so is an assumption:
it cannot be measured offline.

`unaccepted_port` is a loopback port where connecting never completes.
"""

from __future__ import annotations

import gzip
import io
import json
import socket
import ssl
import struct
import sys
import threading
import time
import unicodedata
import urllib.parse
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PREFIX = "/cards/"
COLLECTION = "/cards/collection"
MAX_IDENTIFIERS = 75

# The service's lookups by another number than set and collector number: the
# first segment of the path, and the card's member that holds the number.
OTHER_LOOKUPS = {"multiverse": "multiverse_ids", "mtgo": "mtgo_id", "arena": "arena_id",
                 "tcgplayer": "tcgplayer_id", "cardmarket": "cardmarket_id"}


def _one_form(text: str) -> str:
    return unicodedata.normalize("NFC", text)


def _path_key(path: str) -> tuple[str, ...]:
    """A path as the service reads it: segments percent-decoded; of a
    set/number, the set code in any case and the number in one Unicode form."""
    segments = [urllib.parse.unquote(s, errors="surrogateescape") for s in path.split("/")]
    if len(segments) == 2:
        segments = [segments[0].lower(), _one_form(segments[1])]
    return tuple(segments)

_REASONS = {400: "bad_request", 404: "not_found", 415: "unsupported_media_type",
            422: "validation_error", 429: "rate_limited", 500: "internal_error"}


def _error_body(status: int, details: str) -> bytes:
    """A reply body in the service's error format."""
    return json.dumps({"object": "error", "code": _REASONS.get(status, "error"),
                       "status": status, "details": details}).encode()


# What a path that serves no card gets.
_NOT_FOUND = _error_body(404, "No card found")


@dataclass
class Request:
    method: str
    path: str  # raw request target, as sent
    headers: list[tuple[str, str]]
    client_port: int
    arrived: float  # time.monotonic()
    body: bytes = b""

    def header(self, name: str) -> list[str]:
        return [v for k, v in self.headers if k.lower() == name.lower()]


# Transport faults that answer() takes.
CUT_OFF = "cut-off"  # headers promise the whole body, half is sent, then a clean close
RESET = "reset"  # the connection is reset once the request has been read
RESET_IN_BODY = "reset-in-body"  # half the body, then a reset
RESET_AFTER = "reset-after"  # the whole reply (keep-alive), then a reset
TRICKLE = "trickle"  # the body goes out a few bytes at a time (or at answer()'s rate)
SILENT = "silent"  # the request is read and never answered; the connection stays open


@dataclass
class _Answer:
    status: int = 200
    body: bytes = b""
    delay: float = 0.0
    headers: list[tuple[str, str]] = field(default_factory=list)
    fault: str | None = None
    rate: int | None = None  # bytes a second, for TRICKLE
    burst: int | None = None  # bytes at a time, for TRICKLE at a rate
    compress: bool = True


# A scripted collection answer: its body, or a function of the list that the
# service would have answered (a dict) that gives the body.
_CollectionBody = bytes | str | Callable[[dict], bytes | str] | None


@dataclass
class FakeCardService:
    requests: list[Request] = field(default_factory=list)
    collection: bool = False  # offers POST /cards/collection
    # Called with the number of requests so far (counting this one) and the
    # request, in the handler's thread, before the reply goes out.
    on_request: Callable[[int, Request], None] | None = None

    def __post_init__(self):
        self._answers: dict[str, _Answer] = {}
        self._cards: dict[str, dict] = {}  # by id, as registered by add_card
        self._collection_script: list[tuple[_Answer, _CollectionBody]] = []
        self._once: dict[str, list[_Answer]] = {}
        self._lock = threading.Lock()
        self._close_after: int | None = None
        self._spacing: float | None = None
        self._last_collection: float | None = None
        self.too_soon = 0  # collection requests answered 429 for coming early
        self._answered = 0
        self._connections: set[socket.socket] = set()
        self._server: ThreadingHTTPServer | None = None
        self._closed = threading.Event()
        self._thread: threading.Thread | None = None
        self.scheme = "http"

    # ---- what the service answers -------------------------------------

    def add_card(self, card: dict, *paths: str) -> None:
        """Serve `card` under the given paths; by default under set/number
        and under its id, as the real service does."""
        if not paths:
            paths = (f"{card['set']}/{card['collector_number']}", card["id"])
        body = json.dumps(card).encode()
        with self._lock:
            if "id" in card:
                self._cards[card["id"]] = card
            for path in paths:
                self._answers[path] = _Answer(200, body)

    def answer(self, path: str, status: int = 200, body: bytes | str | None = None,
               delay: float = 0.0, headers: list[tuple[str, str]] | None = None,
               fault: str | None = None, rate: int | None = None,
               compress: bool = True, once: bool = False,
               burst: int | None = None) -> None:
        """Answer `path` (the raw text between /cards/ and the closing /)
        with `status` and `body`, after `delay` seconds, with extra `headers`
        and one of the transport faults above (a TRICKLE at `rate` bytes a
        second when given, `burst` bytes at a time when given). Replies with a
        fault, and those without `compress`, are sent as `body` stands. With
        `once`, the answer goes to one request only, ahead of the standing
        answer and of the answers queued after it."""
        if body is None:
            body = _error_body(status, "fake")
        if isinstance(body, str):
            body = body.encode()
        answer = _Answer(status, body, delay, list(headers or []), fault, rate, burst, compress)
        with self._lock:
            if once:
                self._once.setdefault(path, []).append(answer)
            else:
                self._answers[path] = answer

    def answer_collection(self, status: int = 200, body: _CollectionBody = None,
                          headers: list[tuple[str, str]] | None = None,
                          fault: str | None = None, times: int = 1) -> None:
        """Answer the next `times` collection requests (after those scripted
        before) with `status`, extra `headers` and one of the transport
        faults; the body is `body`, or `body(the list it would have
        answered)`, or that list itself when `body` is None and the status is
        200. Later requests are answered by the rules again."""
        with self._lock:
            for _ in range(times):
                self._collection_script.append(
                    (_Answer(status, b"", 0.0, list(headers or []), fault), body))

    def hold_to_spacing(self, seconds: float) -> None:
        """From now on, answer 429 to a collection request that arrives less
        than `seconds` after the collection request before it (the first one
        from now is never early), as a service that limits its clients does."""
        with self._lock:
            self._spacing, self._last_collection = seconds, None

    @property
    def collection_requests(self) -> list[Request]:
        with self._lock:
            return [r for r in self.requests if r.method == "POST" and r.path == COLLECTION]

    @property
    def lookups(self) -> list[Request]:
        """The requests but the collection requests: on a mirror, every
        lookup after the one collection request that it refuses."""
        with self._lock:
            return [r for r in self.requests if not (r.method == "POST" and r.path == COLLECTION)]

    def close_after(self, replies: int) -> None:
        """Stop listening, and drop every connection, once `replies` more
        requests have been answered."""
        with self._lock:
            self._close_after = self._answered + replies

    # ---- running ------------------------------------------------------

    @property
    def port(self) -> int:
        return self._server.server_address[1]

    @property
    def url(self) -> str:
        return f"{self.scheme}://127.0.0.1:{self.port}"

    def start(self, tls_context: ssl.SSLContext | None = None) -> "FakeCardService":
        service = self

        class Handler(_Handler):
            owner = service

        self._server = _Server(("127.0.0.1", 0), Handler)
        # Stamped from the listening socket on: a request that arrives before its connection
        # is accepted is stamped too.
        _stamp_arrivals(self._server.socket)
        if tls_context is not None:
            self._server.socket = tls_context.wrap_socket(self._server.socket,
                                                          server_side=True)
            self.scheme = "https"
        self._thread = threading.Thread(
            target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
            daemon=True)
        self._thread.start()
        return self

    def close(self, keep: socket.socket | None = None) -> None:
        """Stop listening and drop the open connections (but `keep`): a later
        connection attempt is refused. Safe to call more than once."""
        server = self._server
        if server is None:
            return
        self._closed.set()
        if self._thread is not None and self._thread.is_alive():
            server.shutdown()
        server.server_close()
        with self._lock:
            conns = [c for c in self._connections if c is not keep]
        for conn in conns:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    # ---- handler callbacks ----------------------------------------------

    def _lookup(self, path: str) -> _Answer:
        with self._lock:
            queued = self._once.get(path)
            answer = queued.pop(0) if queued else self._answers.get(path)
        return answer or self._lookup_by_rules(path) or _Answer(404, _NOT_FOUND)

    def _lookup_by_rules(self, path: str) -> _Answer | None:
        """A path that no registered one answers as it stands: a registered
        path that reads the same (escaped otherwise, another Unicode form of
        the collector number), or one of the other lookups."""
        key = _path_key(path)
        with self._lock:
            for registered, answer in self._answers.items():
                if _path_key(registered) == key:
                    return answer
            cards = list(self._cards.values())
        if len(key) != 2 or key[0].lower() not in OTHER_LOOKUPS:
            return None
        member = OTHER_LOOKUPS[key[0].lower()]
        for card in cards:
            held = card.get(member)
            numbers = held if isinstance(held, list) else [held]
            if key[1] in (str(n) for n in numbers if n is not None):
                return _Answer(200, json.dumps(card).encode())
        return None

    def _resolve(self, identifier) -> dict | None:
        """The card that one collection identifier names, as the service
        resolves it: by id exactly; by set code (in any case) and collector
        number, the English printing first."""
        if not isinstance(identifier, dict):
            return None
        with self._lock:
            cards = list(self._cards.values())
        if set(identifier) == {"id"}:
            return next((c for c in cards if c.get("id") == identifier["id"]), None)
        if set(identifier) == {"set", "collector_number"}:
            code, number = identifier["set"], identifier["collector_number"]
            if not isinstance(code, str) or not isinstance(number, str):
                return None
            matches = [c for c in cards if str(c.get("set", "")).lower() == code.lower()
                       and _one_form(str(c.get("collector_number"))) == _one_form(number)]
            matches.sort(key=lambda c: c.get("lang", "en") != "en")
            return matches[0] if matches else None
        return None

    def _collection_answer(self, request: Request) -> _Answer:
        """The answer to a collection request: scripted, or by the rules."""
        with self._lock:
            previous, self._last_collection = self._last_collection, request.arrived
            if (self._spacing is not None and previous is not None
                    and request.arrived - previous < self._spacing):
                self.too_soon += 1
                return _Answer(429, _error_body(429, "Too many requests"),
                               headers=[("Retry-After", "1")])
            scripted = self._collection_script.pop(0) if self._collection_script else None
        if not self.collection and scripted is None:
            return _Answer(404, _NOT_FOUND)
        ruled = self._collection_by_rules(request)
        if scripted is None:
            return ruled
        answer, body = scripted
        if callable(body):
            body = body(json.loads(ruled.body)) if ruled.status == 200 else ruled.body
        elif body is None:
            body = ruled.body if answer.status == 200 else _error_body(answer.status, "fake")
        answer.body = body.encode() if isinstance(body, str) else body
        return answer

    def _collection_by_rules(self, request: Request) -> _Answer:
        def refused(status: int, details: str) -> _Answer:
            return _Answer(status, _error_body(status, details))

        content_type = (request.header("Content-Type") or [""])[0]
        if content_type.split(";")[0].strip().lower() != "application/json":
            return refused(415, "Content-Type must be application/json")
        try:
            identifiers = json.loads(request.body)["identifiers"]
        except (ValueError, KeyError, TypeError):
            return refused(400, "The body is no JSON object with identifiers")
        if not isinstance(identifiers, list) or not identifiers:
            return refused(422, "identifiers must be a non-empty list")
        if len(identifiers) > MAX_IDENTIFIERS:
            return refused(422, f"At most {MAX_IDENTIFIERS} identifiers")
        data, not_found = [], []
        for identifier in identifiers:
            card = self._resolve(identifier)
            if card is None:
                not_found.append(identifier)
            else:
                data.append(card)
        reply = {"object": "list", "not_found": not_found, "data": data}
        return _Answer(200, json.dumps(reply).encode())

    def _answered_one(self) -> bool:
        """Count a reply; True when the service is to close now."""
        with self._lock:
            self._answered += 1
            return self._close_after is not None and self._answered >= self._close_after


# Linux stamps each packet as it arrives when asked to (SO_TIMESTAMP) and
# hands the stamp over with the bytes (recvmsg). The handler's thread reads a
# request when it is next scheduled, which on a loaded machine lagged the
# arrival by up to 15 ms; the kernel's stamp does not. Elsewhere (and behind
# TLS) the thread's own time stands.
_SO_TIMESTAMP = 29
_TIMEVAL = struct.Struct("@ll")


class _StampedReader(io.RawIOBase):
    """A connection's bytes, with the arrival of the last ones read."""

    def __init__(self, conn: socket.socket):
        self._conn = conn
        self.arrived: float | None = None

    def readable(self) -> bool:
        return True

    def readinto(self, buffer) -> int:
        size, ancillary, _, _ = self._conn.recvmsg_into([buffer],
                                                       socket.CMSG_SPACE(_TIMEVAL.size))
        self.arrived = None  # no stamp, no arrival but the reader's
        for level, kind, data in ancillary:
            if (level, kind) == (socket.SOL_SOCKET, _SO_TIMESTAMP):
                seconds, micros = _TIMEVAL.unpack(data[:_TIMEVAL.size])
                now = time.monotonic()
                # Never later than now, whatever the wall clock did meanwhile.
                self.arrived = min(now, now - (time.time() - (seconds + micros / 1e6)))
        return size


def _stamp_arrivals(sock: socket.socket) -> bool:
    if not sys.platform.startswith("linux") or isinstance(sock, ssl.SSLSocket):
        return False
    try:
        sock.setsockopt(socket.SOL_SOCKET, _SO_TIMESTAMP, 1)
    except OSError:
        return False
    return True


def _stamped_reader(conn: socket.socket) -> _StampedReader | None:
    return _StampedReader(conn) if _stamp_arrivals(conn) else None


class _Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that went away (the program ended, gave up or reset the
        # connection) is part of the tests, not a fault of the service's.
        if isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLEOFError)):
            return
        super().handle_error(request, client_address)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    owner: FakeCardService

    def log_message(self, format, *args):  # noqa: A002 - quiet
        pass

    def setup(self):
        super().setup()
        self._stamps = _stamped_reader(self.connection)
        if self._stamps is not None:
            self.rfile.close()
            self.rfile = io.BufferedReader(self._stamps)
        with self.owner._lock:
            self.owner._connections.add(self.connection)

    def finish(self):
        with self.owner._lock:
            self.owner._connections.discard(self.connection)
        super().finish()

    def parse_request(self):
        # Called as soon as the request line has been read: the closest
        # moment to the request's arrival, but for the kernel's own stamp.
        stamped = self._stamps.arrived if self._stamps is not None else None
        self._arrived = stamped if stamped is not None else time.monotonic()
        return super().parse_request()

    def _record(self) -> Request:
        arrived = self._arrived
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        request = Request(self.command, self.path, list(self.headers.items()),
                          self.client_address[1], arrived, body)
        with self.owner._lock:
            self.owner.requests.append(request)
            count = len(self.owner.requests)
        if self.owner.on_request is not None:
            self.owner.on_request(count, request)
        return request

    def do_GET(self):  # noqa: N802
        self._record()
        answer = _Answer(404, _NOT_FOUND)
        if self.path.startswith(PREFIX) and self.path.endswith("/"):
            answer = self.owner._lookup(self.path[len(PREFIX):-1])
        self._answer(answer)

    def _answer(self, answer: _Answer) -> None:
        if answer.delay:
            time.sleep(answer.delay)
        if answer.fault is None:
            self._reply(answer.status, answer.body, answer.headers, answer.compress)
        else:
            self._faulty_reply(answer)

    def _reset(self) -> None:
        """Drop the connection with a TCP reset instead of a clean close."""
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                   struct.pack("ii", 1, 0))
        self.close_connection = True
        # The socket closes for real only once its files are closed too.
        for stream in (self.wfile, self.rfile):
            try:
                stream.close()
            except OSError:
                pass
        self.connection.close()
        self.wfile = io.BytesIO()  # what the handler still flushes goes nowhere

    def _faulty_reply(self, answer: _Answer) -> None:
        self.owner._answered_one()
        if answer.fault == RESET:
            self._reset()
            return
        if answer.fault == SILENT:
            self.owner._closed.wait(300)
            self.close_connection = True
            return
        body = answer.body
        self._send_head(answer.status, answer.headers, len(body))
        self.wfile.flush()
        if answer.fault == TRICKLE and answer.rate:
            step = answer.burst or max(1, answer.rate // 10)
            try:
                for at in range(0, len(body), step):
                    if self.owner._closed.wait(step / answer.rate):
                        break
                    self.wfile.write(body[at:at + step])
                    self.wfile.flush()
            except OSError:  # the client gave up
                pass
            self.close_connection = True
            return
        if answer.fault == TRICKLE:
            step = max(1, len(body) // 20)
            for at in range(0, len(body), step):
                self.wfile.write(body[at:at + step])
                self.wfile.flush()
                time.sleep(0.03)
            return
        if answer.fault == RESET_AFTER:
            self.wfile.write(body)
            self.wfile.flush()
            time.sleep(0.05)  # let the reply reach the client first
            self._reset()
            return
        self.wfile.write(body[:len(body) // 2])
        self.wfile.flush()
        if answer.fault == RESET_IN_BODY:
            time.sleep(0.05)
            self._reset()
        else:  # CUT_OFF
            self.close_connection = True

    def do_POST(self):  # noqa: N802
        request = self._record()
        if self.path != COLLECTION:
            self._reply(405, b"")
            return
        self._answer(self.owner._collection_answer(request))

    def do_HEAD(self):  # noqa: N802
        self._record()
        self._reply(405, b"")

    do_PUT = do_DELETE = do_HEAD

    def _reply(self, status: int, body: bytes,
               headers: list[tuple[str, str]] = (), compress: bool = True) -> None:
        closing = self.owner._answered_one()
        if closing:
            # Stop accepting before this reply goes out, so the client's
            # next attempt finds the port closed; this connection closes
            # right after the reply.
            self.owner.close(keep=self.connection)
            self.close_connection = True
        if body and compress and "gzip" in self.headers.get("Accept-Encoding", ""):
            body = gzip.compress(body)
            headers = [("Content-Encoding", "gzip"), *headers]
        self._send_head(status, headers, len(body), closing)
        self.wfile.write(body)
        self.wfile.flush()

    def _send_head(self, status: int, headers, length: int, closing: bool = False) -> None:
        """The status line and headers of a JSON reply of `length` bytes, with
        the extra `headers` before Content-Length; with `closing`, the
        connection is announced to close after it."""
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(length))
        if closing:
            self.send_header("Connection", "close")
        self.end_headers()


@contextmanager
def unaccepted_port() -> Iterator[int]:
    """A loopback port whose listener never accepts and whose queue is full,
    so that a connection attempt there waits until the client gives up."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        port = listener.getsockname()[1]
        fillers = []
        try:
            for _ in range(3):
                filler = socket.socket()
                fillers.append(filler)
                filler.setblocking(False)
                try:
                    filler.connect(("127.0.0.1", port))
                except BlockingIOError:
                    pass
            time.sleep(0.1)
            yield port
        finally:
            for filler in fillers:
                filler.close()
