#!/usr/bin/env bash
# Inside a clean root: proves that the wheel stands alone. Installs it (with every extra it
# declares) into a fresh virtual environment, then runs `harbane-q5 --version`, the demo and
# wheel_smoke.py against the development build's view.
#   wheel_smoke.sh PYTHON WHEEL REFERENCE
set -euo pipefail

PYTHON="$1"
WHEEL="$2"
REFERENCE="$3"
HERE="$(cd "$(dirname "$0")" && pwd)"
VENV="$HERE/venv"

fail() {
    echo "wheel smoke test: $*" >&2
    exit 1
}

# The point is a machine without the build's tools and libraries: make sure this is one.
for tool in cc c++ gcc g++ cmake; do
    if command -v "$tool" >/dev/null; then fail "not a clean root: $(command -v "$tool") exists"; fi
done
found="$(find / -xdev \( -name 'libembree*' -o -name 'libtbb*' \) -print -quit)"
[ -z "$found" ] || fail "not a clean root: $found exists"

rm -rf "$VENV" "$HERE/demo"
"$PYTHON" -m venv "$VENV"
extras="$("$VENV/bin/python" - "$WHEEL" <<'EOF'
import sys
import zipfile
from email.parser import Parser

with zipfile.ZipFile(sys.argv[1]) as wheel:
    name = next(n for n in wheel.namelist() if n.endswith(".dist-info/METADATA"))
    metadata = Parser().parsestr(wheel.read(name).decode())
print(",".join(metadata.get_all("Provides-Extra") or []))
EOF
)"
"$VENV/bin/python" -m pip install -q "$WHEEL${extras:+[$extras]}" ||
    fail "could not install $(basename "$WHEEL") (is PyPI reachable?)"

# Away from any source tree, so everything comes from the installed wheel.
cd "$HERE"
version="$(basename "$WHEEL" | cut -d- -f2)"
printed="$("$VENV/bin/harbane-q5" --version)"
[ "$printed" = "harbane-q5 $version" ] || fail "--version printed '$printed', expected $version"
"$VENV/bin/harbane-q5" demo --quiet -o "$HERE/demo" >/dev/null || fail "harbane-q5 demo failed"
echo "wheel smoke test: $printed installed and ran the demo ($(find "$HERE/demo" -name '*.png' | wc -l) PNG files)"
"$VENV/bin/python" "$HERE/wheel_smoke.py" check "$REFERENCE"
