#!/usr/bin/env bash
# Builds the core, the C++ tests and the module with AddressSanitizer and UBSan into their own
# folder and runs the whole suite under them. Python itself is not instrumented, so the ASan
# runtime is preloaded into it and leak detection is off there; the C++ tests keep it on.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=build/sanitize
VENV=.venv
"$VENV/bin/cmake" -S . -B "$BUILD" -G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/$VENV/bin/ninja" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQ5_BUILD_TESTS=ON -DQ5_SANITIZE=address,undefined \
    -DPython_EXECUTABLE="$PWD/$VENV/bin/python" \
    -Dpybind11_DIR="$("$VENV/bin/python" -m pybind11 --cmakedir)" >/dev/null
"$VENV/bin/cmake" --build "$BUILD" -j2

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 "$VENV/bin/ctest" --test-dir "$BUILD" --output-on-failure

# libstdc++ is preloaded too, so that ASan finds the real __cxa_throw to intercept.
ASAN_RUNTIME="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
# The sanitized module in the build folder shadows the installed one.
LD_PRELOAD="$ASAN_RUNTIME" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 PYTHONPATH="$PWD/$BUILD" \
    "$VENV/bin/python" -m pytest -q -p no:cacheprovider tests
