#!/usr/bin/env bash
# Runs the suite, then the decoder and the socket fuzzers, against velqo
# built with AddressSanitizer and UndefinedBehaviorSanitizer (make sanitize
# builds it and calls this).
#   sanitize.sh VENV...   each a virtual environment holding that build
# FUZZ_SECONDS (default 120): how long each fuzzer runs; PYTEST_ARGS: more
# arguments for pytest; TEST_JOBS: the suite's workers (default: the cores,
# at most 4, since a sanitized process takes several times the memory).
#
# The interpreter is not sanitized: the sanitizer's runtime is preloaded,
# and Python's objects go through malloc so that it checks them too.  A
# report is written under build-san/logs and stops the process that made
# it; any file there fails the run and is printed.  Tests that cannot work
# under the sanitizer skip themselves (VELQO_SANITIZED, tests/conftest.py).
set -u
cd "$(dirname "$0")/.."
[ $# -gt 0 ] || { echo "usage: $0 VENV..." >&2; exit 2; }
fuzz_seconds=${FUZZ_SECONDS:-120}
jobs=${TEST_JOBS:-$(cores=$(scripts/cores.sh); echo $(( cores < 4 ? cores : 4 )))}
eval "extra=(${PYTEST_ARGS:-})" || exit 2
logs=$PWD/build-san/logs
runtime=$(${CXX:-g++} -print-file-name=libasan.so)
[ -e "$runtime" ] || { echo "no AddressSanitizer runtime ($runtime)" >&2; exit 1; }
sanitized=(
  env LD_PRELOAD="$runtime" PYTHONMALLOC=malloc VELQO_SANITIZED=1
  # CPython itself "leaks" at exit; with allocator_may_return_null a huge
  # allocation raises MemoryError as in a normal build.
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:halt_on_error=1:allocator_may_return_null=1:log_path=$logs/asan
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:log_path=$logs/ubsan
)

status=0
step() {   # step NAME COMMAND...: run it sanitized, timed; a failure fails the run
  local name=$1 start=$SECONDS
  shift
  echo "--- $name"
  "${sanitized[@]}" "$@" || { echo "*** $name failed"; status=1; }
  echo "--- $name: $((SECONDS - start)) s"
}

for venv in "$@"; do
  py=$PWD/$venv/bin/python
  echo "=== sanitized, $("$py" -c 'import sys; print(sys.version.split()[0])') ($venv)"
  rm -rf "$logs" && mkdir -p "$logs"
  step "test suite, $jobs workers" "$PWD/$venv/bin/pytest" -p no:cacheprovider \
    -n "$jobs" --dist loadgroup "${extra[@]}" tests
  # No address-space limit for the workers: the sanitizer reserves terabytes.
  step "decoder fuzzer, $fuzz_seconds s" "$py" bench/fuzz_decode.py --seconds "$fuzz_seconds" \
    --memory-limit 0 --crashes build-san/fuzz-crashes
  step "socket fuzzer, $fuzz_seconds s" "$py" bench/fuzz_socket.py --seconds "$fuzz_seconds"
  reports=$(find "$logs" -type f | sort)
  if [ -n "$reports" ]; then
    status=1
    for report in $reports; do
      echo "*** sanitizer report $report:"
      cat "$report"
    done
  else
    echo "no sanitizer report"
  fi
done
exit $status
