"""Who reaches the local store: its owner alone, through the server that its
own folder started."""

from __future__ import annotations

import os
import shutil
import signal
import stat
import struct
import subprocess
import tempfile
import time
from pathlib import Path

import pymongo
import pytest

from testkit import peer
from testkit.localstore import LocalStore, alive, wait_gone

# Connects to, or binds, the socket path given: prints what came of it.
SOCKET_TRY = """
import socket, sys
s = socket.socket(socket.AF_UNIX)
try:
    getattr(s, sys.argv[1])(sys.argv[2])
except OSError as e:
    print(type(e).__name__)
else:
    print("done")
"""


def mode(path: Path) -> int:
    return stat.S_IMODE(os.lstat(path).st_mode)


def count(uri: str) -> int:
    client = pymongo.MongoClient(uri)
    try:
        return sum(card["varko_count"] for card in client.varko.cards.find())
    finally:
        client.close()


def test_only_the_owner_reaches_the_store(open_store, as_other_user):
    # Made loose by an earlier version: tightened on the next command.
    open_store.data_dir.mkdir(mode=0o755)
    os.chmod(open_store.data_dir, 0o755)
    (open_store.data_dir / "server.log").write_text("an earlier start\n")
    os.chmod(open_store.data_dir / "server.log", 0o644)

    added = open_store.run("add", "neo/42")
    assert added.status == 0, str(added)
    socket = open_store.state()["socket"]
    assert Path(socket).parent == open_store.data_dir
    assert mode(open_store.data_dir) == 0o700
    for path in open_store.data_dir.iterdir():
        if path.is_file():
            assert mode(path) == 0o600, path

    for action, path in (("connect", socket), ("bind", str(open_store.data_dir / "other.sock"))):
        tried = as_other_user(as_other_user.python, "-c", SOCKET_TRY, action, path)
        assert tried.stdout.strip() == b"PermissionError", tried
    read = as_other_user("cat", str(open_store.data_dir / "server.state"))
    assert read.returncode != 0 and b"secret" not in read.stdout, read


def test_a_squatted_socket_folder_is_passed_over(card_service, as_other_user):
    # A folder path too long for a socket: the socket goes into a short folder
    # of the user's own, where another user has taken the usual name first.
    base = Path(tempfile.mkdtemp(prefix="run-", dir="/tmp"))
    home = Path(tempfile.mkdtemp(prefix="varko-home-", dir="/tmp"))
    try:
        base.chmod(0o1777)
        squat = base / f"varko-{os.geteuid()}"
        made = as_other_user("mkdir", "-m", "777", str(squat))
        assert made.returncode == 0, made
        deep = home / ("d" * 60) / ("e" * 60)
        store = LocalStore(deep, card_service)
        store.env["XDG_RUNTIME_DIR"] = str(base)
        try:
            added = store.run("add", "neo/42")
            assert added.status == 0, str(added)
            socket = Path(store.state()["socket"])
            assert len(os.fsencode(socket)) <= 100
            assert socket.parent.parent == base and socket.parent != squat, socket
            assert mode(socket.parent) == 0o700 and socket.parent.stat().st_uid == os.geteuid()
            assert list(squat.iterdir()) == []
            assert count(store.uri()) == 1
            # Later servers listen in the same folder: none is left behind.
            for _ in range(2):
                store.stop()
                again = store.run("add", "neo/42")
                assert again.status == 0, str(again)
                assert Path(store.state()["socket"]) == socket
            assert [p.name for p in base.iterdir() if p != squat] == [socket.parent.name]
        finally:
            store.stop()
    finally:
        shutil.rmtree(base, ignore_errors=True)
        shutil.rmtree(home, ignore_errors=True)


def test_a_server_that_cannot_prove_itself_is_never_used(store):
    added = store.run("add", "neo/42")
    assert added.status == 0, str(added)
    pid = store.server_pid()
    os.kill(pid, signal.SIGKILL)
    assert wait_gone(pid, 10)
    # Another server now listens where the state file says, answering as the
    # pid that the file names, but without the file's secret.
    state = store.state()
    impostor = subprocess.Popen(
        ["python3", "-c", IMPOSTOR, state["socket"], str(state["pid"]), state["folder"]],
        stdout=subprocess.PIPE)
    try:
        assert impostor.stdout.readline() == b"listening\n"
        again = store.run("add", "neo/42")
        assert again.status == 0, str(again)
        assert store.server_pid() not in (pid, None)
        assert impostor.poll() is None or impostor.returncode == 0
    finally:
        impostor.kill()
        impostor.wait()
    assert count(store.uri()) == 2


