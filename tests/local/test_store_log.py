"""What server.log says: when a server started, why it ended, and whom it
refused; nothing else (the logging library's own warnings among it)."""

from __future__ import annotations

import os
import re
import signal
import time

import pytest

from testkit.localstore import wait_gone

STAMP = r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4} "
# A client that connects to the socket and asks for a ping: prints what came of it.
PING = """
import socket, struct, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(10)
s.connect(sys.argv[1])
body = b"\\x10ping\\x00\\x01\\x00\\x00\\x00\\x02$db\\x00\\x06\\x00\\x00\\x00admin\\x00\\x00"
doc = struct.pack("<i", 4 + len(body)) + body
msg = struct.pack("<I", 0) + b"\\x00" + doc
s.sendall(struct.pack("<iiii", 16 + len(msg), 1, 0, 2013) + msg)
try:
    print("answered" if s.recv(16) else "closed")
except OSError as e:
    print(type(e).__name__)
"""


def log_lines(store) -> list[str]:
    return (store.data_dir / "server.log").read_text().splitlines()


def end_by_stop(store, pid):
    assert store.run("--stop").status == 0


def end_by_signal(store, pid):
    os.kill(pid, signal.SIGTERM)


@pytest.mark.parametrize("end, reason", [
    (end_by_stop, "stopping: scripts/varko --stop"),
    (end_by_signal, "stopping: a signal (SIGTERM, SIGINT or SIGHUP) or the end of the process"),
])
def test_log_tells_the_start_and_the_end(store, end, reason):
    listed = store.run("cards")
    assert listed.status == 0, str(listed)
    pid = store.server_pid()
    end(store, pid)
    assert wait_gone(pid, 30)
    lines = log_lines(store)
    assert [re.sub(STAMP, "", line) for line in lines] == [
        f"INFO server - started: the store {store.data_dir / 'collection.mv.db'}, "
        f"listening on {store.data_dir / 'server.sock'} (process {pid})",
        f"INFO server - {reason}",
        "INFO server - stopped",
    ], lines
    assert all(re.match(STAMP, line) for line in lines), lines


def test_a_start_keeps_the_log_of_the_start_before(store):
    listed = store.run("cards", env={"VARKO_STORE_IDLE_MINUTES": "0.02"})
    assert listed.status == 0, str(listed)
    first = store.server_pid()
    assert wait_gone(first, 30)
    listed = store.run("cards")
    assert listed.status == 0, str(listed)
    kept = (store.data_dir / "server.log.1").read_text()
    assert f"(process {first})" in kept and "stopping: no command used it for 1 s" in kept, kept
    assert f"(process {store.server_pid()})" in log_lines(store)[0]


def test_log_tells_an_idle_end(store):
    listed = store.run("cards", env={"VARKO_STORE_IDLE_MINUTES": "0.05"})
    assert listed.status == 0, str(listed)
    assert wait_gone(store.server_pid(), 30)
    assert any(re.match(STAMP + r"INFO server - stopping: no command used it for 3 s$", line)
               for line in log_lines(store)), log_lines(store)


def test_log_tells_a_refused_peer(open_store, as_other_user):
    listed = open_store.run("cards")
    assert listed.status == 0, str(listed)
    socket = open_store.state()["socket"]
    # Rights loosened behind the server's back: the server itself still refuses the stranger.
    os.chmod(open_store.data_dir, 0o711)
    os.chmod(socket, 0o777)
    tried = as_other_user(as_other_user.python, "-c", PING, socket)
    os.chmod(open_store.data_dir, 0o700)
    assert tried.stdout.strip() in (b"closed", b"ConnectionResetError"), tried
    deadline = time.monotonic() + 10
    while not any("refused" in line for line in log_lines(open_store)):
        assert time.monotonic() < deadline, log_lines(open_store)
        time.sleep(0.1)
    assert any(re.match(STAMP + r"WARN server - refused a connection from user nobody$", line)
               for line in log_lines(open_store)), log_lines(open_store)
