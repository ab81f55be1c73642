#!/usr/bin/env bash
# Builds and tests Varko here on the libraries that a macOS build with Homebrew has: the C driver
# 2.5.0 and simdjson 4.6.7, built from their sources as their Homebrew formulae build them
# (upstream's CMake, Release, shared libraries, simdjson's static one too; no patches), simdjson
# and GoogleTest with clang and libc++, and CMake 4 (the test environment's). Varko is then built
# on them with clang, libc++ and warnings as errors, and its unit tests, its end-to-end tests and
# each fuzz target for a few seconds run against that build.
#
#   VARKO_LIBRARY_SOURCES=DIR bash scripts/portability.sh [PYTEST ARG...]
#
# DIR (a packager's mirror) holds mongo-c-driver-2.5.0.tar.gz and simdjson-4.6.7.tar.gz;
# GoogleTest's source is that of Debian's googletest package, /usr/src/googletest. Each library is
# built once per checksum of its source, under build/libraries/; a later run builds only Varko
# (build/portability). The store tests use VARKO_TEST_MONGODB_URI when set, else a rig server.
# On macOS the ordinary build is this check, so this does nothing there.
set -euo pipefail
say() { printf 'portability: %s\n' "$*"; }
if [ "$(uname -s)" = Darwin ]; then
  say "macOS builds with clang, libc++ and Homebrew's libraries already; nothing to add"
  exit 0
fi
cd "$(dirname "$0")/.."
repo=$PWD
fail() { say "$*" >&2; exit 1; }

archives=(mongo-c-driver-2.5.0.tar.gz simdjson-4.6.7.tar.gz)
sources=${VARKO_LIBRARY_SOURCES:-}
[ -n "$sources" ] || fail "set VARKO_LIBRARY_SOURCES to a folder holding ${archives[*]}"
[ -d "$sources" ] || fail "VARKO_LIBRARY_SOURCES names no folder: $sources"
sources=$(cd "$sources" && pwd)
for archive in "${archives[@]}"; do
  [ -f "$sources/$archive" ] || fail "$sources holds no $archive"
done
googletest=/usr/src/googletest
[ -f "$googletest/CMakeLists.txt" ] ||
  fail "no GoogleTest source in $googletest (Debian's googletest: scripts/install-deps.sh --test)"
for tool in clang clang++ ninja; do
  command -v "$tool" >/dev/null 2>&1 || fail "needs $tool (scripts/install-deps.sh --test)"
done

venv=$repo/build/venv
bash scripts/venv.sh "$venv" tests/requirements.txt
cmake=$venv/bin/cmake
[ "$("$cmake" --version | sed -n 's/^cmake version \([0-9]*\)\..*/\1/p')" = 4 ] ||
  fail "$cmake is not CMake 4 (tests/requirements.txt pins it)"

libraries=$repo/build/libraries
work=$repo/build/portability
mkdir -p "$libraries" "$work"
# The compilers of every build here: clang with libc++ as on macOS, and clang on libstdc++ for the
# fuzz targets, since Debian's libFuzzer is built on it (Homebrew's on libc++).
libcxx=$work/clang-libc++.cmake
libstdcxx=$work/clang-libstdc++.cmake
printf 'set(CMAKE_C_COMPILER clang)\nset(CMAKE_CXX_COMPILER clang++)\n' >"$libstdcxx"
{ cat "$libstdcxx"; echo 'set(CMAKE_CXX_FLAGS_INIT -stdlib=libc++)'; } >"$libcxx"

# key TOOLCHAIN NAME CMAKE-ARG...: the folder of a library's build, named for its source's
# checksum (among the arguments) and for how it is built.
key() {
  local toolchain=$1 name=$2
  shift 2
  printf '%s/%s-%s' "$libraries" "$name" \
    "$(printf '%s\n' "$@" | cat - "$toolchain" | sha256sum | cut -c1-16)"
}

# build_library DIR TOOLCHAIN SOURCE CMAKE-ARG...: SOURCE (an archive, or a folder) built and
# installed into DIR/prefix, unless DIR holds a finished build.
build_library() {
  local dir=$1 toolchain=$2 source=$3
  shift 3
  [ -f "$dir/done" ] && return 0
  say "building $(basename "$dir") (once)"
  rm -rf "$dir"
  mkdir -p "$dir/src"
  if [ -d "$source" ]; then
    cp -R "$source/." "$dir/src"
  else
    tar -xzf "$source" -C "$dir/src" --strip-components=1
  fi
  if ! { "$cmake" -S "$dir/src" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
           -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$dir/prefix" "$@" &&
           "$cmake" --build "$dir/build" && "$cmake" --install "$dir/build"; } >"$dir/build.log" 2>&1
  then
    tail -n 30 "$dir/build.log" >&2
    fail "building $(basename "$dir") failed (log: $dir/build.log)"
  fi
  rm -rf "$dir/src" "$dir/build"
  touch "$dir/done"
}