# Answers every command with {pid, folder, proof, ok} and counts them.
IMPOSTOR = r"""
import os, socket, struct, sys
path, pid, folder = sys.argv[1], int(sys.argv[2]), sys.argv[3]
def field(kind, name, data):
    return kind + name.encode() + b"\0" + data
def string(name, text):
    data = text.encode() + b"\0"
    return field(b"\x02", name, struct.pack("<i", len(data)) + data)
body = (field(b"\x10", "pid", struct.pack("<i", pid)) + string("folder", folder)
        + string("proof", "0" * 64) + field(b"\x01", "ok", struct.pack("<d", 1.0)))
doc = struct.pack("<i", len(body) + 5) + body + b"\0"
try:
    os.unlink(path)
except FileNotFoundError:
    pass
server = socket.socket(socket.AF_UNIX)
server.bind(path)
server.listen()
print("listening", flush=True)
while True:
    conn, _ = server.accept()
    try:
        header = conn.recv(16)
        length, request, _, _ = struct.unpack("<iiii", header)
        rest = length - 16
        while rest > 0:
            rest -= len(conn.recv(rest))
        message = struct.pack("<I", 0) + b"\0" + doc
        conn.sendall(struct.pack("<iiii", 16 + len(message), 99, request, 2013) + message)
    except OSError:
        pass
    conn.close()
"""


def test_a_copied_folder_gets_its_own_server(store, card_service):
    added = store.run("add", "neo/42")
    assert added.status == 0, str(added)
    copy = LocalStore(store.home.parent / "copy", card_service)
    subprocess.run(["cp", "-a", str(store.home), str(copy.home)], check=True)
    try:
        more = copy.run("add", "neo/42")
        assert more.status == 0, str(more)
        assert copy.server_pid() != store.server_pid()
        assert count(store.uri()) == 1 and count(copy.uri()) == 2
    finally:
        copy.stop()


def test_uri_finds_and_removes_one_document_by_id(store):
    added = store.run("add", "neo/42", "neo/281")
    assert added.status == 0, str(added)
    uri = store.uri()
    assert uri.startswith("mongodb://%2F"), uri
    client = pymongo.MongoClient(uri)
    try:
        cards = client.varko.cards
        some = cards.find_one({}, sort=[("collectornumber", 1)])
        assert cards.find_one({"_id": some["_id"]})["name"] == some["name"]
        assert cards.delete_one({"_id": some["_id"]}).deleted_count == 1
        assert cards.count_documents({}) == 1
    finally:
        client.close()


def spinning_reply(request: int) -> bytes:
    # A sub-document of length -3 that steps back onto its own type byte.
    return peer.reply(request, peer.document(peer.element(0x03, "s", struct.pack("<i", -3)),
                                             peer.OK))


@pytest.mark.parametrize("server_left", [False, True], ids=["server gone", "server left"])
def test_a_peer_that_answers_malformed_frames_is_an_impostor(store, server_left):
    added = store.run("add", "neo/42")
    assert added.status == 0, str(added)
    pid = store.server_pid()
    if not server_left:
        os.kill(pid, signal.SIGKILL)
        assert wait_gone(pid, 10)
    hostile = peer.Peer(Path(store.state()["socket"]), spinning_reply)
    try:
        started = time.monotonic()
        listed = store.run("cards", timeout=60)
        took = time.monotonic() - started
        assert hostile.requests >= 1
        if server_left:
            # It holds the store: the command names it, and --stop ends it.
            assert listed.status == 1 and took < 30, (took, str(listed))
            assert listed.err == (f"scripts/varko: the local database server (process {pid}) "
                                  f"holds {store.data_dir / 'collection.mv.db'} but does not "
                                  "answer; scripts/varko --stop ends it\n").encode(), str(listed)
            stopped = store.run("--stop", timeout=60)
            assert stopped.status == 0 and f"(process {pid})".encode() in stopped.err, \
                str(stopped)
            assert wait_gone(pid, 10)
            listed = store.run("cards", timeout=60)
        assert listed.status == 0 and b"Guardian of the Paper Lanterns" in listed.out, \
            str(listed)
        assert store.server_pid() not in (pid, None)
    finally:
        hostile.close()
        if alive(pid):
            os.kill(pid, signal.SIGKILL)


def test_tightening_the_folder_meets_files_that_other_commands_rename(tmp_path):
    # A starter writes its record anew (a file renamed over the old) while
    # other commands tighten the folder: a file gone between the listing and
    # its chmod is no failure. Found as one failed command in 20 rounds of
    # concurrent first adds.
    import threading

    import local_store

    folder = tmp_path / "varko"
    folder.mkdir(mode=0o700)
    done = threading.Event()

    def rewrite():
        n = 0
        while not done.is_set():
            tmp = folder / f"server.starting.{n % 7}"
            tmp.write_bytes(b"{}")
            os.chmod(tmp, 0o644)
            os.replace(tmp, folder / "server.starting")
            n += 1

    writer = threading.Thread(target=rewrite)
    writer.start()
    try:
        for _ in range(3000):
            local_store._owner_only(folder)
    finally:
        done.set()
        writer.join()
