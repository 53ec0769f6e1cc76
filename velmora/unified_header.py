"""Engine identifiers of the avatar families and the test that tells the
second-generation engines.

An avatar's manifest names its family by one of these identifiers; an avatar
without a manifest is a lumeth1 avatar. Second-generation engines run
asynchronously: their runtime is reset in place between utterances, and the
last ticks of an utterance may come some time after its end is marked.
"""

__all__ = ["ENGINE_LUMETH1", "ENGINE_LUMETH2_LIGHT", "ENGINE_LUMETH2_GOLDEN", "ENGINE_LUMETH2_UNIFIED",
           "ENGINE_CADREL2", "ENGINE_IDS", "SECOND_GENERATION", "is_second_generation"]

ENGINE_LUMETH1 = "lumeth1"
ENGINE_LUMETH2_LIGHT = "lumeth2-light"
ENGINE_LUMETH2_GOLDEN = "lumeth2-golden"
ENGINE_LUMETH2_UNIFIED = "lumeth2-unified"
ENGINE_CADREL2 = "cadrel2"

ENGINE_IDS = (ENGINE_LUMETH1, ENGINE_LUMETH2_LIGHT, ENGINE_LUMETH2_GOLDEN, ENGINE_LUMETH2_UNIFIED, ENGINE_CADREL2)

SECOND_GENERATION = frozenset({ENGINE_LUMETH2_LIGHT, ENGINE_LUMETH2_GOLDEN, ENGINE_LUMETH2_UNIFIED, ENGINE_CADREL2})


def is_second_generation(engine_id):
    """True for the identifiers of second-generation engines; False for
    lumeth1, None and anything else."""
    return engine_id in SECOND_GENERATION
