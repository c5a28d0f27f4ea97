#!/usr/bin/env bash
# The Blender leg: for each Blender Python that PyPI's bpy exists for (3.13, and 3.11 with bpy
# 5.0.1), the extension's zip is built with the tool's wheel made from this tree for that
# Python, installed into fresh Blender user folders as "Install from Disk" does, and tested
# (tests/blender). A leg that cannot run fails.
set -euo pipefail
cd "$(dirname "$0")/.."

WORK=build/blender-test
for leg in 313 311; do
    python="$(scripts/blender_venv.sh "$leg")"
    wheels="$WORK/wheels-cp$leg"
    rm -rf "$wheels"
    echo "test-blender: the tool's cp$leg wheel, from this tree"
    "$python" -m pip wheel -q --no-deps -w "$wheels" . >"$WORK.cp$leg.log" 2>&1 ||
        { cat "$WORK.cp$leg.log" >&2; exit 1; }
    zip="$("$python" scripts/blender_extension.py --wheels "$wheels" --python "$leg" \
        --output "$WORK/zip-cp$leg")"
    echo "test-blender: $("$python" -c 'import bpy; print("bpy", bpy.app.version_string)') on Python ${leg:0:1}.${leg:1}"
    Q5_REQUIRE_BLENDER=1 Q5_BLENDER_EXTENSION="$PWD/$zip" \
        "$python" -m pytest -q -p no:cacheprovider --confcutdir tests/blender tests/blender
done
