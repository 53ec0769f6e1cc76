"""The error kinds of the offline API.

Every error the offline API raises on its own account is an `AvatarError`:
`InvalidAvatar` (the avatar cannot be found or is not usable), `NotSupported`
(it cannot run on this machine) and `Failed` (anything else). Each keeps the
message meant for the user and a detail meant for diagnosis (a text, or the
exception that caused it); ``str()`` shows the message only.
"""

__all__ = ["AvatarError", "InvalidAvatar", "NotSupported", "Failed", "refuse"]


class AvatarError(Exception):
    """Base class of every error kind of the offline API."""

    def __init__(self, message, detail=None):
        super().__init__(message)
        self.message = message
        self.detail = detail

    def __str__(self):
        return str(self.message)

    def __repr__(self):
        if self.detail is None:
            return f"{type(self).__name__}({self.message!r})"
        return f"{type(self).__name__}({self.message!r}, detail={self.detail!r})"


class InvalidAvatar(AvatarError):
    """The avatar cannot be found, or it is not a usable avatar."""


class NotSupported(AvatarError):
    """The avatar cannot run on this machine."""


class Failed(AvatarError):
    """Opening or rendering failed for another reason."""


class _Outdated(NotSupported):
    """The avatar needs a newer engine than this package has; ``code`` is the
    engine's own code for that case."""

    def __init__(self, message, code):
        super().__init__(message)
        self.code = code

    def __repr__(self):
        return f"{type(self).__name__}({self.message!r}, {self.code!r})"


def refuse(kind, message, detail):
    """The error of ``kind`` with ``message`` for the user and ``detail`` for
    diagnosis, returned for the caller to raise (from None inside a handler)."""
    return kind(message, detail)
