# Set-up, build, tests, tour and benchmarks. Every target first makes sure .venv holds
# CPython 3.13 with the package's dependencies, then builds the extensions incrementally
# (a persistent Ninja build tree; the libraries land beside their sources under src/).

VENV      := .venv
PY        := $(VENV)/bin/python
BUILD_DIR ?= build
SANITIZE  ?= OFF
JOBS      ?= $(shell nproc)

# CPython 3.13: on PATH, in /usr/bin, or under pyenv.
PY313 := $(or $(shell command -v python3.13 2>/dev/null), \
              $(wildcard /usr/bin/python3.13), \
              $(lastword $(sort $(wildcard $(shell pyenv root 2>/dev/null)/versions/3.13*/bin/python3.13))), \
              $(lastword $(sort $(wildcard $(HOME)/.pyenv/versions/3.13*/bin/python3.13))))

SOURCES := $(shell find src -name '*.cpp' -o -name '*.hpp') CMakeLists.txt

.PHONY: all build test demo bench asan clean
all: build

$(VENV)/.deps: pyproject.toml
	@test -n "$(PY313)" || { echo "CPython 3.13 not found (python3.13 on PATH, /usr/bin, pyenv)"; exit 1; }
	test -x $(PY) || $(PY313) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q "numpy>=2.0" scipy pytest cmake ninja
	echo "$(CURDIR)/src" > $$($(PY) -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')/morvo-src.pth
	touch $@

$(BUILD_DIR)/build.ninja: $(VENV)/.deps CMakeLists.txt
	PATH=$(CURDIR)/$(VENV)/bin:$$PATH cmake -S . -B $(BUILD_DIR) -G Ninja \
	  -DPython_EXECUTABLE=$(CURDIR)/$(PY) -DMORVO_SANITIZE=$(SANITIZE)

build: $(BUILD_DIR)/build.ninja
	PATH=$(CURDIR)/$(VENV)/bin:$$PATH cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	$(PY) -m pytest -q tests

demo: build
	$(PY) examples/tour.py

bench: build
	$(PY) bench/run.py

clean:
	rm -rf $(BUILD_DIR) build-asan
	find src -name '*.so' -delete