driver_source=$sources/${archives[0]}
simdjson_source=$sources/${archives[1]}
driver_args=(-DENABLE_TESTS=OFF -DENABLE_EXAMPLES=OFF -DENABLE_STATIC=OFF)
# clang 14 refuses the precompiled header of the shared and static build otherwise ("is pie
# differs in PCH file").
simdjson_args=(-DBUILD_SHARED_LIBS=ON -DSIMDJSON_BUILD_STATIC_LIB=ON
               -DCMAKE_POSITION_INDEPENDENT_CODE=ON)
googletest_version=$(dpkg-query -W -f='${Version}' googletest 2>/dev/null || echo unknown)
driver=$(key "$libcxx" mongo-c-driver-2.5.0 "$(sha256sum <"$driver_source")" "${driver_args[@]}")
simdjson=$(key "$libcxx" simdjson-4.6.7 "$(sha256sum <"$simdjson_source")" "${simdjson_args[@]}")
simdjson_fuzz=$(key "$libstdcxx" simdjson-4.6.7 "$(sha256sum <"$simdjson_source")" \
                "${simdjson_args[@]}")
gtest=$(key "$libcxx" googletest-"$googletest_version")
build_library "$driver" "$libcxx" "$driver_source" "${driver_args[@]}"
build_library "$simdjson" "$libcxx" "$simdjson_source" "${simdjson_args[@]}"
build_library "$simdjson_fuzz" "$libstdcxx" "$simdjson_source" "${simdjson_args[@]}"
build_library "$gtest" "$libcxx" "$googletest"

# platform NAME COMPILERS PREFIX...: a toolchain file for Varko's builds: those compilers, the
# libraries of those prefixes first, and this machine's 1.x driver never found.
platform() {
  local file=$work/$1 compilers=$2
  shift 2
  {
    cat "$compilers"
    echo 'set(CMAKE_DISABLE_FIND_PACKAGE_mongoc-1.0 ON)'
    printf 'set(CMAKE_PREFIX_PATH "%s")\n' "$(printf '%s/prefix;' "$@")"
  } >"$file"
  echo "$file"
}
toolchain=$(platform platform.cmake "$libcxx" "$driver" "$simdjson" "$gtest")
# The driver is C: one build serves both.
fuzz_toolchain=$(platform platform-fuzz.cmake "$libstdcxx" "$driver" "$simdjson_fuzz")
build=$work/varko
fuzz_build=$work/fuzz
# A build directory keeps the libraries it found first: a new platform needs a new one.
for pair in "$toolchain:$build" "$fuzz_toolchain:$fuzz_build"; do
  cmp -s "${pair%%:*}" "${pair#*:}/platform.cmake" || { rm -rf "${pair#*:}"; mkdir -p "${pair#*:}"; }
  cp "${pair%%:*}" "${pair#*:}/platform.cmake"
done

# Varko as Homebrew's formula builds it (Release), with the tests and the decoding benchmark.
# shellcheck source=scripts/launcher.sh
. scripts/launcher.sh
# The installed program's run path names the libraries' folders, as for any private prefix: CMake
# leaves folders inside the source tree (build/ is) out of it.
"$cmake" -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_INSTALL_RPATH="$driver/prefix/lib;$simdjson/prefix/lib" \
  -DVARKO_WERROR=ON -DBUILD_TESTING=ON -DVARKO_BENCH=ON "$LAUNCHER" >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log" >&2; fail "configuring Varko on these libraries failed"; }
for package in mongoc:"$driver" simdjson:"$simdjson" GTest:"$gtest"; do
  grep -q "^${package%%:*}_DIR:PATH=${package#*:}/" "$build/CMakeCache.txt" ||
    fail "the configure did not take ${package%%:*} from ${package#*:}"
done
"$cmake" --build "$build"

say "unit and end-to-end tests on the C driver 2.5.0 and simdjson 4.6.7"
if [ -n "${VARKO_TEST_MONGODB_URI:-}" ]; then
  "$venv/bin/ctest" --test-dir "$build" --output-on-failure --no-tests=error
  VARKO_BIN=$build/varko "$venv/bin/python" -m pytest -q tests/e2e "$@"
else
  "$venv/bin/python" -m testkit.mongo_rig --build-dir "$repo/build" run -- sh -c '
    export VARKO_TEST_MONGODB_URI=$MONGODB_URI
    "$0" --test-dir "$1" --output-on-failure --no-tests=error || exit
    shift
    exec "$@"' "$venv/bin/ctest" "$build" env VARKO_BIN="$build/varko" \
    "$venv/bin/python" -m pytest -q tests/e2e "$@"
fi

say "the fuzz targets on simdjson 4.6.7, with its development checks"
CMAKE_TOOLCHAIN_FILE=$fuzz_toolchain VARKO_FUZZ_BUILD_DIR=$fuzz_build CXX=clang++ \
  bash scripts/fuzz.sh 5
