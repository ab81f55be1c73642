"""Standard output as a filter's: written a line at a time, so that it
survives pipes, files and signals; a write that fails ends the run on the
fatal line, and a reader that goes away ends it quietly."""

import os
import signal
import subprocess

import pytest

from testkit.cards import CREATURE
from testkit.harness import (BANNER, fatal_message, program_env, progress, signals_at_default,
                             varko_binary)
from testkit.records import assert_refreshed, by_id, stored_card, variant


COMMANDS = [["add", "neo/42"], ["cards"], ["set", "neo"], ["sets"], ["update"], ["--help"],
            ["--version"]]


def held(i):
    return stored_card(CREATURE, _id=f"id-{i:04d}", collectornumber=i, name=f"Card {i}")


@pytest.fixture
def spawn(mongo_uri, card_service):
    """Starts the program on the test database and card service with the
    given standard output (None: closed); stderr is a pipe."""

    def start(args, stdout, **popen):
        argv = [str(varko_binary()), *args]
        if stdout is None:
            argv = ["/bin/sh", "-c", 'exec "$@" >&-', "sh", *argv]
        env = program_env({"MONGODB_URI": mongo_uri, "VARKO_SCRYFALL_URL": card_service.url})
        # Ctrl-C reaches it as from an interactive shell, also where the suite runs with SIGINT
        # ignored (started with & from a script).
        with signals_at_default(signal.SIGINT):
            return subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=stdout,
                                    stderr=subprocess.PIPE, **popen)

    return start


@pytest.mark.parametrize("target, cause", [
    ("/dev/full", b"No space left on device"), (None, b"Bad file descriptor"),
], ids=["dev-full", "closed"])
@pytest.mark.parametrize("args", COMMANDS, ids=lambda args: args[0])
def test_failed_write_is_fatal(spawn, cards, card_service, args, target, cause):
    cards.insert_one(held(1))
    card_service.add_card(CREATURE)
    with open(target or os.devnull, "wb") as out, \
            spawn(args, out if target else None) as proc:
        _, err = proc.communicate(timeout=60)
    assert proc.returncode == 1, err
    assert fatal_message(err)[1] == b"cannot write to standard output: " + cause
    # The banner is the first write, so nothing was looked up or changed.
    assert card_service.requests == []
    assert by_id(cards) == {"id-0001": held(1)}


@pytest.mark.parametrize("sigpipe", ["default", "ignored"])
def test_reader_that_goes_away(spawn, cards, sigpipe):
    # More lines than a pipe holds, so the program is still writing when the reader leaves.
    cards.insert_many([held(i) for i in range(1, 3001)])
    with spawn(["cards"], subprocess.PIPE, restore_signals=sigpipe == "default") as proc:
        assert proc.stdout.readline() == BANNER.split(b"\n")[0] + b"\n"
        proc.stdout.close()
        err = proc.stderr.read()
        proc.wait(timeout=60)
    if sigpipe == "default":  # as `varko cards | head -1`: a quiet end
        assert (proc.returncode, err) == (-signal.SIGPIPE, b"")
    else:
        assert proc.returncode == 1, err
        assert fatal_message(err)[1] == b"cannot write to standard output: Broken pipe"


@pytest.mark.parametrize("into", ["file", "pipe"])
def test_interrupted_update_keeps_its_lines(spawn, cards, card_service, tmp_path, into):
    docs = [held(i) for i in range(1, 31)]
    cards.insert_many(docs)
    for doc in docs:
        card_service.add_card(variant(CREATURE, id=doc["_id"], collector_number=str(
            doc["collectornumber"]), eur="2.75"))
    before = by_id(cards)
    # Interrupted while it waits for the 20th card (after the collection request that this
    # service refuses).
    card_service.on_request = lambda count, _: count == 21 and proc.send_signal(signal.SIGINT)
    with open(tmp_path / "out", "w+b") as file:
        with spawn(["update"], file if into == "file" else subprocess.PIPE) as proc:
            out = proc.stdout.read() if into == "pipe" else b""
            _, err = proc.communicate(timeout=60)
        file.seek(0)
        out += file.read()
    assert (proc.returncode, err) == (-signal.SIGINT, b"")
    assert out == BANNER + b"".join(progress(i + 1, 30, doc) for i, doc in enumerate(docs[:20]))
    after = by_id(cards)
    for doc in docs[:19]:
        assert_refreshed(before[doc["_id"]], after[doc["_id"]], 2.75)
    for doc in docs[19:]:
        assert after[doc["_id"]] == before[doc["_id"]]
