#!/usr/bin/env bash
# Makes the virtual environment of one Blender Python with PyPI's bpy and pytest, for the
# extension's tests; idempotent. Prints the venv's Python.
#   313: build/bpy-venv (scripts/bpy_venv.sh), the newest bpy, as Blender 5.1 and later ship
#   311: build/bpy311-venv, bpy 5.0.1, the last bpy for Python 3.11 (Blender 4.2 to 5.0's)
set -euo pipefail

case "${1:-}" in
    313) python="$(scripts/bpy_venv.sh)" ;;
    311)
        VENV=build/bpy311-venv
        python="$VENV/bin/python"
        if [ ! -x "$python" ] || ! "$python" -c 'import bpy' >/dev/null 2>&1; then
            base="$(scripts/find_python.sh 3.11)"  # bpy 5.0.1 needs it
            echo "creating $VENV with $base and bpy 5.0.1" >&2
            rm -rf "$VENV"
            "$base" -m venv "$VENV"
            "$python" -m pip install -q bpy==5.0.1 >&2 ||
                { echo "could not install bpy 5.0.1 into $VENV (is PyPI reachable?)" >&2; exit 1; }
        fi
        ;;
    *) echo "usage: $0 313|311" >&2; exit 2 ;;
esac
"$python" -c 'import pytest' >/dev/null 2>&1 || "$python" -m pip install -q pytest >&2
echo "$python"
