"""A local stand-in for the card service, fast enough not to show in the
figures: HTTP/1.1 with keep-alive on 127.0.0.1, GET /cards/<path>/ answered
at once with a full card object (the shape of the sample reply among the
fuzz seeds, fuzz/corpus/reply/sample_reply.json) whose id, set, collector
number, name and prices follow from the path (its id may be given instead:
`ids`, by path, so that a refresh finds the card it asked for).
It counts the connections and requests it saw.

With `collection` (the default), POST /cards/collection takes up to 75 identifiers ({"id": ...} or {"set":
..., "collector_number": ...}) and answers a list of those cards, each made
as for its path (an id stands for the path it was given under in `ids`). It
holds the service's spacing of those requests: one that arrives less than
500 ms after the previous one is answered 429 with Retry-After: 1, and
counted in `too_soon`. Without it the service is a mirror of single cards,
and the POST gets 404.

    service = CardService(); service.start(); service.url ... service.stop()
"""

from __future__ import annotations

import asyncio
import json
import re
import threading
import time
import uuid
import zlib
from pathlib import Path

SAMPLE = Path(__file__).resolve().parents[1] / "fuzz" / "corpus" / "reply" / "sample_reply.json"
_PATH = re.compile(r"^/cards/(.+)/$")
COLLECTION = "/cards/collection"
MAX_IDENTIFIERS = 75
COLLECTION_SPACING = 0.5  # seconds
# How much earlier than the spacing a request may arrive: the time between
# sending and reading a request here varies, by more than 5 ms on a busy
# machine (this server shares a Python process with the bench).
ARRIVAL_SLACK = 0.025


class CardService:
    def __init__(self) -> None:
        self._card = json.loads(SAMPLE.read_text())
        self._loop: asyncio.AbstractEventLoop | None = None
        self._server: asyncio.base_events.Server | None = None
        self._thread: threading.Thread | None = None
        self._lock = threading.Lock()
        self.ids: dict[str, str] = {}
        self.connections = 0
        self.requests = 0
        self.collection = True
        self.collection_requests = 0
        self.too_soon = 0
        self._last_collection: float | None = None
        self.port = 0

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def counts(self) -> tuple[int, int]:
        with self._lock:
            return self.connections, self.requests

    def body_for(self, path: str) -> bytes:
        return json.dumps(self.card_for(path)).encode()

    def card_for(self, path: str) -> dict:
        card = dict(self._card)
        digest = zlib.crc32(path.encode())
        card["id"] = self.ids.get(path) or str(uuid.uuid5(uuid.NAMESPACE_URL, "card:" + path))
        parts = path.split("/")
        if len(parts) in (2, 3):  # set/number, and set/number/lang
            card["set"], card["collector_number"] = parts[:2]
        card["name"] = f"{self._card['name']} {digest % 10000}"
        with self._lock:
            served = self.requests
        card["prices"] = dict(self._card["prices"], eur="%.2f" % ((digest + served) % 5000 / 100),
                              eur_foil="%.2f" % ((digest + served) % 9000 / 100))
        return card

    def collection_reply(self, body: bytes, arrived: float) -> tuple[str, bytes, str]:
        """Status, body and extra header lines of a collection request."""
        with self._lock:
            last, self._last_collection = self._last_collection, arrived
            self.collection_requests += 1
            if last is not None and arrived - last < COLLECTION_SPACING - ARRIVAL_SLACK:
                self.too_soon += 1
                return "429 Too Many Requests", b'{"object":"error","status":429}', \
                    "Retry-After: 1\r\n"
            paths = {card_id: path for path, card_id in self.ids.items()}
        try:
            identifiers = json.loads(body)["identifiers"]
            assert isinstance(identifiers, list) and 0 < len(identifiers) <= MAX_IDENTIFIERS
        except (ValueError, KeyError, TypeError, AssertionError):
            return "422 Unprocessable Entity", b'{"object":"error","status":422}', ""
        data, not_found = [], []
        for identifier in identifiers:
            if "id" in identifier and identifier["id"] in paths:
                data.append(self.card_for(paths[identifier["id"]]))
            elif "set" in identifier:
                data.append(self.card_for(f"{identifier['set']}/"
                                          f"{identifier['collector_number']}"))
            else:
                not_found.append(identifier)
        reply = {"object": "list", "not_found": not_found, "data": data}
        return "200 OK", json.dumps(reply).encode(), ""

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        with self._lock:
            self.connections += 1
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                arrived = time.monotonic()
                lines = head.decode("latin-1").split("\r\n")
                line = lines[0].split()
                length = next((int(h.split(":", 1)[1]) for h in lines[1:]
                               if h.lower().startswith("content-length:")), 0)
                sent = await reader.readexactly(length) if length else b""
                with self._lock:
                    self.requests += 1
                match = _PATH.match(line[1]) if len(line) >= 2 and line[0] == "GET" else None
                extra = ""
                if match:
                    status, body = "200 OK", self.body_for(match.group(1))
                elif line[:2] == ["POST", COLLECTION] and self.collection:
                    status, body, extra = self.collection_reply(sent, arrived)
                else:
                    status, body = "404 Not Found", b'{"object":"error","status":404}'
                writer.write(f"HTTP/1.1 {status}\r\nContent-Type: application/json; charset=utf-8"
                             f"\r\n{extra}Content-Length: {len(body)}\r\n\r\n".encode() + body)
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()

    def start(self) -> "CardService":
        ready = threading.Event()

        def run() -> None:
            self._loop = asyncio.new_event_loop()
            self._server = self._loop.run_until_complete(
                asyncio.start_server(self._serve, "127.0.0.1", 0))
            self.port = self._server.sockets[0].getsockname()[1]
            ready.set()
            self._loop.run_forever()
            self._server.close()
            self._loop.run_until_complete(self._server.wait_closed())
            self._loop.close()

        self._thread = threading.Thread(target=run, daemon=True)
        self._thread.start()
        ready.wait(10)
        return self

    def stop(self) -> None:
        if self._loop is not None:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(10)
