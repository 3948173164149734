# Thin wrapper over CMake. `make test` is what CI runs.
BUILD      ?= build
JOBS       ?= $(shell nproc)
WERROR     := $(if $(CI),ON,OFF)
CMAKE_ARGS ?=
FUZZ_SECONDS ?= 20

.PHONY: all deps configure build run test test-asan test-tsan fuzz fuzz-run bench clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DKOVRA_WERROR=$(WERROR) $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@if [ -x $(BUILD)/desktop/kovra ]; then exec $(BUILD)/desktop/kovra; \
	 else echo "The desktop program is not built yet: the core library and its tests are."; fi

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan:
	@$(MAKE) --no-print-directory test BUILD=build-asan CMAKE_ARGS="-DKOVRA_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug"

# A reported race fails its test (the sanitizer's exit code); the suppressions file says why the
# uninstrumented desktop libraries are left out. TSAN_SCOPE=core runs the core's tests only.
TSAN_SCOPE ?= .
test-tsan:
	@$(MAKE) --no-print-directory build BUILD=build-tsan CMAKE_ARGS="-DKOVRA_SANITIZE=thread -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14"
	@cd build-tsan/$(TSAN_SCOPE) && TSAN_OPTIONS="suppressions=$(CURDIR)/scripts/tsan-suppressions.txt $(TSAN_OPTIONS)" \
	  ctest --output-on-failure -j $(JOBS)

fuzz: deps
	@cmake -S . -B build-fuzz -G Ninja -DKOVRA_WERROR=$(WERROR) -DKOVRA_FUZZ=ON -DKOVRA_SANITIZE=address \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target fuzzers

# Runs every fuzz target for FUZZ_SECONDS on a corpus seeded by the project's own encoders.
fuzz-run: fuzz
	@bash scripts/run-fuzzers.sh build-fuzz $(FUZZ_SECONDS)

bench: build
	@for b in $(BUILD)/core/*_bench; do echo "== $$b"; $$b; done

clean:
	rm -rf build build-asan build-tsan build-fuzz
