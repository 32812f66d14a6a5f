# Entry points over CMake, so that a newcomer needs nothing else.
#   make         build build/host/kelvo-conf and build/host/kelvo-unconf
#   make demo    compile the example configuration into build/demo.img and print its map
#   make check   build and run the whole test suite

JOBS ?= $(shell nproc)
CMAKE_ARGS ?=
BUILD_TYPE ?= RelWithDebInfo
HOST := build/host

.PHONY: all host demo check clean

all: host

host:
	cmake -S . -B $(HOST) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_ARGS)
	cmake --build $(HOST) -j $(JOBS)

demo: host
	rm -f build/demo.img
	$(HOST)/kelvo-conf examples/demo build/demo.img

check: host
	ctest --test-dir $(HOST) -j $(JOBS) --output-on-failure

clean:
	rm -rf build
