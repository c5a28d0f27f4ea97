#!/usr/bin/env bash
# Makes build/bpy-venv, Python 3.13 with PyPI's bpy (Blender as a module, which needs 3.13), and
# Debian's assimp-testmodels for the whole-job benchmark's models; idempotent. Prints the
# venv's Python.
set -euo pipefail

VENV=build/bpy-venv
if [ ! -x "$VENV/bin/python" ] || ! "$VENV/bin/python" -c 'import bpy' >/dev/null 2>&1; then
    python="$(scripts/find_python.sh 3.13)"  # bpy needs it
    echo "creating $VENV with $python and bpy" >&2
    rm -rf "$VENV"
    "$python" -m venv "$VENV"
    "$VENV/bin/python" -m pip install -q bpy >&2 ||
        { echo "could not install bpy into $VENV (is PyPI reachable?)" >&2; exit 1; }
fi
if ! dpkg-query -W -f='${Status}' assimp-testmodels 2>/dev/null | grep -q "install ok installed"; then
    echo "installing Debian's assimp-testmodels" >&2
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq assimp-testmodels >&2 ||
        { $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq assimp-testmodels >&2; }
fi
echo "$VENV/bin/python"
