# Set-up, build, tests, tour and benchmarks. Every target first makes sure .venv holds
# CPython 3.13 with the package's dependencies, then builds the extensions incrementally
# (a persistent Ninja build tree; the libraries land beside their sources under src/).

VENV      := .venv
PY        := $(VENV)/bin/python
BUILD_DIR ?= build
SANITIZE  ?= OFF
JOBS      ?= $(shell nproc)

# CPython 3.13: on PATH, in /usr/bin, or under pyenv; the first candidate that really runs 3.13
# (a pyenv shim on PATH may point at another version).
PY313 := $(shell for c in python3.13 /usr/bin/python3.13 \
             $$(pyenv root 2>/dev/null)/versions/3.13*/bin/python3.13 \
             $$HOME/.pyenv/versions/3.13*/bin/python3.13; do \
           "$$c" -c 'import sys; assert sys.version_info[:2] == (3, 13)' >/dev/null 2>&1 \
             && { echo "$$c"; break; }; done)

# CPython 3.11 for the benchmark's PyTorch peer, found the same way: the torch wheel at hand is
# built for 3.11, so the peer runs in a venv of its own (.venv-torch) by subprocess, and torch is
# never a dependency of the package or its tests.
PY311 := $(shell for c in python3.11 /usr/bin/python3.11 \
             $$(pyenv root 2>/dev/null)/versions/3.11*/bin/python3.11 \
             $$HOME/.pyenv/versions/3.11*/bin/python3.11; do \
           "$$c" -c 'import sys; assert sys.version_info[:2] == (3, 11)' >/dev/null 2>&1 \
             && { echo "$$c"; break; }; done)
VENV_TORCH := .venv-torch

.PHONY: all build test demo bench torch-peer asan clean
all: build

# What the build and the tour need (NumPy and the build tools), then what the tests and the
# benchmarks add (pytest, and SciPy and POT as reference peers).
$(VENV)/.core: pyproject.toml Makefile
	@test -n "$(PY313)" || { echo "CPython 3.13 not found (python3.13 on PATH, /usr/bin, pyenv)"; exit 1; }
	test -x $(PY) || $(PY313) -m venv $(VENV)
	@echo "installing numpy, cmake and ninja into $(VENV)"
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q "numpy>=2.0" cmake ninja
	echo "$(CURDIR)/src" > $$($(PY) -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')/morvo-src.pth
	touch $@

$(VENV)/.deps: $(VENV)/.core
	@echo "installing pytest, scipy and pot into $(VENV)"
	$(PY) -m pip install -q scipy pot pytest
	touch $@

$(BUILD_DIR)/build.ninja: $(VENV)/.core CMakeLists.txt
	PATH=$(CURDIR)/$(VENV)/bin:$$PATH cmake -S . -B $(BUILD_DIR) -G Ninja \
	  -DPython_EXECUTABLE=$(CURDIR)/$(PY) -DMORVO_SANITIZE=$(SANITIZE)

build: $(BUILD_DIR)/build.ninja
	PATH=$(CURDIR)/$(VENV)/bin:$$PATH cmake --build $(BUILD_DIR) -j $(JOBS)

test: build $(VENV)/.deps
	$(PY) -m pytest -q tests

demo: build
	$(PY) examples/tour.py

# The PyTorch peer's venv is made first; where it cannot be, the benchmark skips those rows
# with a note and runs the rest.
bench: build $(VENV)/.deps
	-@$(MAKE) --no-print-directory torch-peer
	$(PY) bench/run.py

torch-peer: $(VENV_TORCH)/.deps

$(VENV_TORCH)/.deps: Makefile
	@test -n "$(PY311)" || { echo "CPython 3.11 not found (python3.11 on PATH, /usr/bin, pyenv): no PyTorch peer"; exit 1; }
	test -x $(VENV_TORCH)/bin/python || $(PY311) -m venv $(VENV_TORCH)
	$(VENV_TORCH)/bin/python -m pip install -q --upgrade pip
	$(VENV_TORCH)/bin/python -m pip install -q "numpy>=1.26" torch==2.13.0
	touch $@

# The whole suite against libraries built with AddressSanitizer and UndefinedBehaviorSanitizer,
# in a package tree of their own (build-asan/pkg) so the regular build stays untouched. The
# interpreter runs with the sanitizer runtimes preloaded and the system allocator; every process
# writes its reports to build-asan/reports, and tests/sanitizer_report.py fails the run on any
# memory error and on every leak whose allocation runs through the package's code (the
# interpreter's and NumPy's own allocations kept until exit are not ours). The sanitizers' larger
# stack frames need a bigger stack before the deep-recursion tests reach RecursionError. The run
# prints how long the suite took.
ASAN_DIR := build-asan
asan: $(VENV)/.deps
	rm -rf $(ASAN_DIR)/pkg $(ASAN_DIR)/reports && mkdir -p $(ASAN_DIR)/pkg $(ASAN_DIR)/reports
	cd src && find morvo -name '*.py' -exec cp --parents {} ../$(ASAN_DIR)/pkg \;
	PATH=$(CURDIR)/$(VENV)/bin:$$PATH cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPython_EXECUTABLE=$(CURDIR)/$(PY) -DMORVO_SANITIZE=ON -DMORVO_OUTPUT_ROOT=$(CURDIR)/$(ASAN_DIR)/pkg
	PATH=$(CURDIR)/$(VENV)/bin:$$PATH cmake --build $(ASAN_DIR) -j $(JOBS)
	ulimit -s 262144 && start=$$(date +%s) && LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	  PYTHONMALLOC=malloc PYTHONPATH=$(CURDIR)/$(ASAN_DIR)/pkg \
	  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1:log_path=$(CURDIR)/$(ASAN_DIR)/reports/asan \
	  LSAN_OPTIONS=exitcode=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(PY) -m pytest -q -p no:cacheprovider tests; \
	status=$$?; echo "asan: the suite took $$(( $$(date +%s) - start )) s"; \
	$(PY) tests/sanitizer_report.py $(ASAN_DIR)/reports && exit $$status

clean:
	rm -rf $(BUILD_DIR) build-asan
	find src -name '*.so' -delete
