"""The process table from /proc: who used the CPU while a figure was taken.

A snapshot maps each process to its parent and the clock ticks it has used,
its own and those of the children it has reaped.  Between two snapshots the
benchmark's own tree (this process, its servers, their workers, its load
generators) is told apart from everything else on the machine; kernel
threads are left out, since on loopback they mostly carry the benchmark's
own packets.
"""

import collections
import os

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
PF_KTHREAD = 0x00200000

#: ticks: user + system of the process itself; reaped: of its reaped children
Entry = collections.namedtuple("Entry", "ppid ticks reaped command kernel")


def snapshot():
    """{pid: Entry} for every process that can be read now."""
    table = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as f:
                data = f.read()
        except OSError:                   # gone, or not ours to read
            continue
        head, _, rest = data.rpartition(b")")
        fields = rest.split()
        # fields[0] is the state (the stat file's third field)
        table[int(name)] = Entry(int(fields[1]), int(fields[11]) + int(fields[12]),
                                 int(fields[13]) + int(fields[14]),
                                 head.partition(b"(")[2].decode(errors="replace"),
                                 bool(int(fields[6]) & PF_KTHREAD))
    return table


def tree(table, roots):
    """The pids of ``roots`` and of all their descendants in ``table``."""
    children = collections.defaultdict(list)
    for pid, entry in table.items():
        children[entry.ppid].append(pid)
    found, todo = set(), [r for r in roots if r in table]
    while todo:
        pid = todo.pop()
        if pid not in found:
            found.add(pid)
            todo.extend(children[pid])
    return found


def cpu_seconds(before, after, roots):
    """CPU seconds that ``roots`` and their descendants used in between."""
    pids = tree(after, roots)
    ticks = sum(after[p].ticks - (before[p].ticks if p in before else 0) for p in pids)
    return ticks / CLOCK_TICKS


def busy_seconds():
    """CPU seconds the machine has spent on processes so far (user, nice
    and system time of /proc/stat; interrupts, idle and steal left out)."""
    with open("/proc/stat") as f:
        fields = f.readline().split()[1:4]
    return sum(int(x) for x in fields) / CLOCK_TICKS


def used(table, pids):
    return sum(table[p].ticks + table[p].reaped for p in pids if p in table)


def others(before, after, root=None):
    """CPU seconds that processes outside ``root``'s tree (by default this
    process's) used between two snapshots, with those of ``busy_seconds()``
    taken with them: the machine's busy time less that of the tree and of
    the kernel threads.  The machine's figure is exact where a sum over the
    processes is not (a process that ended in between is found only in its
    parent's reaped ticks, and an orphan's in whichever process took it)."""
    (table0, busy0), (table1, busy1) = before, after
    root = os.getpid() if root is None else root
    mine = tree(table0, [root]) | tree(table1, [root])
    kernel = {p for p, e in table1.items() if e.kernel}
    own = sum(used(table1, [p]) - used(table0, [p]) for p in mine | kernel)
    return max(0.0, busy1 - busy0 - own / CLOCK_TICKS)


def busiest(before, after, root=None, count=6):
    """[(command, CPU seconds)] of the processes outside ``root``'s tree
    that lived through both snapshots, the busiest first: who the others
    were, though not all that they used."""
    root = os.getpid() if root is None else root
    mine = tree(before, [root]) | tree(after, [root])
    by_command = collections.Counter()
    for pid, entry in after.items():
        old = before.get(pid)
        if old is not None and pid not in mine and not entry.kernel:
            by_command[entry.command] += (entry.ticks - old.ticks) / CLOCK_TICKS
    return [(c, s) for c, s in by_command.most_common(count) if s > 0]
