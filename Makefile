BUILD ?= build
JOBS ?= $(shell nproc)
# One test more than cores: the tests that talk to peers leave a core idle while they wait.
TEST_JOBS ?= $(shell echo $$(($(JOBS) + 1)))
# ON compiles the library and the unit tests in unity batches (cmake/unity.cmake), as CI does.
TANVO_UNITY ?= OFF
# OFF builds the release programs without line tables, as CI does.
TANVO_DEBUG_INFO ?= ON

.PHONY: deps build test run clean

deps:
	@scripts/install-deps

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTANVO_UNITY=$(TANVO_UNITY) -DTANVO_DEBUG_INFO=$(TANVO_DEBUG_INFO)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS)

run: build
	$(BUILD)/tanvo serve --addr 127.0.0.1:9010 --docroot examples/site

clean:
	rm -rf $(BUILD)

# ==== Sanitizers and fuzzing ====
# One clang build serves both: the tests under AddressSanitizer, UBSan and LeakSanitizer, and
# the libFuzzer targets, whose coverage hooks the library carries for every program.
INSTRUMENTED_BUILD ?= build-instrumented
SANITIZE_BUILD ?= $(INSTRUMENTED_BUILD)
FUZZ_BUILD ?= $(INSTRUMENTED_BUILD)
FUZZ_SECONDS ?= 60
FUZZ_SEED ?=
# Reports name file and line through clang's own symbolizer, which Debian installs under a
# versioned name only.
SYMBOLIZER = external_symbolizer_path=/usr/lib/llvm-14/bin/llvm-symbolizer
# Exit code 86 on a report, so a fault cannot pass for a script's expected failure (status 1).
# intercept_tls_get_addr=0: clang 14's runtime takes some dynamic TLS blocks of a dlopen'd library
# (gnutls under libqpdf) for an old glibc layout, and its leak tracer then dies reading them.
SANITIZE_ENV = ASAN_OPTIONS=detect_leaks=1:exitcode=86:intercept_tls_get_addr=0:strict_string_checks=1:check_initialization_order=1:detect_stack_use_after_return=1:$(SYMBOLIZER) \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=86:$(SYMBOLIZER)
# -O1 with line tables: reports keep their lines, and the build stays quick on CI. LLVM's linker
# links the seventy instrumented programs in a fraction of the time the default one takes.
INSTRUMENTED_FLAGS = -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DTANVO_SANITIZE=ON -DTANVO_FUZZ=ON \
    -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DTANVO_UNITY=$(TANVO_UNITY)
# Sanitizer frames are several times larger: give the tests the depth a normal build reaches.
SANITIZE_STACK_KB = 131072
# What the tests run; the benchmarks stay out.
SANITIZE_TARGETS = tanvo tanvo-fpm unit_tests script_runner fuzz_replays mysql_tests dbal_tests curl_tests ftp_tests

.PHONY: check-sanitize check-tsan fuzz instrumented-build

# The instrumented build alone, programs and fuzz targets, without the packages step: .ci/run
# starts it beside `make test` once that step is done.
instrumented-build:
	cmake -S . -B $(INSTRUMENTED_BUILD) -G Ninja $(INSTRUMENTED_FLAGS)
	cmake --build $(INSTRUMENTED_BUILD) -j $(JOBS) --target $(SANITIZE_TARGETS) fuzz_targets

# The tree walker's second run of every script test stays out here: the script tests already
# run its code under the sanitizers wherever the compiled engine hands back to it.
check-sanitize: deps
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja $(INSTRUMENTED_FLAGS)
	cmake --build $(SANITIZE_BUILD) -j $(JOBS) --target $(SANITIZE_TARGETS)
	cd $(SANITIZE_BUILD) && ulimit -s $(SANITIZE_STACK_KB) && $(SANITIZE_ENV) ctest --output-on-failure -j $(TEST_JOBS) -LE differential

# The tests that share values between threads, under ThreadSanitizer: the unit tests that run
# threads, then the script tests of threads, pipes and sessions. Not part of CI: a build of its
# own. In this build every count change of a box local to its thread is witnessed by a plain
# write (value.h), so a value that reached another thread unpublished is reported.
TSAN_BUILD ?= build-tsan
TSAN_TESTS = Cycles.*:Publish.*:Object.*Thread*:Object.*Writer*:Value.Threads*:CollectionItems.Concurrent*:ParseCache.ManyThreads*:TemplateCache.Concurrent*:Logging.*Threads*:UniqueId.*Threads*:DateIcu.*Threads*:SessionStore.*:Engine.*Shared*:PageRunner.*EveryThread*:TextIndex.*Threads*:TextIndex.AsciiCharacter*:XmlLibxslt.Threads*
TSAN_SCRIPTS = ^(script|walker)/(system/split_thread|sessions/)
TSAN_ENV = TSAN_OPTIONS=halt_on_error=1:exitcode=86:second_deadlock_stack=1

check-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTANVO_TSAN=ON -DTANVO_STATIC_DEPS=OFF -DTANVO_UNITY=$(TANVO_UNITY)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target unit_tests tanvo script_runner
	$(TSAN_ENV) $(TSAN_BUILD)/unit_tests --gtest_filter='$(TSAN_TESTS)'
	cd $(TSAN_BUILD) && $(TSAN_ENV) ctest --output-on-failure -j $(TEST_JOBS) -R '$(TSAN_SCRIPTS)'

fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja $(INSTRUMENTED_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	ASAN_OPTIONS=$(SYMBOLIZER)$${ASAN_OPTIONS:+:$$ASAN_OPTIONS} UBSAN_OPTIONS=$(SYMBOLIZER)$${UBSAN_OPTIONS:+:$$UBSAN_OPTIONS} FUZZ_BUILD=$(FUZZ_BUILD) FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_SEED=$(FUZZ_SEED) FUZZ_JOBS=$(JOBS) fuzz/run
