"""velmora: talking-avatar SDK."""

from velmora._errors import AvatarError, Failed, InvalidAvatar, NotSupported

__all__ = ["AvatarError", "InvalidAvatar", "NotSupported", "Failed"]
