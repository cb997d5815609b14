"""Message layouts shared by the velqo server and its clients.

Every message is one Python object, sent as one frame by ``velqo.ring``.

Request, client to server::

    (REQUEST, msgid, fname, args, kwds)

    a tuple or list of exactly five elements:
    REQUEST  the request marker below
    msgid    chosen by the client (velqo's client uses increasing ints) and
             sent back unchanged in the reply
    fname    "alias" calls the object served under that alias itself,
             "alias.attr" calls its attribute ``attr`` (anything after a
             second point is ignored); with the empty alias these are ""
             and ".attr"
    args     the positional arguments, any iterable
    kwds     the keyword arguments, a dict.  The reserved key "traceback"
             is removed by the server before the call and chooses the error
             report: true (the default) for a detailed report that carries
             the remote traceback, false for the short text alone

Reply, server to client::

    (RESPONSE, msgid, payload)

    a tuple of three elements:
    RESPONSE the reply marker below
    msgid    the msgid of the request it answers
    payload  the call's result, or a RemoteError instance when the call
             failed (a reply does not otherwise say that it is a failure)

The built-in functions ``ping(msg)``, ``stats()``, ``client()``,
``getpid()`` and ``terminate(wait=3, itself=True, kill=True)`` are
attributes of every served object and are called the same way
("alias.ping").
"""

__all__ = ["REQUEST", "RESPONSE", "RemoteError"]

#: Element 0 of a request message.
REQUEST = 0
#: Element 0 of a reply message.
RESPONSE = 1


class RemoteError(Exception):
    """A call failed in the server.

    ``str(err)`` is the server's error text.  ``remote_traceback`` is the
    server-side traceback as text when the server sent a detailed report,
    else None.
    """

    def __init__(self, text="", remote_traceback=None):
        super().__init__(text)
        self.remote_traceback = remote_traceback

    @property
    def text(self):
        """The server's error text."""
        return str(self)

    def __str__(self):
        return str(self.args[0]) if self.args else ""

    def __repr__(self):
        return f"{type(self).__name__}({str(self)!r})"

    def __reduce__(self):
        # Exception's own reduce would rebuild from self.args alone and then
        # restore __dict__; spell both parts out as constructor arguments so
        # that the decoder only has to call the class.
        return (type(self), (str(self), self.remote_traceback))
