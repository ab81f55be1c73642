"""Data folders wherever the system allows one, however reached, and the
servers that earlier versions left running in them."""

from __future__ import annotations

import json
import os
import subprocess
import time

import pytest

import java_server
import store_lock

from testkit.cards import CREATURE, card_line
from testkit.localstore import REPO_DIR, LocalStore, wait_gone


@pytest.mark.parametrize("name", ["line\nbreak", "line\u2028separator", "feed\x0cand\rreturn"],
                         ids=["newline", "U+2028", "form feed and return"])
def test_a_folder_whose_path_holds_a_line_break(tmp_path, card_service, name):
    store = LocalStore(tmp_path / name, card_service)
    try:
        added = store.run("add", "neo/42", timeout=60)
        assert added.status == 0 and added.err == b"", str(added)
        first = store.server_pid()
        listed = store.run("cards", timeout=60)
        assert listed.status == 0 and card_line(CREATURE) in listed.out and listed.err == b"", str(listed)
        assert store.server_pid() == first
    finally:
        store.stop()


def test_a_path_in_a_message_cannot_steer_the_terminal(tmp_path, card_service):
    store = LocalStore(tmp_path / "a\x1b[2Jb\nc", card_service)
    store.data_dir.mkdir(parents=True)
    (store.data_dir / "collection.mv.db").write_bytes(b"H:2,not a store\n" * 4096)
    failed = store.run("cards", timeout=60)
    assert failed.status == 1, str(failed)
    assert failed.err.count(b"\n") == 1 and b"\x1b" not in failed.err, str(failed)
    assert b"/a\\x1b[2Jb\\nc/varko/server.log" in failed.err, str(failed)


def test_a_symlinked_parent_reaches_the_same_server(tmp_path, card_service):
    (tmp_path / "real").mkdir()
    (tmp_path / "link").symlink_to("real")
    real, linked = (LocalStore(tmp_path / name, card_service) for name in ("real", "link"))
    try:
        added = linked.run("add", "neo/42")
        assert added.status == 0, str(added)
        listed = real.run("cards")
        assert listed.status == 0 and card_line(CREATURE) in listed.out and listed.err == b"", str(listed)
        assert real.server_pid() == linked.server_pid()
    finally:
        real.stop()


# The state file as servers before this format wrote it, with the folder
# spelt as the launcher was given it, symbolic links and all.
LINES_STATE = "varko-local-store 1\npid {pid}\nfolder {folder}\nsocket {socket}\nsecret {secret}\n"


def test_a_server_of_the_version_before_is_used_and_stopped(tmp_path, card_service):
    (tmp_path / "real" / "varko").mkdir(parents=True, mode=0o700)
    (tmp_path / "link").symlink_to("real")
    spelt = tmp_path / "link" / "varko"
    command = java_server.command(
        REPO_DIR / "build", "--h2", str(spelt / "collection.mv.db"), "--socket",
        str(spelt / "server.sock"), "--prepare", "--idle-stop", "15", "--lock",
        str(spelt / "server.lock"), "--state", str(spelt / "server.state"))
    old = subprocess.Popen(command, env=dict(os.environ, VARKO_STORE_SECRET="5" * 64),
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, start_new_session=True)
    store = LocalStore(tmp_path / "real", card_service)
    try:
        assert old.stdout.readline().startswith(b"mongodb://")
        state = json.loads((spelt / "server.state").read_text())
        assert state["folder"] == str(spelt) and state["pid"] == old.pid
        (spelt / "server.state").write_text(LINES_STATE.format(**state))

        added = store.run("add", "neo/42")
        assert added.status == 0 and added.err == b"", str(added)
        assert store_lock.lock_holder(store.data_dir / "collection.mv.db") == old.pid
        assert (store.data_dir / "server.state").read_text().startswith("varko-local-store 1\n")

        stopped = store.run("--stop")
        assert stopped.err == f"scripts/varko: stopped the local database server (process " \
                              f"{old.pid})\n".encode(), str(stopped)
        assert old.wait(timeout=15) is not None
        listed = store.run("cards")
        assert listed.status == 0 and card_line(CREATURE) in listed.out, str(listed)
    finally:
        if old.poll() is None:
            old.kill()
        old.wait()
        store.stop()
