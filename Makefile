# A thin front door over the CMake build.
BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
IMAGE      ?= $(BUILD)/sample.xiso
DEST       ?= out
FUZZ_SECONDS ?= 60
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: build run test bench memory fuzz clean install deps

# What building and testing need, installed where missing (Debian-like
# machines; elsewhere one line names it): scripts/install-deps. `make run`
# and `make test` do this first, and ask for sudo only when something is
# missing.
DEPS = bash scripts/install-deps

deps:
	@$(DEPS) run test

# CONFIGURE: more cmake options for the build; make run builds without the
# tests (it installs nothing they need), make test with them.
build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CONFIGURE)
	cmake --build $(BUILD) -j $(JOBS)

run:
	@$(DEPS) run
	@$(MAKE) --no-print-directory build CONFIGURE=-DXD_TESTS=OFF
	$(BUILD)/xdunpack --info "$(IMAGE)"
	$(BUILD)/xdunpack "$(IMAGE)" "$(DEST)"

# xdunpack and its manual page below PREFIX (bin/, share/man/man1/).
PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD) --prefix "$(PREFIX)"

# Every test, in a normal build and again under AddressSanitizer and
# UndefinedBehaviorSanitizer.
test:
	@$(DEPS) run test
	@$(MAKE) --no-print-directory build CONFIGURE=-DXD_TESTS=ON
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DXD_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS)

# The shared library's interface as abi/libxdimage.so.N.abi, which the ABI
# test compares the built library with: run it after changing the interface
# on purpose (and raise the SOVERSION when the change breaks programs).
.PHONY: abi-baseline
abi-baseline: build
	bash scripts/abi baseline "$(CURDIR)" "$(BUILD)/libxdimage.so"

bench: build
	$(BUILD)/xdbench --workdir "$(or $(BENCH_DIR),$(BUILD)/bench-work)" --out bench/results.md
	bash bench/python.sh $(BUILD)

# The Python package's speed: Image.read of a 100 MiB file against xdunpack,
# and walking 60,000 entries (bench/python.sh).
.PHONY: bench-python
bench-python: build
	bash bench/python.sh $(BUILD) $(if $(BENCH_DIR),"$(BENCH_DIR)")

# xdmount against squashfuse_ll (Debian's squashfuse) over the same trees:
# five ratios of times (bench/mount.sh says which, and its knobs: e.g.
# XD_MOUNT_BENCH_MB=200 XD_MOUNT_BENCH_ROUNDS=3 for a quick run). Skips with
# one line without squashfuse_ll: scripts/install-deps bench installs it.
.PHONY: bench-mount
bench-mount:
	@if command -v squashfuse_ll >/dev/null 2>&1; then \
	  cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo && \
	  cmake --build $(BUILD) -j $(JOBS) --target xdmount xdpack && \
	  bash bench/mount.sh $(BUILD) "$(or $(BENCH_DIR),$(BUILD)/mount-bench)"; \
	else \
	  echo "bench-mount: skipped: no squashfuse_ll (Debian's squashfuse: scripts/install-deps bench)"; \
	fi

# Peak resident memory on a 4 GiB image and on a table of 60,000 entries.
memory: build
	bash bench/memory.sh $(BUILD) "$(or $(BENCH_DIR),$(BUILD)/memory-work)"

fuzz:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DXD_FUZZ=ON -DXD_TESTS=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_BUILD=$(FUZZ_BUILD) bash fuzz/run.sh

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)

# ---- Windows: cross-built with mingw-w64, tested under wine ------------------------
# make windows         build-windows/xdunpack.exe and xdpack.exe, 64-bit, static:
#                      no DLL to ship; and xdimage.dll, the C interface for
#                      programs of one's own (xdls.exe, examples/c, on it)
# make windows32       the same in build-windows32, 32-bit (built, not run: that
#                      would take wine's 32-bit half)
# make test-windows    the end-to-end tests against the 64-bit .exe under wine;
#                      builds the 32-bit one too, so that it keeps compiling
WIN_BUILD       ?= build-windows
WIN32_BUILD     ?= build-windows32
WIN_TEST_BUILD  ?= $(WIN_BUILD)/wine-tests
# LZ4 for both: Debian's lz4 source package, fetched once with apt-get source
# (a deb-src entry and dpkg-dev: scripts/install-deps ci sets both up), and compiled by the
# cross build itself (cmake/lz4-windows.cmake).
WIN_LZ4_DIR     ?= $(WIN_BUILD)-lz4
WIN_LZ4_SOURCE   = $(abspath $(WIN_LZ4_DIR))/source

.PHONY: windows windows32 windows-zip test-windows clean-windows

$(WIN_LZ4_SOURCE)/lib/lz4.c:
	rm -rf "$(WIN_LZ4_DIR)" && mkdir -p "$(WIN_LZ4_DIR)"
	cd "$(WIN_LZ4_DIR)" && apt-get source lz4
	mv "$(WIN_LZ4_DIR)"/lz4-*/ "$(WIN_LZ4_SOURCE)"

