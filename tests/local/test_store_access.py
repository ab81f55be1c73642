"""Who reaches the local store: its owner alone, through the server that its
own folder started."""

from __future__ import annotations

import os
import shutil
import signal
import stat
import subprocess
import tempfile
from pathlib import Path

import pymongo
import pytest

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
    assert read.returncode != 0 and read.stdout == b"", read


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


# Listens on the socket path given, in place of whatever was there, and answers
# every request as a server would; prints "listening", then "request" for each.
IMPOSTOR = r"""
import os, socket, struct, sys
path = sys.argv[1]
body = b"\x01ok\x00" + struct.pack("<d", 1.0)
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
    conn.settimeout(2)
    try:
        header = conn.recv(16)
        if len(header) == 16:
            print("request", flush=True)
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


class Impostor:
    """IMPOSTOR on `path`, run by `prefix` (another user's, say)."""

    def __init__(self, path: str, prefix: list[str] = (), python: str = "python3"):
        self.proc = subprocess.Popen([*prefix, python, "-c", IMPOSTOR, path],
                                     stdout=subprocess.PIPE)
        assert self.proc.stdout.readline() == b"listening\n"

    def requests(self) -> int:
        """How many requests it was sent; it ends here."""
        self.proc.kill()
        return self.proc.communicate()[0].count(b"request")


@pytest.mark.parametrize("server_left", [False, True], ids=["server gone", "server left"])
def test_another_process_on_the_socket_is_never_used(store, server_left):
    added = store.run("add", "neo/42")
    assert added.status == 0, str(added)
    pid = store.server_pid()
    if not server_left:
        os.kill(pid, signal.SIGKILL)
        assert wait_gone(pid, 10)
    # It answers on the socket that the state file names, but it is not the process named.
    impostor = Impostor(store.state()["socket"])
    try:
        if server_left:
            # It holds the store: a command names it, and --stop ends it.
            store.told_until_stopped(
                f"scripts/varko: the local database server (process {pid}) holds "
                f"{store.data_dir / 'collection.mv.db'} but does not answer; scripts/varko "
                "--stop ends it", pid)
        listed = store.run("cards", timeout=60)
        assert listed.status == 0 and b"Guardian of the Paper Lanterns" in listed.out, \
            str(listed)
        assert store.server_pid() not in (pid, None)
    finally:
        assert impostor.requests() == 0
        if alive(pid):
            os.kill(pid, signal.SIGKILL)
    assert count(store.uri()) == 1


# Another user, in a folder whose rights its owner loosened: puts a state file of
# its own (0644) in place of the server's, naming its own socket there.
FOREIGN_STATE = r"""
import json, os, sys
folder, socket = sys.argv[1], sys.argv[2]
tmp = os.path.join(folder, "state.tmp")
with open(tmp, "w") as f:
    json.dump({"format": "varko-local-store 3", "pid": int(sys.argv[3]),
               "device": os.stat(folder).st_dev, "inode": os.stat(folder).st_ino,
               "socket": socket}, f)
os.chmod(tmp, 0o644)
os.replace(tmp, os.path.join(folder, "server.state"))
"""


@pytest.mark.parametrize("takes", ["state", "socket"])
def test_another_users_state_or_socket_is_never_used(open_store, as_other_user, takes):
    added = open_store.run("add", "neo/42")
    assert added.status == 0, str(added)
    folder = open_store.data_dir
    os.chmod(folder, 0o777)
    socket = folder / ("evil.sock" if takes == "state" else "server.sock")
    impostor = Impostor(str(socket), as_other_user.prefix, as_other_user.python)
    try:
        if takes == "state":
            put = as_other_user(as_other_user.python, "-c", FOREIGN_STATE, str(folder),
                                str(socket), str(impostor.proc.pid))
            assert put.returncode == 0, put
            told = (f"scripts/varko: {folder / 'server.state'} is another user's file (uid "
                    "65534): the local store uses none; remove it\n")
        else:
            told = (f"scripts/varko: {socket} is served by another user's process (uid 65534); "
                    "the local store never uses it, and scripts/varko --stop ends this "
                    "folder's own server\n")
        for args in (["--uri"], ["add", "neo/42"]):
            result = open_store.run(*args)
            assert (result.status, result.out, result.err) == (1, b"", told.encode()), \
                str(result)
        assert mode(folder) == 0o700
    finally:
        assert impostor.requests() == 0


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
