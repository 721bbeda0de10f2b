# Thin wrapper over scripts/ and CMake.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test bench sanitize clean

all: build

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/app/velmora-flasher

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

bench: build
	bench/run $(BUILD)

# The suite under AddressSanitizer+UBSan and under ThreadSanitizer, in $(BUILD)-asan and
# $(BUILD)-tsan. Slow: not part of `test`.
sanitize: deps
	BUILD_PREFIX=$(BUILD) scripts/sanitize

clean:
	rm -rf $(BUILD)
