# The two entry points are `make demo` and `make test`; both set up
# everything they need (Debian packages included) on a fresh machine.
BUILD      := build
ASAN_BUILD := build-asan
JOBS       := $(shell nproc)
# Test programs that also run under address and undefined-behaviour
# sanitizers; each carries the ctest label "asan".
ASAN_TARGETS := ppjson_cache_test ppjson_value_test ppjson_mut_value_test ppjson_iter_merge_test ppjson_lifetime_test ppjson_malformed_test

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

# ---- Debian packages and the arm64 build ----------------------------------
# make deb [CORVANE_VERSION=1.0.14] [CORVANE_UPDATE_PUBKEY=maker-public.pem]
#   both packages in $(DEB_DIR)/<arch>/, from a copy of the tree; the key
#   defaults to the development pair of $(BUILD), whose private half the
#   development tools and tests sign with.
# make deb-arm64      the corvane package cross-built for arm64
# make deb-check      lintian on both builds, then the packages installed and
#                     removed in a sandbox device
# make test-arm64     the tree built for arm64, and its tests that start no
#                     child run under qemu-aarch64
DEB_DIR        := $(BUILD)/deb
ARM64_BUILD    := build-arm64
PKG_JOBS       ?= 4
# The default version text is the one CMakeLists.txt gives.
CORVANE_VERSION ?= $(shell grep -m1 '^set.CORVANE_VERSION "' CMakeLists.txt | cut -d'"' -f2)
CORVANE_UPDATE_PUBKEY ?=
DEB_PUBKEY      = $(if $(CORVANE_UPDATE_PUBKEY),$(abspath $(CORVANE_UPDATE_PUBKEY)),$(abspath $(BUILD))/devkey/update-public.pem)
HOST_ARCH      := $(shell dpkg --print-architecture)

.PHONY: deb deb-arm64 deb-check test-arm64 deb-key

# The development key pair is made when $(BUILD) is configured.
deb-key: deps
	@if [ -z "$(CORVANE_UPDATE_PUBKEY)" ] && [ ! -f $(DEB_PUBKEY) ]; then \
	  cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null; fi

deb: deb-key
	CORVANE_PACKAGE_JOBS=$(PKG_JOBS) bash scripts/build-deb $(abspath $(DEB_DIR)) $(CORVANE_VERSION) $(DEB_PUBKEY)

deb-arm64: deb-key
	CORVANE_PACKAGE_JOBS=$(PKG_JOBS) bash scripts/build-deb $(abspath $(DEB_DIR)) $(CORVANE_VERSION) $(DEB_PUBKEY) arm64

deb-check: deps
	lintian --fail-on error,warning --tag-display-limit 0 $(DEB_DIR)/$(HOST_ARCH)/corvane_$(CORVANE_VERSION)_$(HOST_ARCH).changes
	lintian --fail-on error,warning --tag-display-limit 0 $(DEB_DIR)/arm64/corvane_$(CORVANE_VERSION)_arm64.changes
	cmake --build $(BUILD) -j$(PKG_JOBS) --target package_test
	CORVANE_DEB_DIR=$(abspath $(DEB_DIR)) CORVANE_PACKAGE_VERSION=$(CORVANE_VERSION) $(BUILD)/tests/packaging/package_test

# The whole tree is cross-built, so that it is known to build for the device.
test-arm64: deps
	cmake -S . -B $(ARM64_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCORVANE_BUILD_BENCH=OFF -DCORVANE_BUILD_MANPAGES=OFF
	cmake --build $(ARM64_BUILD) -j$(PKG_JOBS)
	cd $(ARM64_BUILD) && ctest -j$(PKG_JOBS) -L nochild --output-on-failure
