"""Error classes of the live API.

`ModelNotFoundError` and `ModelLoadError` come from making a session (a model
path that does not exist; a model that cannot be loaded), and
`RuntimeNotReadyError` from using a session that has no model loaded. All are
`VelmoraError`s.
"""

__all__ = ["VelmoraError", "ModelLoadError", "ModelNotFoundError", "RuntimeNotReadyError"]


class VelmoraError(Exception):
    """Base class of the live API's errors."""


class ModelLoadError(VelmoraError):
    """A model could not be loaded into a session."""


class ModelNotFoundError(ModelLoadError):
    """No model exists at the given path."""


class RuntimeNotReadyError(VelmoraError):
    """The session has no model loaded yet."""
