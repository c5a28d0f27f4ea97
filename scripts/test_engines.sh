#!/usr/bin/env bash
# Godot 4 itself reads the tool's SpriteFrames export. The sprites are rendered here by .venv's
# harbane-q5, as a user runs it; in the Debian unstable root of godot_root.sh a small project
# (tests/engines/godot) draws every frame with a default AnimatedSprite2D under Xvfb with
# Mesa's software GL and plays one animation; tests/engines/check_godot.py compares.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/chroot_lib.sh

PYTHON=.venv/bin/python
CHECK=tests/engines/check_godot.py
WORK=/work/engines # inside the root
# Guards against a hang; a warm run of Godot takes seconds.
GODOT_TIMEOUT=300

ROOT="$(scripts/godot_root.sh)"
root_prepare "$ROOT"
version="$(root_run "$ROOT" godot --version 2>/dev/null || true)"
if [[ "$version" != 4.* ]]; then
    echo "make test-engines: the root $ROOT has no Godot 4" \
        "(godot --version: ${version:-nothing})" >&2
    exit 1
fi
echo "Godot $version in $ROOT"
"$PYTHON" "$CHECK" prepare "$ROOT$WORK"

# --fixed-fps 60: every process frame advances game time by 1/60 s, whatever the machine's
# speed, so that frame times are checked against game time (check_godot.py's FIXED_FPS).
root_run "$ROOT" /usr/bin/env LIBGL_ALWAYS_SOFTWARE=1 WORK="$WORK" TIMEOUT="$GODOT_TIMEOUT" \
    /bin/bash -euo pipefail -c '
fail() {
    tail -n 20 "$1" >&2
    echo "make test-engines: $2 (log: $WORK/$1 in the root)" >&2
    exit 1
}
cd "$WORK"
timeout "$TIMEOUT" godot --headless --path project --import >import.log 2>&1 ||
    fail import.log "Godot could not import the project"
timeout "$TIMEOUT" xvfb-run -a -s "-screen 0 640x480x24" \
    godot --rendering-driver opengl3 --audio-driver Dummy --fixed-fps 60 \
    --path project -s res://draw_frames.gd -- "$WORK/plan.json" >draw.log 2>&1 ||
    fail draw.log "Godot failed drawing the frames"
'
"$PYTHON" "$CHECK" check "$ROOT$WORK"
