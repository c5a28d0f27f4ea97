#!/usr/bin/env bash
# Makes (once) the Debian 13 root in which the Embree 4 build and tests run, and prints its path.
# Debian 12 cannot install Debian 13's Embree 4 binaries, so they live in their own root.
set -euo pipefail
exec "$(dirname "$0")/debian_root.sh" trixie trixie \
    libembree-dev,python3-dev,python3-numpy,python3-venv,python3-pip,g++,cmake,ninja-build,libgtest-dev,make,ca-certificates