windows: $(WIN_LZ4_SOURCE)/lib/lz4.c
	cmake -S . -B $(WIN_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DXD_TESTS=OFF -DXD_BENCH=OFF -DXD_LZ4_SOURCE_DIR=$(WIN_LZ4_SOURCE)
	cmake --build $(WIN_BUILD) -j $(JOBS) --target xdunpack xdpack xdimage_dll xdls

windows32: $(WIN_LZ4_SOURCE)/lib/lz4.c
	cmake -S . -B $(WIN32_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DXD_TESTS=OFF -DXD_BENCH=OFF -DXD_LZ4_SOURCE_DIR=$(WIN_LZ4_SOURCE)
	cmake --build $(WIN32_BUILD) -j $(JOBS) --target xdunpack xdpack

# xdimage-VERSION-windows-x86_64.zip in $(WIN_BUILD): both .exe's, README.md,
# LICENSE and the manual pages as text.
windows-zip: windows
	cmake --build $(WIN_BUILD) --target windows-zip

test-windows: windows windows32
	cmake -S . -B $(WIN_TEST_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DXD_TESTS=OFF \
	  -DXD_BENCH=OFF -DXD_WINE_TESTS=ON
	cmake --build $(WIN_TEST_BUILD) -j $(JOBS) --target xdwinetests
	bash tests/wine_test.sh $(WIN_BUILD) $(WIN_TEST_BUILD) $(JOBS)

clean-windows:
	rm -rf $(WIN_BUILD) $(WIN32_BUILD) $(WIN_LZ4_DIR)

# ---- Debian packages ---------------------------------------------------------------
# make deb   xdimage-tools_VERSION-REV_ARCH.deb and libxdimage-dev_... in
#            $(DEB_BUILD): a build for /usr with Debian's build flags only
#            (dpkg-buildflags; build type None), packed by CPack
#            (cmake/package.cmake)
DEB_BUILD ?= build-deb

.PHONY: deb

deb:
	CXXFLAGS="$$(dpkg-buildflags --get CXXFLAGS) $$(dpkg-buildflags --get CPPFLAGS)" \
	LDFLAGS="$$(dpkg-buildflags --get LDFLAGS)" \
	  cmake -S . -B $(DEB_BUILD) -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
	  -DXD_TESTS=OFF -DXD_BENCH=OFF
	cmake --build $(DEB_BUILD) -j $(JOBS)
	cd $(DEB_BUILD) && cpack -G DEB

# ---- the browser build: emscripten, tested in headless chromium ---------------------
# make web         build-web/site/: the page, the module xdimage.js, its worker and
#                  the library as WebAssembly (Debian's emscripten; LZ4 from
#                  Debian's lz4 source package, as for Windows); and the npm
#                  package build-web/xdimage-VERSION.tgz (npm pack)
# make test-web    the module and the page in headless chromium and firefox-esr
#                  (puppeteer-core; WEB_TOOLS=DIR: the native tools built there)
# make bench-web   listing a 7 GiB CCI; extractTo and zip against the browser's
#                  floor (a worker writing the same files into the origin-private
#                  file system), 2,001 and 20,001 files; extractTo against
#                  xdunpack --sync=none (XD_WEB_BENCH_MIB=N: about N MiB)
WEB_BUILD    ?= build-web
WEB_LZ4_DIR  ?= $(WEB_BUILD)-lz4
WEB_LZ4_SOURCE = $(abspath $(WEB_LZ4_DIR))/source
# Debian's emscripten runs its tools with the machine's node; a node from
# outside Debian finds Debian's acorn only through NODE_PATH.
WEB_ENV      = NODE_PATH=/usr/share/nodejs
# Where the tests' native tools are built (web-tools).
WEB_TOOLS    ?= $(BUILD)

.PHONY: web web-deps web-tools test-web bench-web clean-web

web-deps:
	if [ -x scripts/install-deps ]; then scripts/install-deps web; fi

$(WEB_LZ4_SOURCE)/lib/lz4.c:
	rm -rf "$(WEB_LZ4_DIR)" && mkdir -p "$(WEB_LZ4_DIR)"
	cd "$(WEB_LZ4_DIR)" && apt-get source lz4
	mv "$(WEB_LZ4_DIR)"/lz4-*/ "$(WEB_LZ4_SOURCE)"

web/node_modules/.package-lock.json: web/package.json web/package-lock.json
	cd web && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund

web: web-deps $(WEB_LZ4_SOURCE)/lib/lz4.c web/node_modules/.package-lock.json
	$(WEB_ENV) emcmake cmake -S web -B $(WEB_BUILD)/wasm -DCMAKE_BUILD_TYPE=Release \
	  -DXD_LZ4_SOURCE_DIR=$(WEB_LZ4_SOURCE)
	$(WEB_ENV) cmake --build $(WEB_BUILD)/wasm -j $(JOBS)
	bash web/assemble.sh $(WEB_BUILD)

# The tools the tests compare against, and the tests' image makers.
web-tools:
	cmake -S . -B $(WEB_TOOLS) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(WEB_TOOLS) -j $(JOBS) --target xdunpack xdpack xdmkimage xdmkcontainer xdmemimages sample

test-web: web web-tools
	node web/tests/run.mjs --site $(WEB_BUILD)/site --tools $(WEB_TOOLS) --work $(WEB_BUILD)/test-work

bench-web: web web-tools
	node web/tests/run.mjs --bench --site $(WEB_BUILD)/site --tools $(WEB_TOOLS) --work $(or $(BENCH_DIR),$(WEB_BUILD)/bench-work)

clean-web:
	rm -rf $(WEB_BUILD) $(WEB_LZ4_DIR)
