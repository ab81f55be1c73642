"""Fixtures of the local-store tests: the fake card service, and a local
store of each test's own whose servers are all stopped at the test's end."""

from __future__ import annotations

import json

import pytest
from localstore import REPO_DIR, LocalStore

from cardservice import FakeCardService

FIXTURES = REPO_DIR / "tests" / "e2e" / "fixtures"


@pytest.fixture
def card_service():
    service = FakeCardService().start()
    for name in ("creature", "land"):
        service.add_card(json.loads((FIXTURES / f"{name}.json").read_text()))
    yield service
    service.close()


@pytest.fixture
def store(tmp_path, card_service):
    local = LocalStore(tmp_path / "data", card_service)
    yield local
    local.stop()
