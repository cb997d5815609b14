#!/usr/bin/env bash
# Runs the suite on each virtual environment given, spread over worker
# processes by pytest-xdist (make test calls this).
#   test.sh VENV...
# TEST_JOBS: workers in all (default: the cores that scripts/cores.sh
# counts, but no more than a worker per GiB of available memory: a few tests
# take half of that); PYTEST_ARGS: more arguments for pytest.
#
# With at least 4 workers for each, the environments run at the same time,
# sharing the workers, each into a log of its own (build/test-logs/NAME.log)
# that is printed when all are done; with fewer, one after the other with
# all the workers, the output as it comes.  A summary line per environment
# ends the output; any failure fails the run.
set -u
cd "$(dirname "$0")/.."
[ $# -gt 0 ] || { echo "usage: $0 VENV..." >&2; exit 2; }
if [ -z "${TEST_JOBS:-}" ]; then
  jobs=$(scripts/cores.sh)
  memory=$(awk '/^MemAvailable:/ { print int($2 / 1048576) }' /proc/meminfo 2>/dev/null)
  [ -n "$memory" ] && (( memory < jobs )) && jobs=$memory
  (( jobs >= 1 )) || jobs=1
else
  jobs=$TEST_JOBS
fi
logs=build/test-logs
mkdir -p "$logs"

# PYTEST_ARGS is split as the shell would: -m "not slow" stays two words.
eval "extra=(${PYTEST_ARGS:-})" || exit 2
pytest_in() {   # pytest_in VENV WORKERS, in a subshell that it becomes
  exec "$1/bin/pytest" -p no:cacheprovider -n "$2" --dist loadgroup "${extra[@]}" tests
}

declare -A code=()
summary() {   # the closing line of an environment's log and how it ended
  local venv name closing
  echo "=== summary (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  for venv in "$@"; do
    name=${venv##*/}
    closing=$(grep -aE ' in [0-9.]+s( \(.*\))?( =+)?$' "$logs/$name.log" | tail -n 1 |
              sed -E 's/^=+ | =+$//g')
    if [ "${code[$name]}" = 0 ]; then
      echo "$name: ok, ${closing:-no closing line}"
    else
      echo "$name: FAILED (exit ${code[$name]}), ${closing:-no closing line}"
    fi
  done
}

each=$(( jobs / $# ))
start=$SECONDS
if [ $# -gt 1 ] && [ "$each" -ge 4 ]; then
  echo "=== $* at the same time, $each workers each (logs in $logs/)"
  declare -A pids=()
  # Ctrl-C or a stop of make: end the runs this script started, not others.
  trap 'kill -TERM "${pids[@]}" 2>/dev/null; exit 130' INT TERM
  for venv in "$@"; do
    name=${venv##*/}
    pytest_in "$venv" "$each" > "$logs/$name.log" 2>&1 &
    pids[$name]=$!
  done
  for venv in "$@"; do
    name=${venv##*/}
    wait "${pids[$name]}"
    code[$name]=$?
  done
  trap - INT TERM
  for venv in "$@"; do
    name=${venv##*/}
    echo "=== $name ($("$venv/bin/python" -c 'import sys; print(sys.executable)'))"
    cat "$logs/$name.log"
  done
else
  for venv in "$@"; do
    name=${venv##*/}
    echo "=== $name ($("$venv/bin/python" -c 'import sys; print(sys.executable)')), $jobs workers"
    set -o pipefail
    pytest_in "$venv" "$jobs" 2>&1 | tee "$logs/$name.log"
    code[$name]=$?
    set +o pipefail
  done
fi
echo "=== all: $((SECONDS - start)) s"
summary "$@"
for venv in "$@"; do
  [ "${code[${venv##*/}]}" = 0 ] || exit 1
done
