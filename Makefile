# Entry points; each first installs what it needs (scripts/install-deps), and
# building needs only the build set. The project's own checks (make test, CI)
# turn warnings into errors; a plain build does not.
BUILD_DIR ?= build
ASAN_DIR  ?= build-asan
CLANG_DIR ?= build-clang
JOBS      ?= $(shell nproc)
PREFIX    ?= /usr/local

CMAKE_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

FUZZ_DIR     ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGET  ?= packet_loop_fuzz
FUZZ_TARGETS  = packet_loop_fuzz input_reader_fuzz

.PHONY: all build test demo bench fuzz tidy install package clean

all: build

define configure_and_build
	@cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) $(1) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)
endef

define configure_clang
	@cmake -S . -B $(CLANG_DIR) $(CMAKE_FLAGS) -DCMAKE_CXX_COMPILER=clang++ -DFLOWDEAL_WERROR=ON >/dev/null
endef

define build_fuzzers
	@cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
		-DFLOWDEAL_FUZZ=ON -DFLOWDEAL_TESTS=OFF -DFLOWDEAL_BENCH=OFF $(1) >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS)
endef

# One fuzzer, $(1), for FUZZ_SECONDS from its committed seeds, growing the corpus in $(2).
fuzz_seeds = tests/fuzz/$(if $(filter input_reader_fuzz,$(1)),reader_seeds,seeds)
fuzz_command = $(FUZZ_DIR)/$(1) -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 -rss_limit_mb=4096 \
	-artifact_prefix=$(FUZZ_DIR)/$(1)- $(2) $(call fuzz_seeds,$(1))

build:
	@scripts/install-deps build
	$(call configure_and_build,-DFLOWDEAL_WERROR=OFF)

# The suite runs three times: on the optimised build, on a build with the
# address and undefined-behaviour sanitizers, and on clang's optimised build
# (less the checks of the man page, completion and package, which the
# compiler does not change).
# Then every fuzzer runs FUZZ_SECONDS from its seeds alone, side by side
# (one core each): a crash, a leak or running out of memory fails, with
# libFuzzer's report.
test:
	@scripts/install-deps test
	$(call configure_and_build,-DFLOWDEAL_WERROR=ON)
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	@cmake -S . -B $(ASAN_DIR) $(CMAKE_FLAGS) -DFLOWDEAL_WERROR=ON -DFLOWDEAL_SANITIZE=address,undefined \
		-DFLOWDEAL_BENCH=OFF >/dev/null
	@cmake --build $(ASAN_DIR) -j $(JOBS)
	@cd $(ASAN_DIR) && ctest --output-on-failure -j $(JOBS)
	$(call configure_clang)
	@cmake --build $(CLANG_DIR) -j $(JOBS)
	@cd $(CLANG_DIR) && ctest --output-on-failure -j $(JOBS) -E '^(man_page|completion|package)$$'
	$(call build_fuzzers,-DFLOWDEAL_WERROR=ON)
	@rm -rf $(FUZZ_DIR)/from-seeds
	@status=0; \
	$(foreach t,$(FUZZ_TARGETS),mkdir -p $(FUZZ_DIR)/from-seeds/$(t); \
		$(call fuzz_command,$(t),$(FUZZ_DIR)/from-seeds/$(t)) >$(FUZZ_DIR)/$(t).log 2>&1 & pid_$(t)=$$!;) \
	$(foreach t,$(FUZZ_TARGETS),if wait $$pid_$(t); then \
		echo "$(t): $(FUZZ_SECONDS) s, $$(sed -n 's/^stat::number_of_executed_units: //p' $(FUZZ_DIR)/$(t).log) inputs, no fault"; \
		else echo "$(t) failed; its log, $(FUZZ_DIR)/$(t).log, ends:" >&2; tail -n 40 $(FUZZ_DIR)/$(t).log >&2; status=1; fi;) \
	exit $$status

# clang-tidy over the project's own sources with the checks in .clang-tidy;
# any finding fails.
tidy:
	@scripts/install-deps tidy
	$(call configure_clang)
	@run-clang-tidy -p $(CLANG_DIR) -j $(JOBS) -quiet '/(control|dissect|classify|bench)/[^/]*\.cpp$$' >$(CLANG_DIR)/tidy.log 2>&1 || \
		{ grep -v '^clang-tidy' $(CLANG_DIR)/tidy.log >&2; exit 1; }
	@echo "clang-tidy: no findings"

bench:
	@scripts/install-deps bench
	$(call configure_and_build,)
	@python3 bench/run.py --build $(BUILD_DIR) $(if $(ROUNDS),--rounds $(ROUNDS)) $(if $(CASES),--cases $(CASES))

demo:
	@scripts/install-deps demo
	$(call configure_and_build,)
	@scripts/demo $(BUILD_DIR)

install: build
	@cmake --install $(BUILD_DIR) --prefix $(PREFIX)

# A Debian package, flowdeal_<version>_<arch>.deb, in the build directory,
# checked by lintian.
package:
	@scripts/install-deps package
	$(call configure_and_build,)
	@cd $(BUILD_DIR) && cpack -G DEB >/dev/null && lintian --fail-on error,warning flowdeal_*.deb && ls flowdeal_*.deb

# Runs the packet-loop fuzzer for FUZZ_SECONDS, growing a corpus in $(FUZZ_DIR)
# from the committed seeds; FUZZ_TARGET=input_reader_fuzz runs the reader's
# comparison with libpcap instead.
fuzz:
	@scripts/install-deps fuzz || { echo "make fuzz: needs the distribution's clang and its libFuzzer runtime (apt-get install clang libclang-rt-dev)" >&2; exit 1; }
	$(call build_fuzzers,)
	@mkdir -p $(FUZZ_DIR)/corpus-$(FUZZ_TARGET)
	$(call fuzz_command,$(FUZZ_TARGET),$(FUZZ_DIR)/corpus-$(FUZZ_TARGET))

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(CLANG_DIR) $(FUZZ_DIR) demo/out demo/sample.pcap
