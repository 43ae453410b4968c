# The README's commands. Each target runs the set-up first, so a fresh machine
# needs nothing but make.
PYTHON ?= python3
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
CMAKE_GEN := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
# Rebuilds after a reconfigure (and the sanitizer build) reuse objects when ccache is there.
CMAKE_GEN += $(shell command -v ccache >/dev/null 2>&1 && echo "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache")

.PHONY: setup build test test-cpp test-sanitize test-python test-threads demo bench clean

setup:
	@scripts/setup

build: setup
	@cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython3_EXECUTABLE=$$(command -v $(PYTHON)) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test-cpp: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The engine and its C++ tests again, under AddressSanitizer and UBSan.
test-sanitize: setup
	@cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DQUORBINDB_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS) --target quorbindb_tests
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

test-python: build
	PYTHONPATH=python $(PYTHON) -m pytest -q tests/python || [ $$? -eq 5 ]

# The lock annotations of the engine, checked by clang's thread-safety
# analysis (a syntax-only pass: nothing is built).
CLANGXX ?= clang++
test-threads: setup
	@ls core/engine/*.cpp | xargs -P $(JOBS) -I{} \
	  $(CLANGXX) -std=c++20 -fsyntax-only -I. -Wthread-safety -Werror=thread-safety {}

test: test-cpp test-python test-sanitize test-threads

demo: build
	PYTHONPATH=python $(PYTHON) scripts/demo.py

bench: build
	PYTHONPATH=python $(PYTHON) bench/run.py --build $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) python/quorbindb/*.so
