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
