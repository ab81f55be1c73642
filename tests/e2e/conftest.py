"""Fixtures of the end-to-end tests: a database server, a pymongo client on
it, the fake card service, and the program run against both.

The database is VARKO_TEST_MONGODB_URI when set (a disposable server: the
run refuses to start when varko.cards there holds anything, and drops it at
the end), else a mongo-java-server that the session starts and stops. Every
test starts with varko.cards dropped.
"""

from __future__ import annotations

import importlib.util
import os

import pymongo
import pytest

# The test package comes with the project's Python environment (scripts/venv.sh).
if importlib.util.find_spec("testkit") is None:
    pytest.exit("no test package (testkit) on this Python's path: run the tests with the "
                "interpreter of bash scripts/venv.sh build/venv tests/requirements.txt", 4)

from testkit import mongo_rig
from testkit.cardservice import FakeCardService
from testkit.harness import run_varko, varko_binary


@pytest.fixture(scope="session")
def mongo_uri():
    given = os.environ.get("VARKO_TEST_MONGODB_URI")
    if given:
        # scripts/test.sh names the server that it started, or found empty
        # before its tests began; any other may hold somebody's collection.
        if given != os.environ.get("VARKO_TEST_MONGODB_CHECKED_URI"):
            reason = mongo_rig.refusal(given)
            if reason:
                pytest.exit(f"VARKO_TEST_MONGODB_URI: {reason}", returncode=3)
        yield given
        # Leave the server as it was found: without the tests' cards.
        client = pymongo.MongoClient(given)
        try:
            client.varko.cards.drop()
        finally:
            client.close()
        return
    server = mongo_rig.start()
    try:
        yield server.uri
    finally:
        server.stop()


@pytest.fixture(scope="session")
def mongo_client(mongo_uri):
    client = pymongo.MongoClient(mongo_uri, tz_aware=True)
    yield client
    client.close()


@pytest.fixture(autouse=True)
def cards(mongo_client):
    """varko.cards, empty at the start of every test."""
    collection = mongo_client.varko.cards
    collection.drop()
    return collection


@pytest.fixture
def card_service():
    service = FakeCardService().start()
    yield service
    service.close()


@pytest.fixture(scope="session")
def varko_bin():
    binary = varko_binary()
    if not os.access(binary, os.X_OK):
        pytest.fail(f"{binary} is not built; run bash scripts/test.sh "
                    f"(or set VARKO_BIN)", pytrace=False)
    return binary


@pytest.fixture
def varko(varko_bin, mongo_uri, card_service):
    """Runs the program against the test database and the fake card service;
    env= adds to or (with None) removes from that environment."""

    def run(*args, env=None, timeout=60):
        full = {"MONGODB_URI": mongo_uri, "VARKO_SCRYFALL_URL": card_service.url}
        full.update(env or {})
        return run_varko(*args, env=full, timeout=timeout)

    return run
