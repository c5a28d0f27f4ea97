#!/usr/bin/env bash
# Makes (once) a minimal Debian root in the cache folder and prints its path.
#   debian_root.sh SUITE NAME PACKAGES
# SUITE is the Debian release (bookworm, trixie), NAME the folder under the cache and PACKAGES
# a comma-separated list added to the minimal base.
set -euo pipefail

SUITE="$1"
NAME="$2"
PACKAGES="$3"
ROOT_PARENT="${HARBANE_Q5_ROOT_CACHE:-/var/cache/harbane-q5}"
ROOT="$ROOT_PARENT/$NAME"
MIRROR="${DEBIAN_MIRROR:-http://deb.debian.org/debian}"

if [ -e "$ROOT/.complete" ]; then
    echo "$ROOT"
    exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "building the Debian root $ROOT needs root (run as root, or create it with debootstrap once)" >&2
    exit 1
fi
if ! command -v debootstrap >/dev/null 2>&1; then
    echo "installing debootstrap" >&2
    export DEBIAN_FRONTEND=noninteractive
    { apt-get install -y -qq debootstrap || { apt-get update -qq && apt-get install -y -qq debootstrap; }; } >&2 ||
        { echo "debootstrap is missing and apt-get could not install it" >&2; exit 1; }
fi
mkdir -p "$ROOT_PARENT"
# Build beside the final place and rename at the end, so an interrupted run is never reused.
PARTIAL="$ROOT.partial"
rm -rf "$PARTIAL"
LOG="$ROOT.log"
echo "creating the Debian $SUITE root in $ROOT (a few minutes)" >&2
if ! debootstrap --variant=minbase --include="$PACKAGES" "$SUITE" "$PARTIAL" "$MIRROR" >"$LOG" 2>&1; then
    tail -n 20 "$LOG" >&2
    echo "debootstrap of Debian $SUITE from $MIRROR failed (log: $LOG)" >&2
    exit 1
fi
touch "$PARTIAL/.complete"
rm -rf "$ROOT"
mv "$PARTIAL" "$ROOT"
echo "$ROOT"
