#!/usr/bin/env bash
# The extension in a Blender that draws: Debian 13's Blender (4.3) in a Debian root of its own,
# under Xvfb with Mesa's software OpenGL, runs scripts/blender_ui.py (the panel, the modal
# operator, Esc, the finished render); its screenshots go to build/blender-ui/. Debian's
# Blender runs on Debian's Python, without the NumPy that Blender's own builds carry.
#   test_blender_ui.sh EXTENSION.zip
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/chroot_lib.sh

zip="$(realpath "${1:?usage: $0 EXTENSION.zip}")"
root="$(scripts/debian_root.sh trixie blender-trixie blender,python3-numpy,xvfb,xauth,libgl1-mesa-dri,x11-apps,netpbm)"
root_release_stale "$root"
root_prepare "$root"
root_bind_read_only "$PWD" "$root"  # the tree (scripts, tests' scenes, the zip) at its own path
inside=/tmp/q5-blender-ui
rm -rf "${root:?}$inside"
mkdir -p "$root$inside/out" build/blender-ui
echo "test-blender: $(basename "$zip") in Debian's $(root_run "$root" blender --version 2>/dev/null | head -n 1), drawing under Xvfb"
status=0
root_run "$root" env BLENDER_USER_RESOURCES="$inside/user" LIBGL_ALWAYS_SOFTWARE=1 timeout 300 \
    xvfb-run -a -s "-screen 0 1280x800x24 +extension GLX" \
    blender --factory-startup --enable-event-simulate --python "$PWD/scripts/blender_ui.py" \
    -- "$zip" "$inside/out" >"$root$inside/blender.log" 2>&1 || status=$?
grep -E '^(ok|FAILED|all passed|[0-9]+ failed)|Traceback|Error' "$root$inside/blender.log" || true
cp "$root$inside"/out/*.png build/blender-ui/ 2>/dev/null || true
[ "$status" -eq 0 ] || { echo "the Blender interface checks failed (log: $root$inside/blender.log)" >&2; exit 1; }
