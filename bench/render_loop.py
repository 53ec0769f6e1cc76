"""Cost of the offline render loop per frame, over an engine that does no
work, against iterating that engine's generator directly in the same run.

    .venv/bin/python bench/render_loop.py [--frames 200000] [--reps 7]

Prints the loop's own cost per frame in microseconds (loop minus direct
iteration, best of the repetitions), the ratio of the two, and that cost as
a share of the 40 ms frame period at 25 fps; the target is under 0.1%.
"""

import argparse
import pathlib
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

from velmora._open import Avatar  # noqa: E402

PERIOD_S = 0.040
TARGET_SHARE = 0.001


class NullEngine:
    """Takes its one chunk and yields the same object ``n`` times."""

    frames_per_second = 25

    def __init__(self, n):
        self.n = n

    def frames(self, chunks):
        for _ in chunks:
            pass
        frame = object()
        for _ in range(self.n):
            yield frame

    def interrupt(self):
        pass

    def close(self):
        pass


def drain(it):
    for _ in it:
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=200_000)
    ap.add_argument("--reps", type=int, default=7)
    args = ap.parse_args()
    n = args.frames
    engine = NullEngine(n)
    avatar = Avatar(engine, "null")
    clip = b"\0" * (n * 1280)  # the audio that implies n frames: no short-render refusal
    t_loop, t_direct = [], []
    for _ in range(args.reps):
        t0 = time.perf_counter()
        drain(avatar.render(clip))
        t_loop.append(time.perf_counter() - t0)
        t0 = time.perf_counter()
        drain(engine.frames(iter([clip])))
        t_direct.append(time.perf_counter() - t0)
    loop, direct = min(t_loop) / n, min(t_direct) / n
    extra = max(loop - direct, 0.0)
    share = extra / PERIOD_S
    flag = "ok" if share < TARGET_SHARE else "ABOVE TARGET"
    print(f"render loop over a null engine: {loop * 1e6:.3f} us/frame, direct iteration of the engine's "
          f"generator: {direct * 1e6:.3f} us/frame ({loop / direct:.2f}x the direct iteration)")
    print(f"loop cost {extra * 1e6:.3f} us/frame = {share * 100:.5f}% of the 40 ms frame period "
          f"(target < {TARGET_SHARE * 100:.1f}%: {flag})")


if __name__ == "__main__":
    main()
