#!/usr/bin/env bash
# Makes the Python virtual environment VENV with the packages of REQUIREMENTS, or keeps the one
# there when it was made from the same requirements by the same python3 (a stamp in VENV tells).
# Its interpreter finds the test package (tests/testkit) and the local store's modules
# (scripts/local-store) through the varko-tests.pth written into it, the one way they are found.
#
#   bash scripts/venv.sh VENV REQUIREMENTS
set -euo pipefail
[ "$#" -eq 2 ] || { echo "usage: venv.sh VENV REQUIREMENTS" >&2; exit 2; }
venv=$1 requirements=$2
stamp=$venv/.requirements.sha256
sha256() { if command -v sha256sum >/dev/null 2>&1; then sha256sum; else shasum -a 256; fi; }  # macOS: shasum
want="$( (cat "$requirements"; python3 --version) | sha256 | cut -d' ' -f1)"
if [ ! -x "$venv/bin/python" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  rm -rf "$venv"
  python3 -m venv "$venv"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check -r "$requirements"
  echo "$want" >"$stamp"
fi
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
printf '%s\n' "$repo/tests" "$repo/scripts/local-store" >"$site/varko-tests.pth"
