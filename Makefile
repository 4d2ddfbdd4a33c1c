# The two set-up commands of the README (`make test`, `make run ARGS='...'`) and the rest.
# Each target installs what is missing, configures and builds by itself.

BUILD    ?= build
PREFIX   ?= /usr/local
DESTDIR  ?=
SANITIZE ?=
JOBS     ?= 2
ARGS     ?=
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 60
FUZZ_BUILD   ?= build-fuzz
comma := ,

ifneq ($(SANITIZE),)
  BUILD := $(BUILD)-$(subst $(comma),-,$(SANITIZE))
endif

.PHONY: all deps configure build test run demo install package clean bench fuzz

all: build

deps:
	@scripts/install-deps

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX) -DSANITIZE=$(SANITIZE) $(CMAKE_FLAGS)

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX) -DSANITIZE=$(SANITIZE) $(CMAKE_FLAGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

run: build
	@$(BUILD)/zib $(ARGS)

# A whole exchange with the gateway's demo assistant; needs no model server (scripts/demo).
demo: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target zib tarvok-gateway
	@scripts/demo $(BUILD)

# DESTDIR stages the installation under another root: make install DESTDIR=/tmp/x PREFIX=/usr
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian packages zib_<version>-<release>_<architecture>.deb and tarvok-gateway_..., in
# $(BUILD), each checked by lintian: an error (not a warning) fails the target.
package: build
	cd $(BUILD) && cpack -G DEB
	lintian --fail-on error $(BUILD)/zib_*.deb $(BUILD)/tarvok-gateway_*.deb

# Benchmarks: figures printed, nothing passes or fails on time. Uses the normal build folder
# with the benchmark targets added.
bench: deps $(BUILD)/CMakeCache.txt
	@scripts/install-deps hyperfine
	cmake -S . -B $(BUILD) -DTARVOK_BENCH=ON
	cmake --build $(BUILD) -j $(JOBS) --target zib bench_driver bench_micro bench_mask bench_service \
	  tarvok-gateway bench_fake_model bench_load bench_stream_latency bench_command_risk \
	  bench_render
	bench/run $(BUILD)

# libFuzzer targets under clang with ASan and UBSan, each run for FUZZ_SECONDS from the seeds in
# fuzz/corpus; a crash, a leak or a hang fails the run.
fuzz:
	@scripts/install-deps clang-14 libclang-rt-14-dev
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTARVOK_FUZZ=ON -DTARVOK_TESTS=OFF -DSANITIZE=address,undefined
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	scripts/run-fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf build build-*
