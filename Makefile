# Orvalis - the two everyday commands are `make run` and `make test`.
.PHONY: all run test fuzz bench deps deps-program release install uninstall clean format

BUILD_TEST    := build/test
BUILD_RELEASE := build/release
BUILD_BENCH   := build/bench
BUILD_FUZZ    := build/fuzz
CLANG_CXX     := $(shell command -v clang++-14 || command -v clang++)
CLANG_CC      := $(shell command -v clang-14 || command -v clang)
FUZZ_TARGETS  := fuzz_engine_load fuzz_raster2_load fuzz_lazpaint fuzz_nrbf fuzz_outside_engine fuzz_date_taken fuzz_thumbnail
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
	@if [ -n "$(CLANG_CXX)" ]; then $(MAKE) --no-print-directory fuzz; else echo "clang not installed: fuzz targets not built"; fi

# The libFuzzer targets built with clang (-Werror as everywhere), each run
# once over its seeds (no new inputs): the build and the targets stay sound.
# Long runs (10 minutes each), new inputs kept in a scratch folder, then merged
# into the kept corpus that `make test` replays:
#   build/fuzz/fuzz/fuzz_engine_load -max_total_time=600 -rss_limit_mb=2048 -malloc_limit_mb=1200 SCRATCH fuzz/corpus/fuzz_engine_load tests/data/*/
#   build/fuzz/fuzz/fuzz_engine_load -merge=1 fuzz/corpus/fuzz_engine_load SCRATCH
# (likewise fuzz_raster2_load over tests/data/*/, fuzz_lazpaint over tests/data/lazpaint, fuzz_nrbf over tests/data/pdn)
fuzz:
	@test -n "$(CLANG_CXX)" || { echo "make fuzz needs clang"; exit 1; }
	@cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_C_COMPILER=$(CLANG_CC) -DCMAKE_CXX_COMPILER=$(CLANG_CXX) \
		-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DORVALIS_SANITIZE=ON -DORVALIS_FUZZ=ON \
		-DORVALIS_TESTS=OFF >/dev/null
	@cmake --build $(BUILD_FUZZ) -j$(JOBS) --target $(FUZZ_TARGETS)
	@cd $(BUILD_FUZZ)/fuzz && { ./fuzz_engine_load -runs=0 -rss_limit_mb=2048 ../../../tests/data/*/ $(wildcard $(CURDIR)/fuzz/corpus/fuzz_engine_load) > fuzz_engine_load.log 2>&1 || { tail -40 fuzz_engine_load.log; exit 1; }; } && tail -1 fuzz_engine_load.log
	@cd $(BUILD_FUZZ)/fuzz && { ./fuzz_raster2_load -runs=0 -rss_limit_mb=2048 ../../../tests/data/*/ $(wildcard $(CURDIR)/fuzz/corpus/fuzz_raster2_load) > fuzz_raster2_load.log 2>&1 || { tail -40 fuzz_raster2_load.log; exit 1; }; } && tail -1 fuzz_raster2_load.log
	@cd $(BUILD_FUZZ)/fuzz && { ./fuzz_lazpaint -runs=0 ../../../tests/data/lazpaint $(wildcard $(CURDIR)/fuzz/corpus/fuzz_lazpaint) > fuzz_lazpaint.log 2>&1 || { tail -40 fuzz_lazpaint.log; exit 1; }; } && tail -1 fuzz_lazpaint.log
	@cd $(BUILD_FUZZ)/fuzz && { ./fuzz_nrbf -runs=0 ../../../tests/data/pdn $(wildcard $(CURDIR)/fuzz/corpus/fuzz_nrbf) > fuzz_nrbf.log 2>&1 || { tail -40 fuzz_nrbf.log; exit 1; }; } && tail -1 fuzz_nrbf.log
	@cd $(BUILD_FUZZ)/fuzz && { LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp ./fuzz_outside_engine -runs=0 -rss_limit_mb=3072 $(wildcard $(addprefix ../../../tests/data/,webp avif heic svg jxl exr jp2 raw)) $(wildcard $(CURDIR)/fuzz/corpus/fuzz_outside_engine) > fuzz_outside_engine.log 2>&1 || { tail -40 fuzz_outside_engine.log; exit 1; }; } && tail -1 fuzz_outside_engine.log
	@cd $(BUILD_FUZZ)/fuzz && { ./fuzz_date_taken -runs=0 ../../../tests/data/*/ $(wildcard $(CURDIR)/fuzz/corpus/fuzz_date_taken) > fuzz_date_taken.log 2>&1 || { tail -40 fuzz_date_taken.log; exit 1; }; } && tail -1 fuzz_date_taken.log
	@cd $(BUILD_FUZZ)/fuzz && { ./fuzz_thumbnail -runs=0 ../../../tests/data/jpeg ../../../tests/data/png $(wildcard $(CURDIR)/fuzz/corpus/fuzz_thumbnail) > fuzz_thumbnail.log 2>&1 || { tail -40 fuzz_thumbnail.log; exit 1; }; } && tail -1 fuzz_thumbnail.log

bench: deps
	@cmake -S . -B $(BUILD_BENCH) -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVALIS_TESTS=OFF -DORVALIS_BENCH=ON >/dev/null
	@cmake --build $(BUILD_BENCH) -j$(JOBS)
	@bench/run.sh $(BUILD_BENCH)

format:
	@find engine app cli platform raster2 heif tests bench tools -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	@rm -rf build
