# Set-up, build and tests. Every target installs what it needs and can be run on a fresh clone.
VENV := .venv
PYTHON_VENV := $(VENV)/bin/python
BUILD_DIR := build/py312
PIP_BUILD := $(PYTHON_VENV) -m pip install -q --no-build-isolation --no-deps \
	-C build-dir=$(BUILD_DIR) -C cmake.define.Q5_BUILD_TESTS=ON

.PHONY: all deps venv build test test-cpp test-python test-embree4 test-sanitize wheel wheel-embree4 \
	test-wheel fuzz bench bench-batch bench-animation soak demo format clean

all: build

deps:
	@scripts/system_deps.sh

venv: deps
	@scripts/venv.sh

build: venv
	@echo "building _q5_renderer"
	@$(PIP_BUILD) . || { echo "build failed (see the compiler output above)" >&2; exit 1; }

test: build
	@$(MAKE) --no-print-directory test-cpp test-python

test-cpp:
	@$(VENV)/bin/ctest --test-dir $(BUILD_DIR) --output-on-failure

# The preview page's browser tests fail here, rather than skip, when Chromium is missing.
test-python:
	@Q5_REQUIRE_BROWSER=1 $(PYTHON_VENV) -m pytest -q tests

test-embree4:
	@scripts/test_embree4.sh

test-sanitize: build
	@scripts/test_sanitize.sh

# dist/: a self-contained wheel for .venv's Python (Embree and TBB inside) and the sdist.
wheel: venv
	@scripts/wheel.sh --sdist

# dist/: the Embree 4 wheel for Debian 13's Python, built in the Embree 4 leg's root.
wheel-embree4:
	@scripts/wheel_embree4.sh

# Each wheel in a clean root without Embree or build tools, against the development build.
test-wheel: build wheel wheel-embree4
	@scripts/test_wheel.sh

fuzz: build
	@HYPOTHESIS_PROFILE=long $(PYTHON_VENV) -m pytest -q tests/test_fuzz.py --hypothesis-show-statistics

BENCH_DIR := build/bench

bench: build
	@$(VENV)/bin/cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(VENV)/bin/ninja \
		-DQ5_BUILD_MODULE=OFF -DQ5_BUILD_BENCH=ON >/dev/null
	@$(VENV)/bin/cmake --build $(BENCH_DIR) --target q5_render_bench >/dev/null
	@$(PYTHON_VENV) bench/bench_render.py $(BENCH_DIR)/q5_render_bench

# A batch of generated models in one process, with two worker processes and resumed.
bench-batch: build
	@$(PYTHON_VENV) bench/bench_batch.py

# One sprite of an animation frame against one view of the model standing still.
bench-animation: build
	@$(PYTHON_VENV) bench/bench_animation.py

soak: build
	@$(PYTHON_VENV) bench/memory_soak.py

demo: build
	@$(VENV)/bin/harbane-q5 demo -o out/demo --atlas --export texturepacker,aseprite,godot

format:
	@clang-format -i src/*/*.h src/*/*.cpp tests/cpp/*.cpp tests/cpp/*.h bench/*.cpp

clean:
	rm -rf build dist *.egg-info
