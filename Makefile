# Developer entry points. `make run` and `make test` set everything up first
# (scripts/setup.sh is quick when nothing changed).
#
#   make run            set up, then run the example strategy
#   make test           set up, then run the Python and C++ test suites
#   make test SANITIZE=1  the same against an ASan+UBSan build of the module
#   make bench          run the benchmarks

PY := .venv/bin/python
CMAKE := .venv/bin/cmake
SANITIZE ?= 0
CPP_BUILD := build/cpp-tests

ifeq ($(SANITIZE),1)
  SAN_ENV := LD_PRELOAD="$$(gcc -print-file-name=libasan.so):$$(gcc -print-file-name=libubsan.so)" \
             ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1
  CPP_FLAGS := -DZORVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
else
  SAN_ENV :=
  CPP_FLAGS := -DCMAKE_BUILD_TYPE=Release
endif

.PHONY: setup run test test-py test-cpp bench clean

setup:
	ZORVANE_SANITIZE=$(SANITIZE) ./scripts/setup.sh

run: setup
	$(PY) -c "import importlib.metadata as md, _zorvane as z; print('zorvane', md.version('zorvane')); print(', '.join(z.__all__))"

test: setup test-cpp test-py

test-py:
	$(SAN_ENV) $(PY) -m pytest tests

test-cpp:
	$(CMAKE) -S . -B $(CPP_BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(CURDIR)/.venv/bin/ninja \
	  -DZORVANE_BUILD_TESTS=ON -DZORVANE_BUILD_MODULE=OFF $(CPP_FLAGS) >/dev/null
	$(CMAKE) --build $(CPP_BUILD)
	$(CPP_BUILD)/tests/cpp/zorvane_cpp_tests --gtest_brief=1

bench: setup
	$(PY) -m benches

clean:
	rm -rf build
