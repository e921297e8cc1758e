# The two entry points are `make demo` and `make test`; both set up
# everything they need (Debian packages included) on a fresh machine.
BUILD      := build
ASAN_BUILD := build-asan
JOBS       := $(shell nproc)
# Test programs that also run under address and undefined-behaviour
# sanitizers; each carries the ctest label "asan".
ASAN_TARGETS := ppjson_cache_test ppjson_value_test ppjson_mut_value_test ppjson_iter_merge_test ppjson_lifetime_test ppjson_malformed_test planner_test

.PHONY: all deps build test asan-test demo clean
all: build

deps:
	bash scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j$(JOBS)

test: build
	cd $(BUILD) && ctest -j$(JOBS) --output-on-failure
	$(MAKE) asan-test

asan-test: deps
	@if [ -n "$(strip $(ASAN_TARGETS))" ]; then \
	  cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=address,undefined -DCORVANE_BUILD_BENCH=OFF && \
	  cmake --build $(ASAN_BUILD) -j$(JOBS) --target corvane $(ASAN_TARGETS) && \
	  cd $(ASAN_BUILD) && ctest -j$(JOBS) -L asan --output-on-failure; \
	fi

demo: build
	bash scripts/demo $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)

# Fuzzing with clang's libFuzzer, under address and undefined-behaviour
# sanitizers; FUZZ_SECONDS per target. `make test` only replays the corpora.
FUZZ_BUILD   := build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := version base64 url status records
.PHONY: fuzz
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_FUZZ=ON \
	  -DCORVANE_SANITIZE=address,undefined -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCH=OFF >/dev/null
	cmake --build $(FUZZ_BUILD) -j$(JOBS) --target $(FUZZ_TARGETS:%=%_fuzzer)
	bash scripts/fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)
