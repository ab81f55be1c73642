#!/usr/bin/env bash
# Builds Varko and runs every test: the unit tests (ctest) and the end-to-end
# tests (pytest, tests/e2e), against one database server for the whole run.
#
# The database server is $VARKO_TEST_MONGODB_URI when set (a disposable
# MongoDB server whose varko.cards is empty: the tests drop that collection),
# else a mongo-java-server started here on a free loopback port and stopped
# on exit. Extra arguments go to pytest (for example -k add -x).
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
REPO="$PWD"
BUILD="$REPO/build"
VENV="$BUILD/venv"

step() { printf '==> %s\n' "$*"; }

step "dependencies"
bash scripts/install-deps.sh

step "build"
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DVARKO_WERROR=ON >/dev/null
else
  cmake -S . -B "$BUILD" -DVARKO_WERROR=ON >/dev/null
fi
ninja -C "$BUILD"

step "python environment ($VENV)"
bash scripts/venv.sh "$VENV" "$REPO/tests/requirements.txt"
PY="$VENV/bin/python"

step "database server"
RIG_PID=""
stop_rig() {
  if [ -n "$RIG_PID" ]; then
    kill "$RIG_PID" 2>/dev/null || true
    wait "$RIG_PID" 2>/dev/null || true
    RIG_PID=""
  fi
}
trap stop_rig EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ -n "${VARKO_TEST_MONGODB_URI:-}" ]; then
  echo "using VARKO_TEST_MONGODB_URI"
  # Somebody's server: never touch a collection that holds cards.
  "$PY" tests/rig/mongo_rig.py check-empty "$VARKO_TEST_MONGODB_URI"
  # From here on, what varko.cards holds was written by this run's tests.
  export VARKO_TEST_MONGODB_CHECKED_URI="$VARKO_TEST_MONGODB_URI"
else
  mkdir -p "$BUILD/rig"
  uri_file="$BUILD/rig/test-server.uri"
  rm -f "$uri_file"
  "$PY" tests/rig/mongo_rig.py --build-dir "$BUILD" serve >"$uri_file" &
  RIG_PID=$!
  uri=""
  for _ in $(seq 1 600); do
    uri="$(head -n1 "$uri_file" 2>/dev/null || true)"
    [ -n "$uri" ] && break
    if ! kill -0 "$RIG_PID" 2>/dev/null; then
      wait "$RIG_PID" || true
      RIG_PID=""
      echo "the test database server did not start" >&2
      exit 1
    fi
    sleep 0.1
  done
  if [ -z "$uri" ]; then
    echo "the test database server did not start in time" >&2
    exit 1
  fi
  echo "mongo-java-server at $uri"
  export VARKO_TEST_MONGODB_URI="$uri"
  # Started here: it holds nobody's data.
  export VARKO_TEST_MONGODB_CHECKED_URI="$uri"
fi

status=0

step "unit tests"
# One at a time: tests that use the database share it.
ctest --test-dir "$BUILD" --output-on-failure || status=1

step "end-to-end tests"
VARKO_BIN="$BUILD/varko" "$PY" -m pytest tests/e2e "$@" || status=1

step "unit and end-to-end tests under AddressSanitizer and UndefinedBehaviorSanitizer"
bash scripts/sanitize.sh -- "$PY" -m pytest -q tests/e2e "$@" || status=1

step "every command once under valgrind's memcheck"
VARKO_BIN="$BUILD/varko" bash scripts/memcheck.sh || status=1

step "fuzz targets, briefly"
bash scripts/fuzz.sh 5 || status=1

exit "$status"
