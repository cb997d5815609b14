#!/usr/bin/env bash
# Prints how many cores this process may use: the CPUs of its affinity mask
# (nproc), fewer if its cgroup, or a parent of it, has a CPU quota (cgroup v2
# cpu.max, v1 cpu.cfs_quota_us), rounded up; at least 1.
set -u
n=$(nproc 2>/dev/null || getconf _NPROCESSORS_ONLN)

limit() {   # limit QUOTA PERIOD: lower n to the quota's cores
  local quota=$1 period=$2
  [[ $quota =~ ^[0-9]+$ && $period =~ ^[0-9]+$ && $period -gt 0 ]] || return 0
  local cores=$(( (quota + period - 1) / period ))
  (( cores < n )) && n=$cores
  return 0
}

# Each hierarchy's path of this process, from the cgroup itself up to the root.
while IFS=: read -r _ controllers path; do
  case ",$controllers," in
    ,,) root=/sys/fs/cgroup; file=cpu.max ;;                 # v2
    *,cpu,*) root=/sys/fs/cgroup/cpu; file=cpu.cfs_quota_us ;; # v1
    *) continue ;;
  esac
  while :; do
    dir=$root${path%/}
    if [ "$file" = cpu.max ] && read -r quota period < "$dir/cpu.max" 2>/dev/null; then
      limit "$quota" "$period"
    elif [ "$file" = cpu.cfs_quota_us ] && read -r quota < "$dir/cpu.cfs_quota_us" 2>/dev/null \
        && read -r period < "$dir/cpu.cfs_period_us" 2>/dev/null; then
      limit "$quota" "$period"
    fi
    [ -z "$path" ] || [ "$path" = / ] && break
    path=${path%/*}
  done
done < /proc/self/cgroup 2>/dev/null

(( n >= 1 )) || n=1
echo "$n"
