#!/usr/bin/env bash
# Installs the Debian packages the build needs when any is missing; idempotent.
set -euo pipefail

# Chromium and its driver run the preview page's tests in a real browser.
PACKAGES=(g++ make libembree-dev libgtest-dev clang-format openssl chromium chromium-driver)
missing=()
for package in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi
echo "installing Debian packages: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
        SUDO="sudo"
    else
        echo "missing Debian packages: ${missing[*]} (install them with: apt-get install ${missing[*]})" >&2
        exit 1
    fi
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq && $SUDO apt-get install -y -qq "${missing[@]}" ||
    { echo "could not install Debian packages: ${missing[*]} (try: apt-get install ${missing[*]})" >&2; exit 1; }
