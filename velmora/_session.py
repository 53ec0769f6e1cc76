"""Utterance sessions over the lumeth2-light engine of libquill_core.

A `Session` opens an avatar bundle with ``le_create`` and an utterance
engine on it with ``le_utt_create``; speech is pushed as 16 kHz mono s16le
PCM and frames are pulled as H x W x 3 RGB arrays with their kind.
"""

# Output frames per second, and input PCM bytes per output frame (640
# samples of 2 bytes): BYTES_PER_FRAME * FPS bytes are one second of audio.
FPS = 25
BYTES_PER_FRAME = 1280

# Frame kinds of a pull: rest, speech. Ramp frames back to rest (2) are
# neither.
LE_UTT_IDLE = 0
LE_UTT_SPEECH = 1


class EngineUnavailable(Exception):
    """The engine cannot run here (its library or a model is missing)."""

    def __init__(self, message, detail=None):
        super().__init__(message)
        self.detail = detail


class EngineFailed(Exception):
    """The engine refused the avatar or failed while rendering; ``detail``
    holds the core's own text."""

    def __init__(self, message, detail=None):
        super().__init__(message)
        self.detail = detail


class AvatarOutdated(Exception):
    """The avatar needs a newer engine; ``code`` is the engine's code."""

    def __init__(self, message, code):
        super().__init__(message)
        self.code = code
