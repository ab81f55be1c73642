#!/usr/bin/env bash
# Builds the AddressSanitizer + UndefinedBehaviorSanitizer build (Debug, so with
# _GLIBCXX_ASSERTIONS) and runs the unit tests in it. Any sanitizer report fails the run.
#
#   scripts/sanitize.sh                  build, run the unit tests
#   scripts/sanitize.sh -- CMD [ARG...]  the same, then run CMD with VARKO_BIN naming the checked
#                                        program, e.g.  scripts/sanitize.sh -- python3 -m pytest tests/e2e
#
# The store tests use VARKO_TEST_MONGODB_URI when it is set; otherwise a fresh rig server
# (testkit.mongo_rig, in the tests' Python environment) serves this run alone.
# Environment: VARKO_ASAN_BUILD_DIR (default build-asan), CXX (default g++ for a new build dir).
#
# Reports exit with status 86, so that they are never taken for the program's own statuses.
# Fatal errors end the process through exit() without disconnecting: what they leave is still
# reachable from the stack, so the leak checker stays quiet about it.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
build=${VARKO_ASAN_BUILD_DIR:-build-asan}
case $build in /*) ;; *) build=$repo/$build ;; esac

# Apple's AddressSanitizer has no leak checker and stops at once when asked for it.
leaks=1
[ "$(uname -s)" = Darwin ] && leaks=0
ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:exitcode=86:detect_leaks=$leaks:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1:strict_init_order=1
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=86
LSAN_OPTIONS=exitcode=86
export ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS

# shellcheck source=scripts/launcher.sh
. scripts/launcher.sh
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="${CXX:-g++}" \
    -DCMAKE_BUILD_TYPE=Debug -DVARKO_SANITIZE=ON -DBUILD_TESTING=ON "$LAUNCHER" >/dev/null
else
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DVARKO_SANITIZE=ON -DBUILD_TESTING=ON \
    "$LAUNCHER" >/dev/null
fi
cmake --build "$build"

# The end-to-end harness runs the program with an environment of its own, so the options travel
# in a wrapper rather than in the environment.
checked=$build/varko-checked
cat >"$checked" <<EOF
#!/bin/sh
ASAN_OPTIONS='$ASAN_OPTIONS' UBSAN_OPTIONS='$UBSAN_OPTIONS' LSAN_OPTIONS='$LSAN_OPTIONS' \\
  exec '$build/varko' "\$@"
EOF
chmod +x "$checked"

# One process per test (ctest), so that each test is leak-checked on its own. Serial: the store
# tests share one database.
unit_tests=(ctest --test-dir "$build" --output-on-failure --no-tests=error)
if [ -n "${VARKO_TEST_MONGODB_URI:-}" ]; then
  "${unit_tests[@]}"
else
  bash scripts/venv.sh "$repo/build/venv" tests/requirements.txt
  "$repo/build/venv/bin/python" -m testkit.mongo_rig run -- \
    sh -c 'VARKO_TEST_MONGODB_URI=$MONGODB_URI exec "$@"' unit-tests "${unit_tests[@]}"
fi

if [ "${1:-}" = "--" ]; then
  shift
  [ "$#" -gt 0 ] || { echo "sanitize.sh: no command after --" >&2; exit 2; }
  VARKO_BIN=$checked "$@"
fi
