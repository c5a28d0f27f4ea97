#!/usr/bin/env bash
# Installs WHEEL (with every extra it declares) into a fresh venv of PYTHON and proves that it
# stands alone: `harbane-q5 --version`, the demo, and wheel_check.py's comparison with the
# development build's digests in KIT. With CLEAN_ROOT=1 it first makes sure that the machine
# has none of the build's tools and libraries.
#   PYTHON=... KIT=... VENV=... [CLEAN_ROOT=1] wheel_smoke.sh WHEEL
set -euo pipefail

WHEEL="$1"

fail() {
    echo "wheel smoke test: $*" >&2
    exit 1
}

if [ "${CLEAN_ROOT:-0}" = 1 ]; then
    for tool in cc c++ gcc g++ clang cmake; do
        if command -v "$tool" >/dev/null; then fail "not a clean root: $(command -v "$tool") exists"; fi
    done
    found="$(find / -xdev \( -name 'libembree*' -o -name 'libtbb*' \) -print -quit)"
    [ -z "$found" ] || fail "not a clean root: $found exists"
fi

rm -rf "$VENV"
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

# In the kit, away from any source tree, so that everything comes from the installed wheel.
cd "$KIT"
version="$(basename "$WHEEL" | cut -d- -f2)"
printed="$("$VENV/bin/harbane-q5" --version)"
[ "$printed" = "harbane-q5 $version" ] || fail "--version printed '$printed', expected $version"
rm -rf demo
"$VENV/bin/harbane-q5" demo --quiet -o demo >/dev/null || fail "harbane-q5 demo failed"
echo "wheel smoke test: $printed ($("$VENV/bin/python" --version)) ran the demo" \
    "($(find demo -name '*.png' | wc -l) PNG files)"
"$VENV/bin/python" scripts/wheel_check.py check reference.json \
    --models models/textured.gltf models/RiggedSimple.gltf --animated models/RiggedSimple.gltf
