# The two entry points are `make demo` and `make test`; both set up
# everything they need (Debian packages included) on a fresh machine.
BUILD      := build
ASAN_BUILD := build-asan
JOBS       := $(shell nproc)
# Tests at once: most device tests spend their time waiting (time-outs,
# retry pauses, dpkg), so twice as many as cores keep the cores busy; the
# timing-dependent ones are made to hold on a loaded machine. At most 16,
# each may hold a sandbox device in memory.
TEST_JOBS  := $(shell n=$$(( $$(nproc) * 2 )); [ $$n -gt 16 ] && n=16; echo $$n)
# The sanitizer build: every test program that runs natively runs again with
# these (float-cast-overflow is not part of "undefined").
SANITIZE   := address,undefined,float-cast-overflow
# What the demo runs: the program, the caller-side watcher and the maker-side tools.
DEMO_TARGETS := corvane corvane-watch corvane-publish corvane-service-tool

# cmake's make runs as a make of its own: no "Entering directory" line from
# each of its sub-makes, and the job count given here.
CMAKE_BUILD := MAKEFLAGS= MAKELEVEL= cmake --build
# ctest pads every result line with dots to its longest test name (over 200
# columns here); the dots are squeezed so a line fits a terminal. The status
# is ctest's.
CTEST := sh -c 'st=$$(mktemp); { ctest "$$@"; echo $$? >"$$st"; } | sed -E "s/ \.{4,} +/ ... /"; \
           s=$$(cat "$$st"); rm -f "$$st"; exit $$s' ctest

.PHONY: all deps configure build test slow-test asan-test tsan demo clean
all: build

deps:
	bash scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_WERROR=ON

build: configure
	$(CMAKE_BUILD) $(BUILD) -j$(JOBS)

# The sanitizer stage runs even when a test failed in the first, so one run
# shows both; the status is a failure if either failed. Tests labelled slow
# (minutes each: the shipped network time-outs, the whole changed-byte
# sweep) run in `make slow-test` only.
test: build
	@status=0; \
	( cd $(BUILD) && $(CTEST) -j$(TEST_JOBS) --output-on-failure -LE slow ) || status=1; \
	$(MAKE) --no-print-directory asan-test || status=1; \
	exit $$status

slow-test: build
	cd $(BUILD) && $(CTEST) -j$(JOBS) --output-on-failure -L slow

asan-test: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=$(SANITIZE) -DCORVANE_BUILD_BENCH=OFF \
	  -DCORVANE_WERROR=ON
	$(CMAKE_BUILD) $(ASAN_BUILD) -j$(JOBS)
	cd $(ASAN_BUILD) && $(CTEST) -j$(TEST_JOBS) --output-on-failure -LE slow

# Quiet: the build's own output goes to a log, shown only when it fails.
# Root first: the sandbox device needs it, and a build must not be wasted.
demo:
	@[ "$$(id -u)" = 0 ] || { echo "demo: run as root (it installs packages and starts a sandbox device)" >&2; exit 1; }
	@bash scripts/install-deps >/dev/null
	@echo "demo: building the program and the tools in $(BUILD)/ (log: $(BUILD)/demo-build.log)"
	@mkdir -p $(BUILD)
	@{ cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo && \
	   $(CMAKE_BUILD) $(BUILD) -j$(JOBS) --target $(DEMO_TARGETS); \
	 } >$(BUILD)/demo-build.log 2>&1 || { tail -n 40 $(BUILD)/demo-build.log; exit 1; }
	@bash scripts/demo $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)

# ThreadSanitizer over the tests that run the speed reporter beside downloads
# and error reports: the client's tests with their driver, and the network
# fault cases, whose program (built with short time-outs) runs the reporter
# beside real package downloads and error reports to a stalled service. Any
# report fails them (a program with a report exits 66, which no case
# expects, and the fault cases also look for sanitizer reports). Each
# program runs whole, sharing one device; TSAN_FILTER (a gtest filter) picks
# a part.
TSAN_BUILD  := build-tsan
TSAN_TESTS  := tests/service/speed_reporter_test tests/service/report_test tests/service/http_test \
               tests/faults/network_faults_test
