"""velqo in one screen: serve an object in one process, call it from another.

Run with ``make demo`` (or ``python demo.py`` where velqo is installed).
"""

import os
import signal
import subprocess
import sys
import textwrap
import time
from collections.abc import Callable

from velqo.client import Client, RemoteError

SERVER = textwrap.dedent("""
    import velqo.server

    class Calculator:
        def add(self, a, b):
            return a + b

        def div(self, a, b):
            return a / b

        def stats_of(self, *values):
            return {"n": len(values), "sum": sum(values), "max": max(values)}

    velqo.server.serve(Calculator(), alias="calc", port=int(__import__("sys").argv[1]))
""")


def main() -> None:
    port = 20000 + os.getpid() % 5000
    print("$ python -c '<serve a Calculator as \"calc\" on port %d>' &" % port)
    server = subprocess.Popen([sys.executable, "-c", SERVER, str(port)])
    try:
        with Client("calc", port=port, timeout=10) as calc:
            for _ in range(100):
                try:
                    calc.connect()
                    break
                except ConnectionError:
                    time.sleep(0.1)
            show("calc.add(2, 3)", lambda: calc.add(2, 3))
            show("calc.call('add', 'velqo', '!')", lambda: calc.call("add", "velqo", "!"))
            show("calc.stats_of(4, 8, 15, 16, 23, 42)",
                 lambda: calc.stats_of(4, 8, 15, 16, 23, 42))
            show("calc.ping('are you there?')", lambda: calc.ping("are you there?"))
            show("calc.getpid()", lambda: calc.getpid())
            show("calc.div(1, 0)", lambda: calc.div(1, 0))
            show("calc.div(1, 0, traceback=False)", lambda: calc.div(1, 0, traceback=False))
            show("calc.nosuch()", lambda: calc.nosuch())
            show("calc.stats()", lambda: calc.stats())
    finally:
        server.send_signal(signal.SIGINT)  # Ctrl+C: the server closes and says so
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
    print("server stopped")


def show(text: str, thunk: Callable[[], object]) -> None:
    time.sleep(0.05)  # lets the server's log line come out first
    try:
        result = thunk()
    except RemoteError as exc:
        print(">>> %s\nRemoteError: %s" % (text, exc))
        if exc.remote_traceback:
            print(textwrap.indent(exc.remote_traceback.rstrip(), "    | "))
    else:
        print(">>> %s\n%r" % (text, result))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
