# The two set-up commands of the README:
#   make demo    serve a demo object and show clients calling it
#   make test    build the abi3 wheel once, then run the suite on every
#                Python 3.12+ found, each against that same wheel
# Set PYTHON=/path/to/python3.x to add an interpreter of your choice.

SHELL := /bin/bash
BUILD_PY := $(shell scripts/pythons.sh build)
TEST_PYS := $(shell scripts/pythons.sh all)
ANY_PY := $(shell scripts/pythons.sh any)
SOURCES := $(wildcard server/*.cpp server/*.hpp wire/*.cpp wire/*.hpp velqo/*.py) CMakeLists.txt pyproject.toml
WHEEL_STAMP := dist/.built
PYTEST_ARGS ?=

.PHONY: demo test wheel bench clean

wheel: $(WHEEL_STAMP)

$(WHEEL_STAMP): $(SOURCES)
	@test -n "$(BUILD_PY)" || { echo "no Python 3.12+ found" >&2; exit 1; }
	rm -rf dist && mkdir -p dist
	$(BUILD_PY) -m venv .venv/build
	.venv/build/bin/python -m pip install -q --upgrade pip
	.venv/build/bin/python -m pip wheel -q --no-deps -w dist .
	touch $@


test: $(WHEEL_STAMP)
	@set -e; status=0; for py in $(TEST_PYS); do \
	  ver=$$($$py -c 'import sys; print("%d.%d" % sys.version_info[:2])'); \
	  env=.venv/py$$ver; \
	  echo "=== Python $$ver ($$py) ==="; \
	  $$py -m venv $$env; \
	  $$env/bin/python -m pip install -q --upgrade pip; \
	  $$env/bin/python -m pip install -q --force-reinstall --no-deps dist/velqo-*.whl; \
	  $$env/bin/python -m pip install -q "$$(ls dist/velqo-*.whl)[test]"; \
	  $$env/bin/pytest -p no:cacheprovider $(PYTEST_ARGS) tests || status=1; \
	done; exit $$status

demo: $(WHEEL_STAMP)
	$(ANY_PY) -m venv .venv/demo
	.venv/demo/bin/python -m pip install -q --upgrade pip
	.venv/demo/bin/python -m pip install -q "$$(ls dist/velqo-*.whl)"
	cd examples && ../.venv/demo/bin/python demo.py

bench: $(WHEEL_STAMP)
	$(ANY_PY) -m venv .venv/bench
	.venv/bench/bin/python -m pip install -q --upgrade pip
	.venv/bench/bin/python -m pip install -q "$$(ls dist/velqo-*.whl)"
	cd bench && ../.venv/bench/bin/python bench.py

clean:
	rm -rf dist build .venv
