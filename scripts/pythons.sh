#!/usr/bin/env bash
# Finds Python interpreters of version 3.12 or later that actually run.
#   pythons.sh build   one interpreter to build the wheel with (3.12 preferred:
#                      the 3.13 headers leak a symbol that 3.12 lacks)
#   pythons.sh all     one interpreter per minor version, 3.12 and later
#   pythons.sh any     the first interpreter found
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
  *) echo "usage: $0 build|all|any" >&2; exit 2 ;;
esac
