#!/usr/bin/env bash
# Builds Varko and runs every test: the unit tests (ctest) and the end-to-end
# tests (pytest, tests/e2e), against one database server for the whole run,
# and the tests of scripts/varko's local store (pytest, tests/local).
#
#   bash scripts/test.sh [--quick] [PYTEST-ARGUMENTS...]
#
# --quick runs only the build, the unit tests and the end-to-end tests, the
# everyday loop; without it, the whole run that CI makes.
#
# The database server is $VARKO_TEST_MONGODB_URI when set (a disposable
# MongoDB server whose varko.cards is empty: the tests drop that collection),
# else a mongo-java-server started here on a free loopback port and stopped
# on exit. Extra arguments go to pytest (for example -k add -x).
set -euo pipefail

QUICK=""
if [ "${1:-}" = --quick ]; then
  QUICK=1
  shift
fi

cd "$(dirname "${BASH_SOURCE[0]}")/.."
REPO="$PWD"
BUILD="$REPO/build"
VENV="$BUILD/venv"

step() { printf '==> %s\n' "$*"; }

# One line per stage for the end of the log, so a failed run shows at once which stage broke.
SUMMARY=()
status=0

# stage [--required] NAME COMMAND...: runs one stage and records whether it passed and how long it
# took. A failed stage fails the run; the next stage still runs, unless this one was required.
# COMMAND runs as an `if` condition, where `set -e` does not apply: chain its steps with &&.
stage() {
  local required=""
  if [ "$1" = --required ]; then
    required=1
    shift
  fi
  local name="$1" started="$SECONDS" outcome=passed
  shift
  step "$name"
  if ! "$@"; then
    outcome=failed
    status=1
  fi
  SUMMARY+=("$(printf '%-20s %s in %ss' "$name" "$outcome" "$((SECONDS - started))")")
  if [ -n "$required" ] && [ "$outcome" = failed ]; then
    exit 1
  fi
}

# skip NAME REASON: a stage that does not apply here, in one line and in the summary.
skip() {
  step "$1: skipped, $2"
  SUMMARY+=("$(printf '%-20s %s' "$1" skipped)")
}

# whole NAME COMMAND...: a stage of the whole run, which --quick leaves out.
whole() {
  if [ -n "$QUICK" ]; then
    skip "$1" "left out by --quick"
    return 0
  fi
  stage "$@"
}

# shellcheck source=scripts/launcher.sh
. scripts/launcher.sh
# Tests on even where scripts/varko configured the build directory first, without them.
# A build directory keeps the generator it was made with: -G only for a new one.
build_varko() {
  local generator=()
  [ -f "$BUILD/build.ninja" ] || generator=(-G Ninja)
  cmake -S . -B "$BUILD" ${generator[@]+"${generator[@]}"} -DVARKO_WERROR=ON -DBUILD_TESTING=ON \
    "$LAUNCHER" >/dev/null &&
    ninja -C "$BUILD"
}

RIG_PID=""
stop_rig() {
  if [ -n "$RIG_PID" ]; then
    kill "$RIG_PID" 2>/dev/null || true
    wait "$RIG_PID" 2>/dev/null || true
    RIG_PID=""
  fi
}
finish() {
  local rc=$?
  stop_rig
  if [ "${#SUMMARY[@]}" -gt 0 ]; then
    step "summary"
    printf '%s\n' ${SUMMARY[@]+"${SUMMARY[@]}"}
  fi
  exit "$rc"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

python_environments() {
  bash scripts/venv.sh "$VENV" "$REPO/tests/requirements.txt" &&
    # A python3 whose pymongo is too new for the test server, as some machines have.
    bash scripts/venv.sh "$BUILD/venv-system-pymongo" "$REPO/tests/local/system-pymongo.txt"
}

# 5: the arguments selected none of its tests.
local_store_tests() {
  local rc=0
  "$PY" -m pytest tests/local "$@" || rc=$?
  [ "$rc" -eq 0 ] || [ "$rc" -eq 5 ]
}

start_database() {
  if [ -n "${VARKO_TEST_MONGODB_URI:-}" ]; then
    echo "using VARKO_TEST_MONGODB_URI"
    # Somebody's server: never touch a collection that holds cards.
    "$PY" -m testkit.mongo_rig check-empty "$VARKO_TEST_MONGODB_URI" || return 1
    # From here on, what varko.cards holds was written by this run's tests.
    export VARKO_TEST_MONGODB_CHECKED_URI="$VARKO_TEST_MONGODB_URI"
    return 0
  fi
  mkdir -p "$BUILD/rig"
  local uri_file="$BUILD/rig/test-server.uri" uri=""
  rm -f "$uri_file"
  "$PY" -m testkit.mongo_rig --build-dir "$BUILD" serve >"$uri_file" &
  RIG_PID=$!
  for _ in $(seq 1 600); do
    uri="$(head -n1 "$uri_file" 2>/dev/null || true)"
    [ -n "$uri" ] && break
    if ! kill -0 "$RIG_PID" 2>/dev/null; then
      wait "$RIG_PID" || true
      RIG_PID=""
      echo "the test database server did not start" >&2
      return 1
    fi
    sleep 0.1
  done
  if [ -z "$uri" ]; then
    echo "the test database server did not start in time" >&2
    return 1
  fi
  echo "mongo-java-server at $uri"
  export VARKO_TEST_MONGODB_URI="$uri"
  # Started here: it holds nobody's data.
  export VARKO_TEST_MONGODB_CHECKED_URI="$uri"
}

stage --required "dependencies" bash scripts/install-deps.sh --test
stage --required "build" build_varko
stage --required "python environment" python_environments
PY="$VENV/bin/python"
stage --required "database server" start_database

# The local store's Java code, with every warning an error (a user's first start compiles it
# without lint).
whole "java lint" "$PY" scripts/local-store/java_server.py lint "$BUILD"
# One at a time: tests that use the database share it.
stage "unit" ctest --test-dir "$BUILD" --output-on-failure
stage "end-to-end" env VARKO_BIN="$BUILD/varko" "$PY" -m pytest tests/e2e "$@"
# scripts/varko on its local store: servers of its own, on data folders of its own.
whole "local store" local_store_tests "$@"
# The unit and end-to-end tests again, on an ASan + UBSan build.
whole "sanitizers" bash scripts/sanitize.sh -- "$PY" -m pytest -q tests/e2e "$@"
# Every command once under valgrind's memcheck.
whole "memcheck" env VARKO_BIN="$BUILD/varko" bash scripts/memcheck.sh
# Each fuzz target, briefly.
whole "fuzz" bash scripts/fuzz.sh 5
# The unit, end-to-end and fuzz tests again, on the libraries as Homebrew builds them (clang with
# libc++, the C driver 2.x, simdjson 4, CMake 4), from the sources that VARKO_LIBRARY_SOURCES holds.
if [ -n "${VARKO_LIBRARY_SOURCES:-}" ] || [ "$(uname -s)" = Darwin ]; then
  whole "portability" bash scripts/portability.sh "$@"
else
  skip "portability" "VARKO_LIBRARY_SOURCES names no folder of the libraries' sources"
fi

exit "$status"
