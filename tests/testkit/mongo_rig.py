"""Start and stop the MongoDB-compatible server (mongo-java-server) that the
tests and local runs use.

As a module:
    server = mongo_rig.start()          # in-memory, free loopback port
    server.uri                          # "mongodb://127.0.0.1:PORT/"
    server.stop()

From the shell, with the project's Python (scripts/venv.sh), whose pymongo
talks to the server:
    python -m testkit.mongo_rig serve [--h2 FILE]
        prints the URI on one line once the server answers, then runs until
        SIGTERM or SIGINT
    python -m testkit.mongo_rig run [--h2 FILE] -- COMMAND [ARG...]
        runs COMMAND with MONGODB_URI naming a fresh server, stops the server
        afterwards and exits with COMMAND's status
    python -m testkit.mongo_rig check-empty URI
        fails unless varko.cards on the server at URI is empty (needs pymongo)

The server is the local store's (scripts/local-store), built under BUILD_DIR
(--build-dir, else $VARKO_BUILD_DIR, else build/ at the top of the
repository); here it keeps its data in memory, or in an H2 file.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import java_server

from testkit import REPO_DIR


RigError = java_server.SetupError


def default_build_dir() -> Path:
    return Path(os.environ.get("VARKO_BUILD_DIR") or REPO_DIR / "build")


def _ping(uri: str, deadline: float) -> None:
    """Wait until the server answers a MongoDB ping."""
    import pymongo  # noqa: PLC0415

    wait = max(deadline - time.monotonic(), 1)
    client = pymongo.MongoClient(uri, serverSelectionTimeoutMS=wait * 1000)
    try:
        client.admin.command("ping")
    except pymongo.errors.PyMongoError as exc:
        raise RigError(f"server at {uri} did not answer: {exc}") from None
    finally:
        client.close()


class MongoRigServer:
    def __init__(self, proc: subprocess.Popen, uri: str, port: int,
                 log_path: Path):
        self.proc = proc
        self.uri = uri
        self.port = port
        self.log_path = log_path

    def alive(self) -> bool:
        return self.proc.poll() is None

    def stop(self, timeout: float = 20) -> None:
        """Stop the server; its log is removed unless it died on its own."""
        died = self.proc.poll() is not None
        if not died:
            self.proc.terminate()
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout):
            if stream is not None:
                stream.close()
        if not died:
            self.log_path.unlink(missing_ok=True)


# The server's options (`jvm` of start) that keep the data in the library's own
# in-memory collections, without the store's read by key, for comparing answers;
# and that keep an H2 file without the store's index by set.
STOCK_MEMORY = ("-Dvarko.store.stockMemory=true",)
NO_SET_INDEX = ("-Dvarko.store.setIndex=false",)


def start(build_dir: Path | None = None, h2_file: Path | None = None,
          timeout: float = 120, jvm: tuple[str, ...] = ()) -> MongoRigServer:
    """Start a server on a free port of 127.0.0.1 and wait until it answers.

    The server watches its standard input, so it stops by itself when this
    process goes away, however that happens.
    """
    build_dir = Path(build_dir or default_build_dir()).resolve()
    cmd = java_server.command(build_dir, "--watch-stdin", jvm=jvm)
    if h2_file is not None:
        h2_file = Path(h2_file)
        h2_file.parent.mkdir(parents=True, exist_ok=True)
        cmd += ["--h2", str(h2_file)]
    log_dir = build_dir / "rig" / "logs"
    log_dir.mkdir(parents=True, exist_ok=True)
    log_path = log_dir / f"mongo-server-{os.getpid()}-{time.time_ns()}.log"
    with open(log_path, "wb") as log:
        proc = subprocess.Popen(cmd, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=log,
                                start_new_session=True)

    line: list[bytes] = []
    reader = threading.Thread(target=lambda: line.append(proc.stdout.readline()),
                              daemon=True)
    reader.start()
    reader.join(timeout)
    uri = line[0].decode().strip() if line else ""
    if not uri.startswith("mongodb://"):
        proc.kill()
        proc.wait()
        raise RigError("mongo-java-server did not start; its log "
                       f"({log_path}):\n{log_path.read_text(errors='replace')}")
    port_text = uri[len("mongodb://"):].rstrip("/").rpartition(":")[2]
    server = MongoRigServer(proc, uri, int(port_text), log_path)
    try:
        _ping(uri, time.monotonic() + timeout)
    except Exception:
        server.stop()
        raise
    return server


@contextlib.contextmanager
def holding(servers: list[MongoRigServer], docs: list[dict]):
    """Yields the varko.cards collection of each of `servers`, each holding `docs`; stops them after."""
    import pymongo  # noqa: PLC0415

    clients = [pymongo.MongoClient(server.uri) for server in servers]
    try:
        for client in clients:
            for first in range(0, len(docs), 1000):
                client.varko.cards.insert_many(docs[first:first + 1000])
        yield [client.varko.cards for client in clients]
    finally:
        for client in clients:
            client.close()
        for server in servers:
            server.stop()


def _serve(args) -> int:
    server = start(args.build_dir, args.h2)
    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda *_: stop.set())
    print(server.uri, flush=True)
    while not stop.wait(0.5):
        if not server.alive():
            print(f"mongo-java-server stopped unexpectedly; see {server.log_path}",
                  file=sys.stderr)
            return 1
    server.stop()
    return 0


def _run(args) -> int:
    command = args.command
    if command and command[0] == "--":
        command = command[1:]
    if not command:
        print("mongo_rig run: no command given", file=sys.stderr)
        return 2
    server = start(args.build_dir, args.h2)
    try:
        env = dict(os.environ, MONGODB_URI=server.uri)
        child = subprocess.Popen(command, env=env)
        # The terminal's Ctrl-C reaches the child too; wait for it to end and
        # then stop the server, instead of dying first.
        old = signal.signal(signal.SIGINT, signal.SIG_IGN)
        try:
            status = child.wait()
        finally:
            signal.signal(signal.SIGINT, old)
    finally:
        server.stop()
    return status if status >= 0 else 128 - status


def held_cards(uri: str) -> int:
    """How many documents varko.cards holds on the server at `uri`."""
    import pymongo  # noqa: PLC0415

    client = pymongo.MongoClient(uri, serverSelectionTimeoutMS=10000)
    try:
        return client.varko.cards.estimated_document_count()
    finally:
        client.close()


def refusal(uri: str) -> str | None:
    """Why the tests must not run against the server at `uri` (its
    varko.cards holds documents, and the tests drop that collection), or
    None when they may."""
    held = held_cards(uri)
    if not held:
        return None
    return (f"varko.cards on the test server holds {held} documents; the tests drop "
            "that collection, so they only run against an empty one")


def _check_empty(args) -> int:
    reason = refusal(args.uri)
    if reason:
        print(f"mongo_rig: {reason}", file=sys.stderr)
        return 1
    return 0


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", type=Path, default=None)
    sub = parser.add_subparsers(dest="mode", required=True)
    serve = sub.add_parser("serve")
    serve.add_argument("--h2", type=Path, default=None)
    run = sub.add_parser("run")
    run.add_argument("--h2", type=Path, default=None)
    run.add_argument("command", nargs=argparse.REMAINDER)
    check = sub.add_parser("check-empty")
    check.add_argument("uri")
    args = parser.parse_args(argv)
    modes = {"serve": _serve, "run": _run, "check-empty": _check_empty}
    try:
        return modes[args.mode](args)
    except RigError as exc:
        print(f"mongo_rig: {exc}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
