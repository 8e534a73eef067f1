# Developer entry points. `make run` and `make test` set everything up first
# (scripts/setup.sh is quick when nothing changed).
#
#   make run            set up, then run the example strategy (paper venue, SQLite journal)
#   make test           set up, then run the Python and C++ test suites
#   make test SANITIZE=1  the same against an ASan+UBSan build of the module
#   make bench          run the benchmarks
#   make wheel          a self-contained wheel (manylinux_2_28, libraries inside) in dist/

PY := .venv/bin/python
CMAKE := .venv/bin/cmake
SANITIZE ?= 0
# Python test workers (pytest-xdist): one per core, at least four (much of the suite waits on
# sockets and timers, so a small machine's cores stay busy with more workers than cores); set to override.
PYTEST_WORKERS ?= $(shell n=$$(nproc 2>/dev/null || echo 4); [ "$$n" -lt 4 ] && n=4; echo $$n)
# One CMake build tree per flavour (pyproject.toml's build-dir, setup.sh's for
# the sanitizer build) serves the module and the C++ tests, so the core
# library compiles once for both.
ifeq ($(SANITIZE),1)
  BUILD_TREE := build/sanitize
  # PYCRYPTODOME_DISABLE_DEEPBIND: the sanitizer runtime cannot load libraries
  # opened with RTLD_DEEPBIND (the test peers' Keccak comes from pycryptodome).
  # allocator_may_return_null: a malloc the allocator cannot serve returns NULL,
  # as in a normal build, instead of aborting (operator new still aborts).
  SAN_ENV := LD_PRELOAD="$$(gcc -print-file-name=libasan.so):$$(gcc -print-file-name=libubsan.so)" \
             ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:suppressions=$(CURDIR)/scripts/asan-suppressions.txt UBSAN_OPTIONS=print_stacktrace=1 PYCRYPTODOME_DISABLE_DEEPBIND=1
else
  BUILD_TREE := build/release
  SAN_ENV :=
endif

.PHONY: setup run test test-py test-cpp cpp-tests bench clean wheel

setup:
	ZORVANE_SANITIZE=$(SANITIZE) ./scripts/setup.sh

run: setup
	$(PY) examples/paper_strategy.py --db zorvane_paper.db

# Both suites run whatever the other's outcome; the target fails at the end
# when either did, naming which.
test: setup
	@failed=""; \
	$(MAKE) --no-print-directory SANITIZE=$(SANITIZE) cpp-tests || failed="$$failed C++"; \
	$(MAKE) --no-print-directory SANITIZE=$(SANITIZE) test-py || failed="$$failed Python"; \
	if [ -n "$$failed" ]; then echo "make test: the$$failed test suite(s) failed" >&2; exit 1; fi

# On every core; tests that share a build tree run on one worker (xdist_group).
test-py:
	$(SAN_ENV) $(PY) -m pytest tests -n $(PYTEST_WORKERS) --dist loadgroup

test-cpp: setup
	@$(MAKE) --no-print-directory SANITIZE=$(SANITIZE) cpp-tests

# The set-up's tree, with the test targets switched on: only the tests compile.
cpp-tests:
	$(CMAKE) -S . -B $(BUILD_TREE) -DZORVANE_BUILD_TESTS=ON -DZORVANE_KIT_TESTS=ON >/dev/null
	$(CMAKE) --build $(BUILD_TREE) --target zorvane_cpp_tests zorvane_kit_tests
	$(BUILD_TREE)/tests/cpp/zorvane_cpp_tests --gtest_brief=1
	ASAN_OPTIONS=detect_leaks=0 PYTHONHOME=$$($(PY) -c 'import sys; print(sys.base_prefix)') \
	  $(BUILD_TREE)/tests/cpp/zorvane_kit_tests --gtest_brief=1

BENCH_BUILD := build/benches

bench: setup
	$(PY) -m pip install -q -r requirements-bench.txt
	$(CMAKE) -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(CURDIR)/.venv/bin/ninja \
	  -DZORVANE_BUILD_BENCHES=ON -DZORVANE_BUILD_MODULE=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
	$(CMAKE) --build $(BENCH_BUILD)
	for b in $(BENCH_BUILD)/benches/bench_*; do echo "== $$b (load $$(cut -d' ' -f1-3 /proc/loadavg))"; $$b; done
	$(PY) benches/bench_order_road.py
	$(PY) benches/bench_polymarket_signing.py
	$(PY) benches/bench_hyperliquid_signing.py
	$(PY) benches/bench_stream_decode.py
	$(PY) benches/bench_queue_validation.py
	$(PY) benches/bench_replay.py
	$(PY) benches/bench_sweep.py
	$(PY) benches/bench_backtest.py
	$(PY) benches/bench_quoter.py
	$(PY) benches/bench_quoter.py --day busy --e2e-only
	$(PY) benches/bench_book_reads.py --day busy
	$(PY) benches/bench_quoter_sweep.py
	$(PY) benches/bench_parquet.py
	$(PY) benches/bench_analytics_peers.py

# The wheel: the portable module (every C library inside, glibc 2.28's
# symbols only) in its own tree, build/portable; tagged manylinux_2_28.
wheel: setup
	./scripts/build_wheel.sh dist
	@ls -l dist/zorvane-*.whl

clean:
	rm -rf build dist
