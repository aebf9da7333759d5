# Orvalis - the two everyday commands are `make run` and `make test`.
.PHONY: all run test bench deps deps-program release install uninstall clean format

BUILD_TEST    := build/test
BUILD_RELEASE := build/release
BUILD_BENCH   := build/bench
PREFIX        ?= /usr/local
JOBS          ?= $(shell nproc 2>/dev/null || echo 2)

all: release

# The program's build needs; the test kit (GoogleTest, the tools the tests
# run, an X server) comes with `make test`.
deps-program:
	@scripts/install-deps.sh program

deps:
	@scripts/install-deps.sh all

release: deps-program
	@cmake -S . -B $(BUILD_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVALIS_TESTS=OFF -DORVALIS_BENCH=OFF >/dev/null
	@cmake --build $(BUILD_RELEASE) -j$(JOBS)

install: release
	@cmake --install $(BUILD_RELEASE) --prefix $(PREFIX)
	@command -v update-mime-database >/dev/null && update-mime-database $(PREFIX)/share/mime 2>/dev/null || true

# Removes what `make install` put under PREFIX (listed in the build's install manifest).
uninstall:
	@test -f $(BUILD_RELEASE)/install_manifest.txt || { echo "nothing installed from $(BUILD_RELEASE)"; exit 1; }
	@xargs -d '\n' rm -f -- < $(BUILD_RELEASE)/install_manifest.txt
	@rmdir $(PREFIX)/share/orvalis/Lang $(PREFIX)/share/orvalis 2>/dev/null || true
	@if [ -n "$$(ls -A $(PREFIX)/share/mime/packages 2>/dev/null)" ]; then \
		command -v update-mime-database >/dev/null && update-mime-database $(PREFIX)/share/mime || true; \
	else rm -rf $(PREFIX)/share/mime; fi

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
