# The short commands. `make example` and `make test` do all the set-up on a fresh machine.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
PYTHON := /usr/bin/python3
CMAKE_FLAGS ?=

.PHONY: deps configure build example test bench fuzz clean

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR)

# The example needs the module alone: a Release build of it in a folder of its own, without the C++ test
# suites, the test hooks or debug information (`make test` builds those in $(BUILD_DIR)).
EXAMPLE_DIR ?= build-example
example: deps
	cmake -S . -B $(EXAMPLE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLOVEN_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(EXAMPLE_DIR) --target ploven
	PYTHONPATH=$(EXAMPLE_DIR)/python $(PYTHON) examples/quickstart.py

test: build
	BUILD_DIR=$(abspath $(BUILD_DIR)) scripts/run-tests

bench:
	scripts/install-deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLOVEN_BUILD_TESTS=OFF -DPLOVEN_TEST_HOOKS=ON -DPLOVEN_BUILD_BENCH=ON
	cmake --build build-bench
	scripts/run-bench build-bench

FUZZ_SECONDS ?= 60
fuzz:
	scripts/install-deps --fuzz
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLOVEN_BUILD_TESTS=OFF -DPLOVEN_BUILD_FUZZ=ON
	cmake --build build-fuzz --target fuzzers
	scripts/run-fuzz build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD_DIR) $(EXAMPLE_DIR) build-bench build-fuzz build-wheel
