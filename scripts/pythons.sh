#!/usr/bin/env bash
# Finds Python interpreters of version 3.12 or later that actually run.
#   pythons.sh build   one interpreter to build the wheel with (3.12 preferred:
#                      the 3.13 headers leak a symbol that 3.12 lacks)
#   pythons.sh all     one interpreter per minor version, 3.12 and later
#   pythons.sh any     the first interpreter found
#   pythons.sh make    all three as make variables (BUILD_PY, TEST_PYS with
#                      one PY_<env> per test environment, ANY_PY), which the
#                      Makefile caches so that later runs skip this search
# Candidates, in order: $PYTHON, python3.13 and python3.12 on PATH, then the
# versions that pyenv has installed.
set -u
mode=${1:-any}

candidates=()
[ -n "${PYTHON:-}" ] && candidates+=("$PYTHON")
for name in python3.13 python3.12; do
  path=$(command -v "$name" 2>/dev/null) && candidates+=("$path")
done
pyenv_root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
for dir in $(ls -d "$pyenv_root"/versions/3.* 2>/dev/null | sort -V -r); do
  [ -x "$dir/bin/python3" ] && candidates+=("$dir/bin/python3")
done

declare -A seen=()
found=()
for py in "${candidates[@]}"; do
  minor=$("$py" -c 'import sys; v = sys.version_info; print(v[1] if v[:2] >= (3, 12) else "")' 2>/dev/null) || continue
  [ -n "$minor" ] || continue
  [ -n "${seen[$minor]:-}" ] && continue
  seen[$minor]=1
  found+=("$minor $(command -v "$py")")
done

if [ ${#found[@]} -eq 0 ]; then
  echo "no Python 3.12 or later found: set PYTHON=/path/to/python3.12" >&2
  exit 1
fi

case "$mode" in
  build)
    for entry in "${found[@]}"; do
      [ "${entry%% *}" = 12 ] && { echo "${entry#* }"; exit 0; }
    done
    echo "warning: no Python 3.12 found; the wheel is built with another version" >&2
    echo "${found[0]#* }" ;;
  all) for entry in "${found[@]}"; do echo "${entry#* }"; done ;;
  any) echo "${found[0]#* }" ;;
  make)
    echo "# written by scripts/pythons.sh make; PYTHON=${PYTHON:-}"
    echo "BUILD_PY := $("$0" build)"
    echo "ANY_PY := ${found[0]#* }"
    envs=()
    for entry in "${found[@]}"; do
      py=${entry#* }
      ver=$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
      envs+=("py$ver")
      echo "PY_py$ver := $py"
    done
    echo "TEST_ENVS := ${envs[*]}" ;;
  *) echo "usage: $0 build|all|any|make" >&2; exit 2 ;;
esac
