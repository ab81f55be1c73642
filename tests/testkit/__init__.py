"""What the end-to-end tests (tests/e2e), the local-store tests (tests/local)
and the benchmarks (bench) share: the program's expected output (harness), the
stored format (records), the fixture cards and helpers on them (cards), the
fake card service (cardservice), the test database server (mongo_rig), a tap
on the database wire (wiretap), scripts/varko on a store of a test's own
(localstore) and collections of full-size cards (corpus).

The project's Python environments find this package, and the local store's
modules in scripts/local-store, through the varko-tests.pth that
scripts/venv.sh writes into each.
"""

from pathlib import Path

REPO_DIR = Path(__file__).resolve().parents[2]
FIXTURES = REPO_DIR / "tests" / "e2e" / "fixtures"
