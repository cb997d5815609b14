# The two set-up commands of the README:
#   make demo    serve a demo object and show clients calling it
#   make test    build the abi3 wheel once, then run the suite on every
#                Python 3.12+ found, each against that same wheel
#                (TEST_JOBS=N workers, PYTEST_ARGS=... more for pytest)
#   make test-quick   the tests not marked slow, on one interpreter
# and for C++ changes:
#   make sanitize   the same with AddressSanitizer and UndefinedBehaviorSanitizer
#                   (SAN_ENVS=py3.12: one interpreter), then the fuzzers for
#                   FUZZ_SECONDS each
# Set PYTHON=/path/to/python3.x to add an interpreter of your choice.
#
# The interpreters found are cached in .venv/pythons*.mk and each virtual
# environment is made once (stamp files), so a second run with nothing
# changed only checks time stamps.

SHELL := /bin/bash
SOURCES := $(wildcard include/velqo/*.hpp $(foreach layer,package protocol transport server clients,$(layer)/*)) CMakeLists.txt pyproject.toml
WHEEL_STAMP := dist/.built
PYTEST_ARGS ?=
TEST_JOBS ?=
# to the scripts as they are, quotes and all
export PYTEST_ARGS TEST_JOBS

.PHONY: demo test test-quick wheel sanitize bench soak clean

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

# $(call build_wheel,DIR,PIP OPTIONS,ENVIRONMENT): the wheel into DIR, its log
# in DIR/build.log; ENVIRONMENT: variable assignments for the build
define build_wheel
	@test -n "$(BUILD_PY)" || { echo "no Python 3.12+ found" >&2; exit 1; }
	rm -rf $(1) && mkdir -p $(1)
	@echo "building the wheel in $(1) (full log: $(1)/build.log)"
	@set -o pipefail; $(3) .venv/build/bin/python -m pip wheel -v --no-deps \
	    --no-build-isolation $(2) -w $(1) . 2>&1 | tee $(1)/build.log | \
	  awk '/^ *\*\*\*|^ *\[[0-9]+\/[0-9]+\]|[Ee]rror/ { print; fflush() }' \
	  || { echo "the build failed; see $(1)/build.log" >&2; exit 1; }
endef

$(WHEEL_STAMP): $(SOURCES) .venv/build/.tools
	$(call build_wheel,dist)
	touch $@

# The whole suite on every environment, over TEST_JOBS workers (default: the
# cores this process may use), the interpreters at the same time where there
# are cores for it (scripts/test.sh).
test: $(foreach env,$(TEST_ENVS),.venv/$(env)/.installed)
	@scripts/test.sh $(foreach env,$(TEST_ENVS),.venv/$(env))

# During development: one interpreter (QUICK_ENV), the tests not marked slow.
QUICK_ENV ?= $(firstword $(filter py3.12,$(TEST_ENVS)) $(TEST_ENVS))
test-quick: .venv/$(QUICK_ENV)/.installed
	@PYTEST_ARGS='-m "not slow" '"$$PYTEST_ARGS" scripts/test.sh .venv/$(QUICK_ENV)

# --- the sanitized build: a tree of its own (build-san/, dist-san/ and the
# environments .venv/san-py3.X), so that switching rebuilds neither; CMake
# keeps the flags of its first configuration there (make clean to change them)
SAN_LDFLAGS := -fsanitize=address,undefined
SAN_FLAGS := $(SAN_LDFLAGS) -fno-omit-frame-pointer -g -O1
SAN_STAMP := dist-san/.built
SAN_ENVS ?= $(TEST_ENVS)
FUZZ_SECONDS ?= 120
$(foreach env,$(TEST_ENVS),$(eval PY_san-$(env) = $(PY_$(env))))

SAN_BUILD_ENV := CFLAGS="$(SAN_FLAGS)" CXXFLAGS="$(SAN_FLAGS)" LDFLAGS="$(SAN_LDFLAGS)"
SAN_PIP_OPTIONS := -C build-dir=build-san/{wheel_tag} -C cmake.build-type=Debug

$(SAN_STAMP): $(SOURCES) .venv/build/.tools
	$(call build_wheel,dist-san,$(SAN_PIP_OPTIONS),$(SAN_BUILD_ENV))
	touch $@

.venv/san-%/.installed: $(SAN_STAMP) .venv/san-%/.made
	.venv/san-$*/bin/python -m pip uninstall -q -y velqo 2>/dev/null || true
	.venv/san-$*/bin/python -m pip install -q "$$(ls dist-san/velqo-*.whl)[test]"
	touch $@

# The suite, then bench/fuzz_decode.py and bench/fuzz_socket.py for
# FUZZ_SECONDS each, on every environment; a sanitizer's report fails it.
sanitize: $(foreach env,$(SAN_ENVS),.venv/san-$(env)/.installed)
	FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/sanitize.sh $(foreach env,$(SAN_ENVS),.venv/san-$(env))

demo: .venv/demo/.installed
	cd examples && ../.venv/demo/bin/python demo.py

# make bench writes bench/results.md and the README's headline (about ten
# minutes); make bench BENCH_QUICK=1 is a smoke run that writes neither
bench: .venv/bench/.installed
	cd bench && BENCH_QUICK=$(BENCH_QUICK) ../.venv/bench/bin/python bench.py $(BENCH_ARGS)

# What hostile clients cost a server, as figures (a few minutes; SOAK_ARGS=--quick: one).
soak: .venv/bench/.installed
	cd bench && ../.venv/bench/bin/python hostile.py $(SOAK_ARGS)

clean:
	rm -rf dist build dist-san build-san .venv
