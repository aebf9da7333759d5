# Orvalis - the two everyday commands are `make run` and `make test`.
.PHONY: all run test bench deps release install clean format

BUILD_TEST    := build/test
BUILD_RELEASE := build/release
BUILD_BENCH   := build/bench
PREFIX        ?= /usr/local
JOBS          ?= 2

all: release

deps:
	@scripts/install-deps.sh

release: deps
	@cmake -S . -B $(BUILD_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVALIS_TESTS=OFF -DORVALIS_BENCH=OFF >/dev/null
	@cmake --build $(BUILD_RELEASE) -j$(JOBS)

install: release
	@cmake --install $(BUILD_RELEASE) --prefix $(PREFIX)

run: release
	@$(BUILD_RELEASE)/orvalis samples

test: deps
	@cmake -S . -B $(BUILD_TEST) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
		-DORVALIS_SANITIZE=ON -DORVALIS_TESTS=ON >/dev/null
	@cmake --build $(BUILD_TEST) -j$(JOBS)
	@cd $(BUILD_TEST) && ctest --output-on-failure -j$(JOBS)

bench: deps
	@cmake -S . -B $(BUILD_BENCH) -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVALIS_TESTS=OFF -DORVALIS_BENCH=ON >/dev/null
	@cmake --build $(BUILD_BENCH) -j$(JOBS)
	@bench/run.sh $(BUILD_BENCH)

format:
	@find engine app cli platform raster2 heif tests bench tools -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	@rm -rf build
