#!/usr/bin/env bash
# Checks here what a macOS build with Homebrew meets: clang with libc++, the 2.x C driver and the
# newest simdjson. Nothing is linked or installed.
#   1. every source and test file compiles (syntax only) with clang++ -stdlib=libc++;
#   2. every one compiles (syntax only) against the newest driver and simdjson headers, from
#      Debian sid's -dev packages: fetched with apt-get download through a source list of its
#      own (state and cache under build/, the machine's apt setup untouched), unpacked with
#      dpkg -x into build/, refetched when a week old;
#   3. CMake configures against that 2.x driver's package files: its branch of CMakeLists.txt.
# On macOS the ordinary build is the check, so this does nothing there.
#
#   bash scripts/portability.sh
# Environment: VARKO_PORTABILITY_DIR (default build/portability).
set -euo pipefail
say() { printf 'portability: %s\n' "$*"; }
# Ahead of the bash check: macOS's /bin/bash is 3.2.
if [ "$(uname -s)" = Darwin ]; then
  say "macOS builds with clang, libc++ and Homebrew's driver already; nothing to add"
  exit 0
fi
[ "${BASH_VERSINFO[0]}" -ge 4 ] ||
  { echo "portability.sh: needs bash 4 or newer (macOS: brew install bash)" >&2; exit 1; }
cd "$(dirname "$0")/.."
repo=$PWD
work=${VARKO_PORTABILITY_DIR:-build/portability}
case $work in /*) ;; *) work=$repo/$work ;; esac
for tool in clang++ apt-get apt-cache dpkg; do
  command -v "$tool" >/dev/null 2>&1 || { say "needs $tool (scripts/install-deps.sh)"; exit 1; }
done
mkdir -p "$work"

# Compile flags for targets only: the compiler checks and find_package's test programs still
# link, so the configure step works as in any build.
syntax_only=$work/syntax-only.cmake
echo 'add_compile_options(-fsyntax-only)' >"$syntax_only"

# Configures build dir $1 with the CMake arguments that follow, then compiles every object of it,
# the fuzz targets' and the decoding benchmark's too, as macOS does: with clang and libc++.
check_build() {
  local dir=$1
  shift
  cmake -S "$repo" -B "$dir" -G Ninja -DCMAKE_PROJECT_INCLUDE="$syntax_only" \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-stdlib=libc++ \
    -DVARKO_WERROR=ON -DBUILD_TESTING=ON -DVARKO_FUZZ=ON -DVARKO_BENCH=ON "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log" >&2; return 1; }
  local objects
  mapfile -t objects < <(ninja -C "$dir" -t targets all | sed -n 's/^\([^:]*\.o\): CXX_COMPILER.*/\1/p')
  [ "${#objects[@]}" -gt 0 ] || { say "no objects to compile in $dir"; return 1; }
  # Never written with -fsyntax-only: ninja compiles them all again on every run.
  ninja -C "$dir" --quiet -k 0 "${objects[@]}"
  say "${#objects[@]} files compile in $(basename "$dir")"
}

say "1. clang++ -stdlib=libc++"
check_build "$work/libcxx"

say "2. and 3. the newest driver and simdjson, from Debian sid"
sid=$work/sid
mkdir -p "$sid/etc/parts" "$sid/lists/partial" "$sid/cache/archives/partial" "$sid/debs"
cat >"$sid/etc/sid.sources" <<'EOF'
Types: deb
URIs: http://deb.debian.org/debian
Suites: sid
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
: >"$sid/status"
apt_options=(
  -o Dir::Etc::SourceList="$sid/etc/sid.sources" -o Dir::Etc::SourceParts="$sid/etc/parts"
  -o Dir::Etc::Preferences="$sid/etc/preferences" -o Dir::Etc::PreferencesParts="$sid/etc/parts"
  -o Dir::State="$sid" -o Dir::State::Lists="$sid/lists" -o Dir::State::status="$sid/status"
  -o Dir::Cache="$sid/cache" -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=
  -o Acquire::Languages=none -o Acquire::IndexTargets::deb::DEP-11::DefaultEnabled=false
  -o Acquire::IndexTargets::deb::DEP-11-icons::DefaultEnabled=false
  -o Acquire::IndexTargets::deb::DEP-11-icons-small::DefaultEnabled=false
)
# The -dev packages, what the driver's package files look for (utf8proc through pkg-config), and
# the shared libraries of the same versions, whose files the package files check for.
wanted=(libmongoc-dev libbson-dev libsimdjson-dev libutf8proc-dev)
root=$sid/root
fetched=$sid/fetched
if [ -z "$(find "$fetched" -mtime -7 2>/dev/null)" ]; then
  if ! apt-get "${apt_options[@]}" update >"$sid/apt.log" 2>&1; then
    say "apt-get update from Debian sid failed:"
    grep -E '^(E|W|Err):' "$sid/apt.log" >&2 || tail -n 5 "$sid/apt.log" >&2
    [ -f "$fetched" ] || exit 1
    say "using the packages fetched before"
  else
    mapfile -t packages < <(
      printf '%s\n' "${wanted[@]}"
      apt-cache "${apt_options[@]}" show --no-all-versions "${wanted[@]}" |
        sed -n 's/^Depends: //p' | tr ',' '\n' | sed -n 's/^ *\([^ ]*\) (= .*/\1/p'
    )
    mapfile -t packages < <(printf '%s\n' "${packages[@]}" | sort -u)
    rm -f "$sid"/debs/*.deb
    (cd "$sid/debs" && apt-get "${apt_options[@]}" download "${packages[@]}") >>"$sid/apt.log" 2>&1 ||
      { say "apt-get download from Debian sid failed:"; tail -n 5 "$sid/apt.log" >&2; exit 1; }
    rm -rf "$root"
    for deb in "$sid"/debs/*.deb; do dpkg -x "$deb" "$root"; done
    (cd "$sid/debs" && ls *.deb) >"$fetched"
  fi
fi
say "from sid: $(grep -- -dev_ "$fetched" | sed 's/_[^_]*$//; s/_/ /' | paste -sd, - | sed 's/,/, /g')"

# The 1.x driver of this machine stays out of the search, so that the 2.x branch is taken; the
# prefix serves the driver, simdjson and utf8proc (pkg-config looks under it too).
check_build "$work/driver2" -DCMAKE_PREFIX_PATH="$root/usr" -DCMAKE_DISABLE_FIND_PACKAGE_mongoc-1.0=ON
grep -q "^mongoc_DIR:PATH=$root/" "$work/driver2/CMakeCache.txt" &&
  grep -q "^simdjson_DIR:PATH=$root/" "$work/driver2/CMakeCache.txt" ||
  { say "the configure did not take the 2.x driver and simdjson from $root"; exit 1; }
say "CMake configures against $(basename "$(sed -n 's/^mongoc_DIR:PATH=//p' "$work/driver2/CMakeCache.txt")")"
