"""velmora: talking-avatar SDK.

``velmora.open(path)`` opens an avatar on this machine and returns an
`Avatar`, whose ``render(audio)`` yields the frames of that speech or, with
``out_mp4=``, writes them to an MP4 file.
"""

from velmora._errors import AvatarError, Failed, InvalidAvatar, NotSupported
from velmora._open import Avatar, RenderStats, open

__all__ = ["open", "Avatar", "RenderStats", "AvatarError", "InvalidAvatar", "NotSupported", "Failed"]
