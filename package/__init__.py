"""velqo: call a Python object in another process over TCP.

A program exposes one object (a function, a class, a module or any other
object) with ``velqo.server.serve(obj, alias="calc")``; a client in another
process calls it and its attributes::

    from velqo.client import Client
    with Client("calc") as calc:
        calc.add(1, 2)          # runs obj.add(1, 2) in the server

The modules:

- ``velqo.protocol``: the frames and message layouts, building a request
  and parsing a reply, and the error type of a failed call;
- ``velqo.handshake``: the key exchange before the first frame, without I/O;
- ``velqo.decoding``: the safe decoding of a message (the allowlist of
  globals and the check of a pickle before it is unpickled);
- ``velqo.ring``: message framing on a socket (re-exporting the decoding),
  and the port chosen for an alias;
- ``velqo.ulog``: the server's logger and its rendering helpers;
- ``velqo.client``: the client;
- ``velqo.server``: the server (an extension module, imported on demand);
- ``velqo.serving``: a server on a thread of this process, with a handle to
  learn its port and stop it (``velqo.serving(obj)``, below);
- ``velqo.aio``: the asyncio client;
- ``velqo`` or ``python -m velqo``: the command line (``serve``, ``call``,
  ``ping`` ...).

Importing the package imports ``velqo.serving`` alone, which loads the
rest (the extension modules included) when it is first called.
"""

__version__ = "0.1.0"

from .serving import Serving, serving

__all__ = ["Serving", "serving", "__version__"]
