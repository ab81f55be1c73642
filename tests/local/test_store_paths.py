"""Data folders wherever the system allows one, however reached, and moved
under a running server."""

from __future__ import annotations

import os

import pytest

from testkit.cards import CREATURE, card_line
from testkit.localstore import LocalStore, wait_gone


@pytest.mark.parametrize("name", [
    "line\nbreak", "line\u2028separator", "feed\x0cand\rreturn", "q:q", "a]b[c", "100%25",
    "me@home", "caf\u00e9 au lait",
], ids=["newline", "U+2028", "form feed and return", "colon", "brackets", "percent", "at",
        "accent and blank"])
def test_a_folder_of_any_name(tmp_path, card_service, name):
    # Where the driver cannot take the socket's path in a connection string, the
    # socket goes in a folder of the user's own elsewhere.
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


def test_a_moved_folder_is_told_as_moved(tmp_path, card_service):
    store = LocalStore(tmp_path / "before", card_service)
    added = store.run("add", "neo/42")
    assert added.status == 0, str(added)
    pid = store.server_pid()
    (tmp_path / "before").rename(tmp_path / "after")
    moved = LocalStore(tmp_path / "after", card_service)
    try:
        moved.told_until_stopped(
            f"scripts/varko: the local database server (process {pid}) serves this folder "
            f"from where it was before it moved ({store.data_dir}); scripts/varko --stop ends "
            "it, and the next command starts one here", pid)
        listed = moved.run("cards")
        assert card_line(CREATURE) in listed.out, str(listed)
    finally:
        moved.stop()


def test_a_folder_that_java_cannot_open_is_told_in_one_line(tmp_path, card_service):
    store = LocalStore(tmp_path / os.fsdecode(b"not utf-8 \xff"), card_service)
    failed = store.run("cards", timeout=60)
    assert (failed.status, failed.out) == (1, b""), str(failed)
    assert failed.err == (
        f"scripts/varko: the local database server cannot open {tmp_path}/not utf-8 "
        "\\udcff/varko: Java takes only folders whose path is UTF-8; set XDG_DATA_HOME to "
        "another\n").encode(), str(failed)

