# Set-up, build, main job and tests. `make demo` and `make test` work on a fresh machine.
PY        ?= python3
VENV      := .venv
VPY       := $(VENV)/bin/python
BUILD     := build/dev
JOBS      ?= $(shell nproc)
DEB_PKGS  := g++ libcurl4-openssl-dev libsqlite3-dev nlohmann-json3-dev ccache \
             libssl-dev libarchive-dev libjpeg62-turbo-dev \
             fonts-dejavu-core fonts-liberation fonts-noto-cjk iproute2 net-tools lsof \
             chromium chromium-driver
SAMPLE    ?= samples/street_720p.jpg
# The set-up and build steps show their output only when they fail (V=1: always).
Q         := $(if $(V),,sh tools/quietly.sh)

.PHONY: all deps venv build demo test bench screenshots clean

all: build

# Debian packages: installed only when one is missing.
deps:
	@missing=""; for p in $(DEB_PKGS); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing) >/dev/null || exit 1; \
	fi

# The virtual environment is redone only when pyproject.toml changes.
$(VENV)/.stamp: pyproject.toml tools/deps.py
	@$(Q) $(PY) -m venv $(VENV)
	@$(Q) $(VPY) -m pip install -q --upgrade pip
	@$(Q) sh -c '$(PY) tools/deps.py test | xargs $(VPY) -m pip install -q'
	@touch $@

venv: deps $(VENV)/.stamp

# In-place build: the modules land in orvane_anpr/, the venv sees the checkout.
build: venv
	@# A new module folder needs a new configure: the module list is read then.
	@mkdir -p $(dir $(BUILD)); ls src > $(BUILD).dirs.new 2>/dev/null; \
	if ! cmp -s $(BUILD).dirs.new $(BUILD).dirs; then rm -f $(BUILD)/build.ninja; fi; \
	mv $(BUILD).dirs.new $(BUILD).dirs
	@test -f $(BUILD)/build.ninja || $(Q) $(VENV)/bin/cmake -S . -B $(BUILD) -G Ninja \
	  -DCMAKE_BUILD_TYPE=Release -DOV_INPLACE=ON \
	  -DPython_EXECUTABLE=$(abspath $(VPY)) \
	  -Dpybind11_DIR=$$($(VPY) -m pybind11 --cmakedir)
	@$(Q) $(VENV)/bin/cmake --build $(BUILD) -j $(JOBS)
	@$(Q) $(VPY) tools/dev_install.py

demo: build
	@if [ -f $(SAMPLE) ] && ls orvane_anpr/orvane_anpr_cli*.so >/dev/null 2>&1; then \
	  $(VENV)/bin/ov-anpr read $(SAMPLE); \
	else \
	  $(VPY) -c 'import orvane_anpr; print("orvane_anpr", orvane_anpr.__version__)'; \
	fi

test: build
	$(VPY) -m pytest -q -n $(JOBS) -p no:cacheprovider

bench: build
	@for b in benchmarks/bench_*.py; do echo "== $$b"; $(VPY) $$b || exit 1; done

# The dashboard's pictures in docs/, taken from a running server.
screenshots: build
	$(VPY) tools/screenshots.py

clean:
	rm -rf build orvane_anpr/*.so
