#!/usr/bin/env bash
# Installs what building and running Varko needs (with the local store of
# scripts/varko), and with --test what the tests need too; only what is
# missing: quick and silent when everything is present.
#   Debian/Ubuntu: apt-get (apt-get update only when something is missing)
#   macOS:         Homebrew
#
#   bash scripts/install-deps.sh [--test] [PACKAGE...]
#     --test     also the test tools: GoogleTest, the sanitizers' and fuzzers' clang,
#                valgrind, libc++, the shells and mandoc of the install tests, ...
#     PACKAGEs:  more Debian packages that a caller needs (e.g. nodejs npm); on
#                macOS those with a known formula are installed
set -euo pipefail

tests=0
if [ "${1:-}" = --test ]; then
  tests=1
  shift
fi

say() { printf 'install-deps: %s\n' "$*" >&2; }

# Runs a command as root: directly when root already, else through sudo.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    say "need root to run: $*  (no sudo found)"
    exit 1
  fi
}

install_debian() {
  # The toolchain's packages unversioned: each follows the distribution's default (clang's).
  local packages=(
    cmake ninja-build g++ pkg-config
    libmongoc-dev libbson-dev libcurl4-openssl-dev libsimdjson-dev
    ca-certificates python3
    maven openjdk-17-jdk-headless
  )
  [ "$tests" -eq 0 ] || packages+=(
    libgtest-dev googletest
    ccache clang-format
    python3-venv openssl
    clang libclang-rt-dev valgrind
    mandoc bash-completion zsh fish
    libc++-dev libc++abi-dev
  )
  packages+=("$@")
  local missing=() p
  for p in "${packages[@]}"; do
    # dpkg -s also reports packages that were removed but left their config
    # behind, so look at the status line itself.
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
      missing+=("$p")
    fi
  done
  [ "${#missing[@]}" -eq 0 ] && return 0

  say "installing: ${missing[*]+${missing[*]}}"
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -qq
  as_root apt-get install -y -qq --no-install-recommends ${missing[@]+"${missing[@]}"} >/dev/null
}

install_macos() {
  if ! command -v brew >/dev/null 2>&1; then
    say "Homebrew is required on macOS: https://brew.sh"
    exit 1
  fi
  # llvm: libFuzzer, which Apple's clang lacks. bash: bench/run.sh needs bash 4 or later; macOS's own is 3.2.
  local formulae=(mongo-c-driver curl simdjson cmake ninja pkgconf python maven openjdk@17)
  [ "$tests" -eq 0 ] ||
    formulae+=(googletest ccache openssl@3 mandoc fish bash-completion@2 llvm bash)
  local p
  for p in "$@"; do
    case $p in
      nodejs | npm) [[ " ${formulae[*]} " == *" node "* ]] || formulae+=(node) ;;
      *) say "no Homebrew formula known for the Debian package $p: install it by hand" ;;
    esac
  done
  local missing=() f
  for f in "${formulae[@]}"; do
    # Asked one by one, so that an alias (python) finds its versioned formula (python@3.x).
    brew list --versions "$f" >/dev/null 2>&1 || missing+=("$f")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    say "installing: ${missing[*]+${missing[*]}}"
    brew install ${missing[@]+"${missing[@]}"}
  fi
}

case "$(uname -s)" in
  Linux)
    if command -v apt-get >/dev/null 2>&1 && command -v dpkg-query >/dev/null 2>&1; then
      install_debian "$@"
    else
      say "unsupported Linux distribution: install the packages listed in README.md by hand"
      exit 1
    fi
    ;;
  Darwin)
    install_macos "$@"
    ;;
  *)
    say "unsupported system: $(uname -s)"
    exit 1
    ;;
esac
