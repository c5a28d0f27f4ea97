#!/usr/bin/env bash
# Makes (once) the Debian unstable root in which Godot 4 draws the exports, and prints its path.
# Debian 12 and 13 carry only Godot 3, so Godot comes from unstable, with a virtual display
# (Xvfb) and Mesa's software GL. A day on which unstable has no godot fails in one line.
set -euo pipefail
SUITE=sid
NAME=godot-sid
PACKAGES=godot,xvfb,xauth,libgl1,libglx-mesa0,libgl1-mesa-dri,ca-certificates
LOG="${HARBANE_Q5_ROOT_CACHE:-/var/cache/harbane-q5}/$NAME.log"

errors="$(mktemp)"
trap 'rm -f "$errors"' EXIT
if "$(dirname "$0")/debian_root.sh" "$SUITE" "$NAME" "$PACKAGES" 2>"$errors"; then
    cat "$errors" >&2
    exit 0
fi
if grep -q "^E: Couldn't find these debs:.*\bgodot\b" "$LOG" 2>/dev/null; then
    echo "make test-engines: Debian $SUITE has no godot package today, so Godot cannot be run" >&2
else
    cat "$errors" >&2
fi
exit 1
