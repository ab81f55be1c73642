#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each of them for SECONDS, all targets
# at once. A finding fails the run; its input is kept under BUILD/findings/<target>/.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]     SECONDS per target, default 5; targets: reply,
#                                             document, card_path, terminal, batch,
#                                             command_line (default all six)
#   VARKO_FUZZ_JOBS=4 scripts/fuzz.sh 900     four worker processes per target (libFuzzer -fork)
#
# Reproduce a finding:  BUILD/fuzz/fuzz_<target> BUILD/findings/<target>/crash-...
# Seeds: fuzz/corpus/<target>/, the end-to-end reply fixtures, and for the document target the
# stored documents of all reply seeds (written by fuzz_document_seeds). What a run learns stays in
# BUILD/corpus/<target>/ for the next run; the seed directories are only read.
# Environment: VARKO_FUZZ_BUILD_DIR (default build-fuzz), CXX (default clang++ for a new build dir),
# VARKO_FUZZ_FLAGS (more libFuzzer flags, e.g. -ignore_crashes=1 with VARKO_FUZZ_JOBS).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
seconds=${1:-5}
shift || true
targets=("$@")
[ "${#targets[@]}" -gt 0 ] || targets=(reply document card_path terminal batch command_line)
jobs=${VARKO_FUZZ_JOBS:-1}
build=${VARKO_FUZZ_BUILD_DIR:-build-fuzz}
case $build in /*) ;; *) build=$repo/$build ;; esac

compiler=${CXX:-clang++}
# Apple's clang comes without libFuzzer; Homebrew's llvm has it (scripts/install-deps.sh).
if [ -z "${CXX:-}" ] && [ "$(uname -s)" = Darwin ]; then
  compiler="$(brew --prefix llvm 2>/dev/null || echo /usr/local/opt/llvm)/bin/clang++"
  runtime="Homebrew's llvm (brew install llvm)"
else
  runtime="clang and libclang-rt-dev"
fi
# A compiler without libFuzzer fails deep in the build otherwise.
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
  >"$probe/probe.cpp"
"$compiler" -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" \
  >/dev/null 2>&1 || {
  echo "fuzz.sh: $compiler cannot build libFuzzer targets: install $runtime (scripts/install-deps.sh --test)" >&2
  exit 1
}
# shellcheck source=scripts/launcher.sh
. scripts/launcher.sh
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$compiler" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARKO_FUZZ=ON -DBUILD_TESTING=OFF "$LAUNCHER" >/dev/null
fi
cmake --build "$build" --target varko_fuzzers

replies=(fuzz/corpus/reply/*)
if compgen -G "tests/e2e/fixtures/*.json" >/dev/null; then replies+=(tests/e2e/fixtures/*.json); fi
"$build/fuzz/fuzz_document_seeds" "$build/seeds/document" "${replies[@]}"

seeds_for() {
  local dirs=()
  [ -d "fuzz/corpus/$1" ] && dirs+=("fuzz/corpus/$1")
  case $1 in
    reply | terminal) [ -d tests/e2e/fixtures ] && dirs+=(tests/e2e/fixtures) ;;
    document) dirs+=("$build/seeds/document") ;;
  esac
  printf '%s\n' ${dirs[@]+"${dirs[@]}"}
}

leaks=1
[ "$(uname -s)" = Darwin ] && leaks=0  # no leak checker in macOS's sanitizer runtime
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=$leaks:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

started=$build/logs/.started
mkdir -p "$build/logs"
touch "$started"
pids=()
for target in "${targets[@]}"; do
  binary=$build/fuzz/fuzz_$target
  [ -x "$binary" ] || { echo "fuzz.sh: no target $target" >&2; exit 2; }
  mkdir -p "$build/corpus/$target" "$build/findings/$target"
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
           -artifact_prefix="$build/findings/$target/")
  [ -f "fuzz/$target.dict" ] && options+=(-dict="fuzz/$target.dict")
  [ "$jobs" -gt 1 ] && options+=(-fork="$jobs")
  # shellcheck disable=SC2206
  options+=(${VARKO_FUZZ_FLAGS:-})
  seeds=()
  while IFS= read -r seed; do seeds+=("$seed"); done < <(seeds_for "$target")
  "$binary" "${options[@]}" "$build/corpus/$target" ${seeds[@]+"${seeds[@]}"} \
    >"$build/logs/$target.log" 2>&1 &
  pids+=("$!")
done

failed=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  status=0
  wait "${pids[$i]}" || status=$?
  # With -ignore_crashes a run ends well however much it found: its inputs tell.
  found=$(find "$build/findings/$target" -type f -newer "$started" | wc -l)
  if [ "$status" -eq 0 ] && [ "$found" -eq 0 ]; then
    # The last status line ("#RUNS ..." or, with -fork, "#RUNS: ...") has the total.
    runs=$(grep -oE '^#[0-9]+' "$build/logs/$target.log" | tail -n 1 | tr -d '#' || true)
    echo "fuzz $target: ${seconds}s, $runs runs, no finding"
  else
    failed=1
    echo "fuzz $target: FINDING, $found inputs in $build/findings/$target (log: $build/logs/$target.log)"
    tail -n 40 "$build/logs/$target.log"
  fi
done
exit "$failed"
