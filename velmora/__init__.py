"""velmora: talking-avatar SDK.

``velmora.open(path)`` opens an avatar on this machine and returns an
`Avatar`, whose ``render(audio)`` yields the frames of that speech or, with
``out_mp4=``, writes them to an MP4 file.
"""

import os as _os

# ONNX Runtime, in the core library and in the Python wheel alike, starts a
# telemetry client (with its maker's collector address) that leaves session
# files in the temporary folder. It reads this variable once, when it first
# starts, so it is set here, before any module of the package can load either;
# a value the user set is left as it is.
_os.environ.setdefault("ORT_DISABLE_TELEMETRY", "1")

from velmora._errors import AvatarError, Failed, InvalidAvatar, NotSupported
from velmora._open import Avatar, RenderStats, open

__all__ = ["open", "Avatar", "RenderStats", "AvatarError", "InvalidAvatar", "NotSupported", "Failed"]
