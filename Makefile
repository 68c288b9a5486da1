# A thin front door over the CMake build.
BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
IMAGE      ?= $(BUILD)/sample.xiso
DEST       ?= out
FUZZ_SECONDS ?= 60
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: build run test bench memory fuzz clean install

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/xdunpack "$(IMAGE)" "$(DEST)"

# xdunpack and its manual page below PREFIX (bin/, share/man/man1/).
PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD) --prefix "$(PREFIX)"

# Every test, in a normal build and again under AddressSanitizer and
# UndefinedBehaviorSanitizer.
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DXD_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS)

bench: build
	$(BUILD)/xdbench --workdir "$(or $(BENCH_DIR),$(BUILD)/bench-work)" --out bench/results.md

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
# make windows         build-windows/xdunpack.exe, 64-bit, static: no DLL to ship
# make windows32       build-windows32/xdunpack.exe, 32-bit (built, not run: that
#                      would take wine's 32-bit half)
# make test-windows    the end-to-end tests against the 64-bit .exe under wine;
#                      builds the 32-bit one too, so that it keeps compiling
WIN_BUILD       ?= build-windows
WIN32_BUILD     ?= build-windows32
WIN_TEST_BUILD  ?= $(WIN_BUILD)/wine-tests

.PHONY: windows windows32 test-windows clean-windows

windows:
	cmake -S . -B $(WIN_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DXD_TESTS=OFF -DXD_BENCH=OFF
	cmake --build $(WIN_BUILD) -j $(JOBS) --target xdunpack

windows32:
	cmake -S . -B $(WIN32_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DXD_TESTS=OFF -DXD_BENCH=OFF
	cmake --build $(WIN32_BUILD) -j $(JOBS) --target xdunpack

test-windows: windows windows32
	cmake -S . -B $(WIN_TEST_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DXD_TESTS=OFF \
	  -DXD_BENCH=OFF -DXD_WINE_TESTS=ON
	cmake --build $(WIN_TEST_BUILD) -j $(JOBS) --target xdwinetests
	bash tests/wine_test.sh $(WIN_BUILD) $(WIN_TEST_BUILD) $(JOBS)

clean-windows:
	rm -rf $(WIN_BUILD) $(WIN32_BUILD)
