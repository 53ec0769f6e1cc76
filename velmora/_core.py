"""The package's native runtime: `Fixture`, one loaded avatar, and `Runtime`,
a live stream of frames over a fixture.

Each engine family supplies a pair of subclasses. ``Fixture(path, ...)``
builds the fixture of the family that the avatar's engine identifier names
(`velmora._imx_engine.engine_id_for_path`), and ``Runtime(fixture)`` the
runtime of the fixture's family, so callers never name a family. A fixture
offers ``audio_sample_rate``, ``audio_samples_per_tick``, ``frame_width`` and
``frame_height``; a runtime offers ``push_audio``, ``ticks_available``,
``pull_frame``, ``tick_compose_to_size``, ``end_utterance``,
``reset_stream``, ``get_source_frame``, ``wait_ready`` and ``close``.

The classes and the table of families are those of
`velmora._runtime_base`; importing this module loads every family.
"""

__all__ = ["Fixture", "Runtime", "families", "family", "continues", "compose_args", "EP_AUTO", "ENGINE_ONLY"]

from velmora._runtime_base import (_FAMILIES, EP_AUTO, Fixture, Runtime, compose_args, continues,  # noqa: F401
                                   families, family)

# This runtime carries the lumeth1 family (it is not an engine-only build).
ENGINE_ONLY = False

# The families enter the table as their modules load.
from velmora import _lumeth1, _lumeth2  # noqa: E402,F401
from velmora._cadrel2 import _live  # noqa: E402,F401
