# Thin wrapper over scripts/ and CMake.
#   make run    installs what building and running needs, builds the application, starts it
#   make test   installs the test tools as well, builds everything, runs every test
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps deps-run configure build app run test bench sanitize clean

all: build

deps-run:
	scripts/install-deps run

deps:
	scripts/install-deps test

configure: deps
	cmake -S . -B $(BUILD) -DVELMORA_BUILD_TESTS=ON $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The tests are left out of a build directory that `make run` creates, so that configuring needs
# none of the test packages; `make test` turns them on later (the application's objects are
# kept), and `make run` leaves a directory with tests as it is.
app: deps-run
	cmake -S . -B $(BUILD) $(if $(wildcard $(BUILD)/CMakeCache.txt),,-DVELMORA_BUILD_TESTS=OFF) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target velmora-flasher

run: app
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
