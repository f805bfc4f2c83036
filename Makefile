# Thin wrapper around the CMake presets.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
HOST := build/host
ARM := build/arm

.PHONY: all deps host arm size demo test test-asan bench clean flash panel flash-virtual

all: host arm

deps:
	@scripts/install-deps

host: deps
	@cmake --preset host >/dev/null
	@cmake --build --preset host -j $(JOBS)

arm: deps
	@cmake --preset arm >/dev/null
	@cmake --build --preset arm -j $(JOBS)

size: arm
	@python3 tools/fw-size.py $(ARM)/firmware.elf 32768 8192

demo: host arm
	@scripts/demo

# The board behind its front panel in a browser: make panel [PORT=8080]
panel: host
	@scripts/panel

test: host arm
	@scripts/browser-deps
	@ctest --preset host -j $(JOBS)

test-asan: deps
	@cmake --preset host-asan >/dev/null
	@cmake --build --preset host-asan -j $(JOBS)
	@ctest --preset host-asan -j $(JOBS)

# Programs build/arm/firmware.hex through the serial boot loader: make flash PORT=/dev/ttyUSB0
flash:
	@scripts/flash $(PORT)

# The same with the virtual board: lpc21isp writes the image into the virtual
# chip through a pseudo-terminal, then the board starts from its flash.
flash-virtual: host arm
	@scripts/flash-virtual

# Benchmarks (not tests): the ARM image and the host build on a fixed set of
# captures; prints a table and writes build/bench/results.json.
bench: host arm
	@bench/run

clean:
	rm -rf build

# Parser harnesses under libFuzzer, FUZZ_SECONDS each; new inputs collect in
# build/fuzz/fuzz/work/<harness>, findings in build/fuzz/fuzz/found/<harness>.
FUZZ := build/fuzz
FUZZ_SECONDS ?= 60
FUZZ_HARNESSES := mount directory chains picture
.PHONY: fuzz
fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_HARNESSES)) >/dev/null
	@fail=0; for h in $(FUZZ_HARNESSES); do \
	    d=$(FUZZ)/fuzz; mkdir -p $$d/work/$$h $$d/found/$$h; \
	    $(FUZZ)/bin/fuzz_$$h $$d/work/$$h $$d/corpus/$$h fuzz/seeds/$$h -max_total_time=$(FUZZ_SECONDS) \
	        -timeout=60 -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix=$$d/found/$$h/ \
	        >$$d/$$h.log 2>&1; rc=$$?; \
	    execs=$$(sed -n 's/^stat::number_of_executed_units: *//p' $$d/$$h.log); \
	    if [ $$rc -eq 0 ]; then printf '%-10s %10s executions, nothing found\n' $$h "$$execs"; \
	    else fail=1; printf '%-10s %10s executions, FOUND: %s (log %s)\n' $$h "$$execs" \
	        "$$(ls $$d/found/$$h | tail -1)" $$d/$$h.log; fi; \
	done; exit $$fail

# The long robustness runs: every power-cut point, every type byte.
.PHONY: soak
soak: host
	@scripts/soak