TSAN_FILTER ?= *
tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_SANITIZE=thread -DCORVANE_BUILD_BENCH=OFF \
	  -DCORVANE_WERROR=ON >/dev/null
	$(CMAKE_BUILD) $(TSAN_BUILD) -j$(JOBS) --target $(notdir $(TSAN_TESTS)) http_driver
	set -e; for t in $(TSAN_TESTS); do \
	  TSAN_OPTIONS="halt_on_error=1 exitcode=66" $(TSAN_BUILD)/$$t --gtest_filter='$(TSAN_FILTER)'; \
	done

# Every benchmark of bench/ against its peer, one after the other (root: most
# start sandbox devices); writes the figure table bench/README.md. Never part
# of `make test`.
.PHONY: bench
bench: build
	bash scripts/bench $(BUILD)

# Fuzzing with clang's libFuzzer, under address and undefined-behaviour
# sanitizers; FUZZ_SECONDS per target. `make test` only replays the corpora.
FUZZ_BUILD   := build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := version base64 url status records plan service
.PHONY: fuzz
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_FUZZ=ON \
	  -DCORVANE_SANITIZE=address,undefined -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCH=OFF >/dev/null
	$(CMAKE_BUILD) $(FUZZ_BUILD) -j$(JOBS) --target $(FUZZ_TARGETS:%=%_fuzzer)
	bash scripts/fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# Power loss during a core update and during the restore at the next boot,
# with and without force-unsafe-io: CRASH_POINTS kill points spread over each
# series (0, the default: every point), CRASH_JOBS at a time. `make test`
# runs 20 of the update's and 4 of each other series', besides the calls
# where a run changes hands, which every series always cuts.
CRASH_POINTS ?= 0
CRASH_JOBS   ?= $(JOBS)
.PHONY: crash
crash: build
	cd $(BUILD) && CORVANE_CRASH_POINTS=$(CRASH_POINTS) CORVANE_CRASH_JOBS=$(CRASH_JOBS) ./tests/crash/crash_test

# ---- Debian packages and the arm64 build ----------------------------------
# make deb [CORVANE_VERSION=1.0.14] [CORVANE_UPDATE_PUBKEY=maker-public.pem]
#   both packages in $(DEB_DIR)/<arch>/, from a copy of the tree; the key
#   defaults to the development pair of $(BUILD), whose private half the
#   development tools and tests sign with.
#   With them, the bookworm backport of libyyjson0 (scripts/build-backport).
# make deb-arm64      the corvane package cross-built for arm64, and the backport
# make deb-check      lintian on both builds, then the packages installed and
#                     removed in a sandbox device, and installed on a plain
#                     bookworm device with the backport
# make test-arm64     the tree built for arm64, and its tests that start no
#                     child run under qemu-aarch64
DEB_DIR        := $(BUILD)/deb
BACKPORT_DIR   := $(BUILD)/backport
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

# Beside the corvane packages, the bookworm backport of libyyjson0 that a
# plain bookworm device installs with them, built once into $(BACKPORT_DIR).
deb: deb-key
	CORVANE_WERROR=ON CORVANE_PACKAGE_JOBS=$(PKG_JOBS) bash scripts/build-deb $(abspath $(DEB_DIR)) $(CORVANE_VERSION) $(DEB_PUBKEY)
	CORVANE_PACKAGE_JOBS=$(PKG_JOBS) bash scripts/build-backport $(abspath $(BACKPORT_DIR)) $(abspath $(DEB_DIR))/$(HOST_ARCH)

deb-arm64: deb-key
	CORVANE_WERROR=ON CORVANE_PACKAGE_JOBS=$(PKG_JOBS) bash scripts/build-deb $(abspath $(DEB_DIR)) $(CORVANE_VERSION) $(DEB_PUBKEY) arm64
	CORVANE_PACKAGE_JOBS=$(PKG_JOBS) bash scripts/build-backport $(abspath $(BACKPORT_DIR)) $(abspath $(DEB_DIR))/arm64 arm64

deb-check: deps
	lintian --fail-on error,warning --tag-display-limit 0 $(DEB_DIR)/$(HOST_ARCH)/corvane_$(CORVANE_VERSION)_$(HOST_ARCH).changes
	lintian --fail-on error,warning --tag-display-limit 0 $(DEB_DIR)/arm64/corvane_$(CORVANE_VERSION)_arm64.changes
	cmake --build $(BUILD) -j$(PKG_JOBS) --target package_test
	CORVANE_DEB_DIR=$(abspath $(DEB_DIR)) CORVANE_PACKAGE_VERSION=$(CORVANE_VERSION) $(BUILD)/tests/packaging/package_test

