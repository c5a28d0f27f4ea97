#!/usr/bin/env bash
# The Blender leg: the extension's zip (make blender-extension) installed into fresh Blender
# user folders as "Install from Disk" installs it, and tests/blender run, in PyPI's bpy for
# each Python that Blender ships and bpy exists for: 3.13 (bpy 5.1 and later) and 3.11 (bpy
# 5.0.1; Blender 4.2 to 5.0); then in Debian 13's Blender 4.3 with its interface drawn
# (test_blender_ui.sh). A leg that cannot run fails.
#   test_blender.sh EXTENSION.zip
set -euo pipefail
cd "$(dirname "$0")/.."

zip="$(realpath "${1:?usage: $0 EXTENSION.zip}")"
for leg in 313 311; do
    python="$(scripts/blender_venv.sh "$leg")"
    echo "test-blender: $(basename "$zip") in bpy $("$python" -c 'import bpy; print(bpy.app.version_string)') on Python ${leg:0:1}.${leg:1}"
    Q5_REQUIRE_BLENDER=1 Q5_BLENDER_EXTENSION="$zip" \
        "$python" -m pytest -q -p no:cacheprovider --confcutdir tests/blender tests/blender
done
scripts/test_blender_ui.sh "$zip"
