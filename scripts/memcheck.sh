#!/usr/bin/env bash
# Runs each command of the program once under valgrind's memcheck, against a fresh rig database
# (testkit.mongo_rig) and a local card service (python3 -m http.server serving one card at
# /cards/tsp/157/). Fails on any memcheck error or definite leak, on an unexpected exit status, and
# when a command did not do its work.
#
#   scripts/memcheck.sh
#
# Environment: VARKO_BIN (the program to check; by default build-memcheck/varko, built here),
# VARKO_MEMCHECK_BUILD_DIR (default build-memcheck).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(uname -s)" = Darwin ]; then
  echo "memcheck.sh: valgrind does not run on current macOS; the sanitizer stage checks memory there"
  exit 0
fi

if [ -z "${VARKO_BIN:-}" ]; then
  build=${VARKO_MEMCHECK_BUILD_DIR:-build-memcheck}
  if [ ! -f "$build/CMakeCache.txt" ]; then
    # shellcheck source=scripts/launcher.sh
    . scripts/launcher.sh
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF "$LAUNCHER" \
      >/dev/null
  fi
  cmake --build "$build" --target varko
  VARKO_BIN=$build/varko
fi
bin=$(cd "$(dirname "$VARKO_BIN")" && pwd)/$(basename "$VARKO_BIN")

work=$(mktemp -d)
rig_pid= http_pid=
cleanup() {
  [ -n "$http_pid" ] && kill "$http_pid" 2>/dev/null
  [ -n "$rig_pid" ] && kill "$rig_pid" 2>/dev/null && wait "$rig_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Waits for a line matching $2 in file $1 and prints it.
await_line() {
  local i
  for ((i = 0; i < 600; i++)); do
    if grep -m1 -E "$2" "$1" 2>/dev/null; then return 0; fi
    sleep 0.2
  done
  echo "memcheck.sh: no line /$2/ in $1:" >&2
  cat "$1" >&2
  return 1
}

mkdir -p "$work/www/cards/tsp/157"
cp fuzz/corpus/reply/sample_reply.json "$work/www/cards/tsp/157/index.html"
python3 -u -m http.server --bind 127.0.0.1 --directory "$work/www" 0 >"$work/http.log" 2>&1 &
http_pid=$!
port=$(await_line "$work/http.log" 'port [0-9]+' | sed -E 's/.*port ([0-9]+).*/\1/')

bash scripts/venv.sh build/venv tests/requirements.txt
build/venv/bin/python -m testkit.mongo_rig serve >"$work/rig.log" 2>&1 &
rig_pid=$!
uri=$(await_line "$work/rig.log" '^mongodb://')

failed=0
# check NAME STATUS EXPECTED_OUTPUT_REGEX -- ENV_ASSIGNMENT... -- ARG...
check() {
  local name=$1 expect=$2 pattern=$3
  shift 4
  local envs=()
  while [ "$1" != "--" ]; do envs+=("$1"); shift; done
  shift
  local status=0
  env -i PATH="$PATH" NO_COLOR=1 ${envs[@]+"${envs[@]}"} \
    valgrind --tool=memcheck -q --error-exitcode=99 --leak-check=full \
    --errors-for-leak-kinds=definite --show-leak-kinds=definite --track-origins=yes \
    --log-file="$work/$name.valgrind" "$bin" "$@" >"$work/$name.out" 2>"$work/$name.err" ||
    status=$?
  if [ "$status" -ne "$expect" ] || ! grep -qE "$pattern" "$work/$name.out" "$work/$name.err"; then
    failed=1
    echo "memcheck $name: FAILED (status $status, expected $expect; output /$pattern/)"
    cat "$work/$name.valgrind" "$work/$name.out" "$work/$name.err"
  else
    echo "memcheck $name: clean"
  fi
}

db=(MONGODB_URI="$uri" VARKO_SCRYFALL_URL="http://127.0.0.1:$port")
check add 3 'amount to 2' -- "${db[@]}" -- add tsp/157 tsp/157 xyz/1
check cards 0 'Fury Sliver \(tsp\) 0\.20' -- "${db[@]}" -- cards
check set 0 '2x 157 Fury Sliver' -- "${db[@]}" -- set tsp
check set-unknown 3 'No cards of set' -- "${db[@]}" -- set xyz
check sets 0 '\* Time Spiral \(0\.40 Eur\) 2' -- "${db[@]}" -- sets
check update 0 'Updating \(1/1\)' -- "${db[@]}" -- update
check help 0 'Show this screen' -- -- --help
check usage-error 1 'Usage:' -- --
check missing-uri 1 "MONGODB_URI" -- -- cards
exit "$failed"
