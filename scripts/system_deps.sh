#!/usr/bin/env bash
# Installs the Debian packages of a group when any is missing; idempotent.
#   build: what building the module needs (make build, make demo, make wheel).
#   test:  what only the tests and lint add: GoogleTest for the C++ tests, clang-format,
#          openssl for the tests' certificates, and Chromium with its driver, which run the
#          preview page's tests in a real browser.
set -euo pipefail

case "${1:-}" in
    build) PACKAGES=(g++ make libembree-dev) ;;
    test) PACKAGES=(libgtest-dev clang-format openssl chromium chromium-driver) ;;
    *) echo "usage: $0 build|test" >&2; exit 2 ;;
esac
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
