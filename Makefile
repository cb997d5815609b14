# The two set-up commands of the README:
#   make demo    serve a demo object and show clients calling it
#   make test    build the abi3 wheel once, then run the suite on every
#                Python 3.12+ found, each against that same wheel
# Set PYTHON=/path/to/python3.x to add an interpreter of your choice.
#
# The interpreters found are cached in .venv/pythons*.mk and each virtual
# environment is made once (stamp files), so a second run with nothing
# changed only checks time stamps.

SHELL := /bin/bash
SOURCES := $(wildcard server/*.cpp server/*.hpp wire/*.cpp wire/*.hpp report/*.cpp src/velqo/*.py src/velqo/*.pyi src/velqo/py.typed) CMakeLists.txt pyproject.toml
WHEEL_STAMP := dist/.built
PYTEST_ARGS ?=

.PHONY: demo test wheel bench soak clean

# --- interpreters: searched once per PYTHON setting, then read from the cache
PYTHONS_CACHE := .venv/pythons$(subst /,_,$(PYTHON)).mk
ifneq ($(MAKECMDGOALS),clean)
include $(PYTHONS_CACHE)
# An interpreter that went away since the search: search again.
ifneq ($(words $(wildcard $(BUILD_PY) $(ANY_PY) $(foreach env,$(TEST_ENVS),$(PY_$(env))))),$(words $(BUILD_PY) $(ANY_PY) $(TEST_ENVS)))
$(shell rm -f $(PYTHONS_CACHE))
endif
endif
PY_build = $(BUILD_PY)
PY_demo = $(ANY_PY)
PY_bench = $(ANY_PY)

$(PYTHONS_CACHE): scripts/pythons.sh
	@mkdir -p $(@D)
	@echo "looking for Python 3.12+ interpreters (cached in $@)"
	@scripts/pythons.sh make > $@.tmp && mv $@.tmp $@

# --- virtual environments: .venv/NAME made with $(PY_NAME), pip upgraded once
.PRECIOUS: .venv/%/.made .venv/%/.installed
.venv/%/.made: $(PYTHONS_CACHE)
	@test -n "$(PY_$*)" || { echo "no Python for .venv/$*" >&2; exit 1; }
	rm -rf .venv/$*
	$(PY_$*) -m venv .venv/$*
	.venv/$*/bin/python -m pip install -q --upgrade pip
	touch $@

# The wheel with the extra that an environment needs (test: [test], bench:
# [bench]); velqo itself is installed once per new wheel.
extra = $(if $(filter py%,$(1)),[test],$(if $(filter bench,$(1)),[bench]))
.venv/%/.installed: $(WHEEL_STAMP) .venv/%/.made
	.venv/$*/bin/python -m pip uninstall -q -y velqo 2>/dev/null || true
	.venv/$*/bin/python -m pip install -q "$$(ls dist/velqo-*.whl)$(call extra,$*)"
	touch $@

# --- the wheel: built without isolation in .venv/build so that CMake keeps
# its build tree under build/ and recompiles only what changed
wheel: $(WHEEL_STAMP)

.venv/build/.tools: .venv/build/.made pyproject.toml
	.venv/build/bin/python -m pip install -q "scikit-build-core>=0.11"
	@# what an isolated build would add, e.g. cmake when none is on PATH
	requires=$$(.venv/build/bin/python -c 'from scikit_build_core.build import \
	  get_requires_for_build_wheel as r; print(*r())'); \
	  test -z "$$requires" || .venv/build/bin/python -m pip install -q $$requires
	touch $@

$(WHEEL_STAMP): $(SOURCES) .venv/build/.tools
	@test -n "$(BUILD_PY)" || { echo "no Python 3.12+ found" >&2; exit 1; }
	rm -rf dist && mkdir -p dist
	@echo "building the wheel (full log: dist/build.log)"
	@set -o pipefail; .venv/build/bin/python -m pip wheel -v --no-deps \
	    --no-build-isolation -w dist . 2>&1 | tee dist/build.log | \
	  awk '/^ *\*\*\*|^ *\[[0-9]+\/[0-9]+\]|[Ee]rror/ { print; fflush() }' \
	  || { echo "the build failed; see dist/build.log" >&2; exit 1; }
	touch $@

test: $(foreach env,$(TEST_ENVS),.venv/$(env)/.installed)
	@status=0; for env in $(TEST_ENVS); do \
	  echo "=== $$env ($$(.venv/$$env/bin/python -c 'import sys; print(sys.executable)')) ==="; \
	  .venv/$$env/bin/pytest -p no:cacheprovider $(PYTEST_ARGS) tests || status=1; \
	done; exit $$status

demo: .venv/demo/.installed
	cd examples && ../.venv/demo/bin/python demo.py

# make bench BENCH_ARGS=--quick   a smoke run of about a minute
bench: .venv/bench/.installed
	cd bench && ../.venv/bench/bin/python bench.py $(BENCH_ARGS)

# What hostile clients cost a server, as figures (a few minutes; SOAK_ARGS=--quick: one).
soak: .venv/bench/.installed
	cd bench && ../.venv/bench/bin/python hostile.py $(SOAK_ARGS)

clean:
	rm -rf dist build .venv
