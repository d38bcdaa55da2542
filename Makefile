# Two entry points: `make demo` runs nuv on the bundled example project,
# `make test` builds the sanitizer configuration and runs every test.
JOBS ?= $(shell nproc)
TEST_DIR := build/test
RELEASE_DIR := build/release

.PHONY: demo test deps bench clean

deps:
	bash scripts/install-deps

$(RELEASE_DIR)/build.ninja:
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUV_TESTS=OFF

demo: deps $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target nuv
	bash scripts/demo $(RELEASE_DIR)/crates/nuv-cli/nuv

# The sanitizer build compiles each module in unity batches, at -Og, with line tables only for
# debug information (enough for the sanitizers' file:line reports), which keeps a clean build on
# two cores short.
$(TEST_DIR)/build.ninja:
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNUV_SANITIZE=ON -DNUV_UNITY_BUILD=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG="-Og -g1"

test: deps $(TEST_DIR)/build.ninja
	cmake --build $(TEST_DIR) -j $(JOBS)
	ctest --test-dir $(TEST_DIR) --output-on-failure -j $(JOBS)

bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUV_TESTS=OFF -DNUV_BENCH=ON
	cmake --build build/bench -j $(JOBS)

clean:
	rm -rf build
