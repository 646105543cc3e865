# A thin front over CMake and CTest.
#   make test   install dependencies, configure, build, run every test
#   make run    install dependencies, build, run the program against the local emulator
#   make tsan   the same tests under ThreadSanitizer (own build folder)
#   make bench  build and run the benchmarks (release build, own folder)

JOBS ?= $(shell nproc)
CI ?=

ifeq ($(CI),true)
BUILD_DIR ?= build-ci
# Line tables only (-g1): sanitizer reports keep file and line, at a fraction
# of the compile and link cost of full debug information. CI builds in unity
# batches with precompiled headers (see "Keeping the build fast" in the
# README); UNITY=OFF and PCH=OFF turn them off. Its libraries are static
# (STATIC=OFF for shared ones): every test entry starts a program, and one
# linked statically starts without the dynamic loader's relocation work.
# The benchmarks are compiled too (and never run by CTest), so that a change
# that breaks one fails CI instead of the next `make bench`.
UNITY ?= ON
PCH ?= ON
STATIC ?= ON
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Debug -DKORVANA_SANITIZE=ON -DKORVANA_WERROR=ON -DKORVANA_BUILD_BENCH=ON \
               -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 -DKORVANA_UNITY_BUILD=$(UNITY) \
               -DKORVANA_PCH=$(PCH) -DKORVANA_STATIC_LIBS=$(STATIC)
else
BUILD_DIR ?= build
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Debug
endif

.PHONY: deps configure build test run tsan bench clean

deps:
	@scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Tests mostly wait (on the engines' timers, on loopback servers), so CTest
# runs more of them at once than there are jobs: TEST_JOBS, twice JOBS unless
# set.
TEST_JOBS ?= $(shell expr 2 \* $(JOBS))

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(TEST_JOBS)

# The program against the service emulator on this machine (see
# scripts/run-local): run folder $(BUILD_DIR)/run/, SYNC_ROOT=DIR for another
# sync folder holder; Ctrl-C ends it.
run: build
	scripts/run-local $(BUILD_DIR)

tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVANA_TSAN=ON -DKORVANA_BUILD_BENCH=OFF \
	      -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/scripts/tsan.supp" ctest --output-on-failure -j $(JOBS)

bench: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANA_BUILD_TESTS=OFF
	cmake --build build-bench -j $(JOBS)
	@for b in build-bench/bench/*_bench; do echo "== $$b"; $$b; done
	@bench/sha1sum-reference.sh

clean:
	rm -rf build build-ci build-tsan build-bench
