# The two set-up commands of the README (`make test`, `make run ARGS='...'`) and the rest.
# Each target installs what is missing, configures and builds by itself.

BUILD    ?= build
PREFIX   ?= /usr/local
DESTDIR  ?=
SANITIZE ?=
JOBS     ?= 2
ARGS     ?=
CMAKE_FLAGS ?=
comma := ,

ifneq ($(SANITIZE),)
  BUILD := $(BUILD)-$(subst $(comma),-,$(SANITIZE))
endif

.PHONY: all deps configure build test run demo install package clean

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

# The Debian package, zib_<version>-<release>_<architecture>.deb, in $(BUILD).
package: build
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf build build-*
