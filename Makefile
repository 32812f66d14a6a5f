# Entry points over CMake, so that a newcomer needs nothing else.
#   make         build build/host/kelvo-conf and build/host/kelvo-unconf
#   make demo    compile the example configuration into build/demo.img and print its map, export
#                it back into build/demo-export and compile that into build/demo-again.img
#   make check   build and run the whole test suite, also against the arm64 build under
#                emulation when the cross compiler and the emulator are installed
#   make arm64   cross-build statically linked arm64 programs into build/arm64
#   make check-sanitize  the whole suite with AddressSanitizer and UndefinedBehaviorSanitizer
#                in build/asan; any report fails the run
#   make fuzz    run both fuzz targets for FUZZ_SECONDS seconds each (default 60), libFuzzer with
#                sanitizers, from the seed corpus in fuzz/corpus
#   make bench   time both programs against cat and a FAT image (scratch data in build/bench)
#   make install install the host build under PREFIX (default /usr/local), staged below DESTDIR

JOBS ?= $(shell nproc)
CMAKE_ARGS ?=
BUILD_TYPE ?= RelWithDebInfo
HOST := build/host
ARM64 := build/arm64
CROSS_CXX ?= aarch64-linux-gnu-g++
EMULATOR ?= qemu-aarch64-static

HAVE_ARM64 := $(shell command -v $(CROSS_CXX) >/dev/null 2>&1 && \
                      command -v $(EMULATOR) >/dev/null 2>&1 && echo yes)
ARM64_TESTS_DIR := $(if $(HAVE_ARM64),$(abspath $(ARM64)))

PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all host arm64 demo check check-sanitize fuzz bench install clean

all: host

host:
	cmake -S . -B $(HOST) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	    -DKELVO_ARM64_DIR=$(ARM64_TESTS_DIR) -DKELVO_ARM64_RUNNER=$(EMULATOR) $(CMAKE_ARGS)
	cmake --build $(HOST) -j $(JOBS)

arm64:
	cmake -S . -B $(ARM64) -DCMAKE_TOOLCHAIN_FILE=$(abspath cmake/aarch64-linux-gnu.cmake) \
	    -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DKELVO_STATIC=ON $(CMAKE_ARGS)
	cmake --build $(ARM64) -j $(JOBS)

demo: host
	rm -rf build/demo.img build/demo-export build/demo-again.img
	$(HOST)/kelvo-conf examples/demo build/demo.img
	$(HOST)/kelvo-unconf build/demo-export build/demo.img
	@echo "Exported build/demo.img into build/demo-export; compiling that again:"
	$(HOST)/kelvo-conf build/demo-export build/demo-again.img

check: host $(if $(HAVE_ARM64),arm64)
	ctest --test-dir $(HOST) -j $(JOBS) --output-on-failure
ifeq ($(HAVE_ARM64),)
	@echo "NOTE: the arm64 tests were skipped: $(CROSS_CXX) or $(EMULATOR) is not installed" \
	      "(apt-get install g++-aarch64-linux-gnu qemu-user-static)."
endif

# A sanitizer report ends the program with a status no test expects, so it fails the test. The
# fault library is preloaded ahead of the sanitizer runtime, which must be told to allow it.
SANITIZER_ENV := ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:exitcode=86 \
                 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=87

check-sanitize:
	cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DKELVO_SANITIZE=ON $(CMAKE_ARGS)
	cmake --build build/asan -j $(JOBS)
	$(SANITIZER_ENV) ctest --test-dir build/asan -j $(JOBS) --output-on-failure

FUZZ_SECONDS ?= 60
FUZZ_CXX ?= clang++-14
FUZZ_FLAGS := -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -g

fuzz:
	cmake -S . -B build/fuzz -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DCMAKE_BUILD_TYPE=Debug \
	    -DCMAKE_CXX_FLAGS="$(FUZZ_FLAGS)" -DKELVO_FUZZ=ON -DKELVO_TESTS=OFF $(CMAKE_ARGS)
	cmake --build build/fuzz -j $(JOBS)
	for target in conf unconf; do \
	    mkdir -p build/fuzz/corpus-$$target build/fuzz/findings-$$target && \
	    build/fuzz/fuzz/kelvo-$$target-fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=20 \
	        -close_fd_mask=3 -print_final_stats=1 \
	        -artifact_prefix=build/fuzz/findings-$$target/ \
	        build/fuzz/corpus-$$target fuzz/corpus/$$target || exit 1; \
	done

bench: host
	bash bench/run.sh $(HOST) build/bench

install: host
	DESTDIR="$(DESTDIR)" cmake --install $(HOST) --prefix "$(PREFIX)"

clean:
	rm -rf build