# The whole tree is cross-built, so that it is known to build for the device.
test-arm64: deps
	cmake -S . -B $(ARM64_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCORVANE_BUILD_BENCH=OFF -DCORVANE_BUILD_MANPAGES=OFF -DCORVANE_WERROR=ON
	cmake --build $(ARM64_BUILD) -j$(PKG_JOBS)
	cd $(ARM64_BUILD) && ctest -j$(PKG_JOBS) -L nochild --output-on-failure

# ---- Real boots under QEMU (tests/vm/, see its README) ---------------------
# make vm-test          amd64: the image (cached), a boot, a whole update with
#                       its reboot, VM_POINTS exact cuts of a core update in
#                       both disk models, as many cuts at random times, the
#                       boot-time restore cut at its points, a failing self-test
# make vm-test-arm64    the device's arm64: a boot, a whole update, a few cuts
# make vm-test-short    both, a few cuts each (what .ci/run runs)
# VM_JOBS machines at once (default: one per two CPUs, at most 4). Never part
# of `make test`.
VM_POINTS        ?= 40
VM_ARM64_POINTS  ?= 4
VM_JOBS          ?=
VM_ARGS          ?=
VM              := python3 tests/vm/vm.py $(if $(VM_JOBS),--jobs $(VM_JOBS)) --build $(BUILD)
VM_ARM64         = CORVANE_VM_SERVICE_BIN=$(abspath $(ARM64_BUILD))/tools/corvane-service/corvane-service \
                   $(VM) --arch arm64 --debs $(DEB_DIR)/arm64 --crashpoint $(ARM64_BUILD)/tests/crash/crashpoint.so
VM_DEB           = $(DEB_DIR)/$(1)/corvane_$(CORVANE_VERSION)_$(1).deb
.PHONY: vm-test vm-test-arm64 vm-test-short vm-arm64-build vm-debs

# The reference service and the crashpoint library cross-built for the device.
vm-arm64-build: deps
	cmake -S . -B $(ARM64_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCORVANE_BUILD_BENCH=OFF -DCORVANE_BUILD_MANPAGES=OFF >/dev/null
	cmake --build $(ARM64_BUILD) -j$(PKG_JOBS) --target corvane-service-tool crashpoint

# The packages of both architectures, built only when missing (CI has just
# built them).
vm-debs: deb-key
	@[ -f $(call VM_DEB,$(HOST_ARCH)) ] || $(MAKE) --no-print-directory deb
	@[ -f $(call VM_DEB,arm64) ] || $(MAKE) --no-print-directory deb-arm64

vm-test: build deb
	$(VM) --arch $(HOST_ARCH) --debs $(DEB_DIR)/$(HOST_ARCH) --points $(VM_POINTS) $(VM_ARGS) all

vm-test-arm64: build deb-arm64 vm-arm64-build
	$(VM_ARM64) --points $(VM_ARM64_POINTS) --noauto 0 $(VM_ARGS) boot whole cuts

# The arm64 image (built under qemu-user, the longest part of a cold run) is
# made while the amd64 machines run.
vm-test-short: build vm-debs vm-arm64-build
	@mkdir -p $(BUILD)
	@CORVANE_VM_SERVICE_BIN=$(abspath $(ARM64_BUILD))/tools/corvane-service/corvane-service \
	  bash tests/vm/build-image arm64 $(BUILD) $(DEB_DIR)/arm64 >$(BUILD)/vm-arm64-image.log 2>&1 & image=$$!; \
	status=0; \
	$(VM) --arch $(HOST_ARCH) --debs $(DEB_DIR)/$(HOST_ARCH) --points 3 --random 2 --restore-points 1 --noauto 1 \
	  whole cuts random restore selftest || status=1; \
	wait $$image || { cat $(BUILD)/vm-arm64-image.log; exit 1; }; \
	$(VM_ARM64) --points 2 --noauto 0 whole cuts || status=1; \
	exit $$status
