#!/usr/bin/env bash
# Benchmarks Varko against a C floor, a pymongo script and mongosh, on the
# test rig's database server, and writes bench/results.md and
# bench/cpu_per_card.png (about 15 minutes). Installs and builds what it needs
# under build/bench.
#   bash bench/run.sh [--runs N] [--sizes 1000,10000,50000] [--update-n 1000]
#                     [--cases startup,parse,reports,add,update,collection] [--reports cards,set,sets]
#                     [--programs floor,projected-floor,pymongo,mongosh]
#   bash bench/run.sh --quick     a two-minute trial, written to build/bench/quick
#   bash bench/run.sh --startup-only  start-up and the command line of a long `add` alone,
#                                 written into bench/results.md's last figures
#   bash bench/run.sh --collection-only [--collection-sizes 1000,10000]
#                                 update and add in collection requests alone (about five
#                                 minutes), written into bench/results.md's last figures
set -euo pipefail
[ "${BASH_VERSINFO[0]}" -ge 4 ] ||
  { echo "bench/run.sh: needs bash 4 or newer (macOS: brew install bash)" >&2; exit 1; }

cd "$(dirname "${BASH_SOURCE[0]}")/.."
# It reads /proc, links with GNU ld's flags and names the 1.x driver's pkg-config module.
[ "$(uname -s)" = Linux ] || { echo "bench/run.sh: the benchmarks run on Linux only" >&2; exit 1; }
BENCH_BUILD="$PWD/build/bench"
step() { printf '==> %s\n' "$*" >&2; }

step "system packages"
# The test set: the benchmarks run on the test rig, with the tests' Python environment.
bash scripts/install-deps.sh --test
# npm may come with a nodejs of another source than Debian's npm package.
command -v npm >/dev/null 2>&1 || bash scripts/install-deps.sh nodejs npm

step "varko (Release)"
# shellcheck source=scripts/launcher.sh
. scripts/launcher.sh
cmake -S . -B "$BENCH_BUILD/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  "$LAUNCHER" >/dev/null
ninja -C "$BENCH_BUILD/release" varko >/dev/null
# The reference programs print the banner with the version the build states.
BENCH_VERSION="$("$BENCH_BUILD/release/varko" --version)"
export BENCH_VERSION

step "reference programs"
CFLAGS=(-O2 -Wall -Wextra "-DBENCH_VERSION=\"$BENCH_VERSION\"")
cc "${CFLAGS[@]}" -o "$BENCH_BUILD/measure" bench/measure.c
# shellcheck disable=SC2046
cc "${CFLAGS[@]}" -o "$BENCH_BUILD/floor" bench/floor.c $(pkg-config --cflags --libs libmongoc-1.0)
# shellcheck disable=SC2046
cc "${CFLAGS[@]}" -o "$BENCH_BUILD/update_floor" bench/update_floor.c \
  $(pkg-config --cflags --libs libmongoc-1.0 libcurl)
# The start-up floor: C programs that load every shared library varko loads (its NEEDED entries),
# an empty one for `--help` and the floor for `cards` on an empty collection.
mapfile -t VARKO_LIBS < <(readelf -d "$BENCH_BUILD/release/varko" |
  sed -n 's/.*(NEEDED).*\[\(.*\)\]/-l:\1/p')
cc "${CFLAGS[@]}" -o "$BENCH_BUILD/empty-same-libs" bench/empty.c \
  -Wl,--no-as-needed "${VARKO_LIBS[@]}" -Wl,--as-needed
# shellcheck disable=SC2046
cc "${CFLAGS[@]}" -o "$BENCH_BUILD/floor-same-libs" bench/floor.c \
  $(pkg-config --cflags libmongoc-1.0) -Wl,--no-as-needed "${VARKO_LIBS[@]}" -Wl,--as-needed

step "python environment"
VENV="$BENCH_BUILD/venv"
bash scripts/venv.sh "$VENV" bench/requirements.txt

step "mongosh"
NODE_DIR="$BENCH_BUILD/node"
MONGOSH_VERSION="$(cat bench/mongosh-version)"
if [ "$(cat "$NODE_DIR/.stamp" 2>/dev/null)" != "$MONGOSH_VERSION" ]; then
  rm -rf "$NODE_DIR"
  npm install --prefix "$NODE_DIR" --no-audit --no-fund --silent "mongosh@$MONGOSH_VERSION"
  echo "$MONGOSH_VERSION" >"$NODE_DIR/.stamp"
fi

step "benchmarks"
exec "$VENV/bin/python" bench/bench.py --build "$BENCH_BUILD" "$@"
