# Entry points over CMake, so that a newcomer needs nothing else.
#   make         build build/host/kelvo-conf and build/host/kelvo-unconf
#   make demo    compile the example configuration into build/demo.img and print its map, export
#                it back into build/demo-export and compile that into build/demo-again.img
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
	rm -rf build/demo.img build/demo-export build/demo-again.img
	$(HOST)/kelvo-conf examples/demo build/demo.img
	$(HOST)/kelvo-unconf build/demo-export build/demo.img
	@echo "Exported build/demo.img into build/demo-export; compiling that again:"
	$(HOST)/kelvo-conf build/demo-export build/demo-again.img

check: host
	ctest --test-dir $(HOST) -j $(JOBS) --output-on-failure

clean:
	rm -rf build
