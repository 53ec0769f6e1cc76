"""The chunk schedule of a stream: where each chunk's audio window starts,
when a chunk is due, how many chunks a flush renders and how many frame
records they give. Integer arithmetic over the geometry alone, so the
engine adapter counts a render's frames by the rules the render core
follows without loading it."""

from ._geometry import CHUNK0_LAT, PRESENT_DELAY_FRAMES, SPC, SPF, STEADY_LAT, STEADY_PX, WIN_SAMPLES

FLUSH_PAD_FRAMES = 12  # fixed terms of the flush chunk count
FLUSH_CHUNK_FRAMES = 32
SUBFRAMES = STEADY_PX // STEADY_LAT  # frames decoded per latent
# Sub-frames a stream's first latent does not decode (it has no latent before it).
FIRST_LATENT_SKIPPED = 3


def window_start(ci):
    """First sample of chunk ci's window."""
    return (0 if ci <= 1 else (ci - 1) * STEADY_PX) * SPF


def need(ci):
    """Samples that must have been fed before chunk ci renders."""
    return min(window_start(ci) + WIN_SAMPLES, (ci + 1) * SPC)


def flush_chunk_count(fed):
    """Chunks, counted from the stream's start, that a flush after ``fed``
    samples has rendered: at least one, and enough to cover every frame
    period that holds a fed sample."""
    end_fi = (fed + SPF - 1) // SPF - 1
    return max(1, (end_fi + FLUSH_PAD_FRAMES + FLUSH_CHUNK_FRAMES - 1) // FLUSH_CHUNK_FRAMES)


def chunk_latents(ci):
    """Latents stepped for chunk ci."""
    return CHUNK0_LAT if ci == 0 else STEADY_LAT


def chunk_records(ci):
    """Frame records chunk ci gives: four decoded frames per latent, less the
    sub-frames of the stream's first latent, and its first frame repeated."""
    frames = chunk_latents(ci) * SUBFRAMES
    if ci == 0:
        frames += PRESENT_DELAY_FRAMES - FIRST_LATENT_SKIPPED
    return frames


def records_through_flush(fed):
    """Frame records of a new stream fed ``fed`` samples, then flushed: the
    chunks that came due while it was fed, or the flush's, whichever reach
    further."""
    due = 0
    while need(due) <= fed:
        due += 1
    return sum(chunk_records(ci) for ci in range(max(due, flush_chunk_count(fed))))
