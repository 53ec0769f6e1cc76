"""Per-frame cost of the unified engine's blink generator, on one thread.

The generator runs on the generated pack's blink parameters, eye tables and
noise channels. Printed, each with its baseline measured in the same run:
- `add` + `pop` per frame at batch sizes 1, 4 and 100, as a share of the 40 ms
  frame period (target at batch 4: within 0.5%, 0.2 ms);
- the onset hazard's per-frame loop against one vectorised NumPy computation of
  the same logits for the same frames (hazard forced low, so every frame is
  judged and none is skipped as refractory);
- one AR(2) block against its floor, the `standard_normal(1024)` draw of each
  channel alone;
- a 10^5-frame soak at batch 4: tracemalloc peaks and the sizes of the drive
  sums, the openness buffer and the noise buffer at 10^4 and 10^5 frames
  (target: flat after 10^4 frames).

    .venv/bin/python bench/l2u_eyes.py
"""

import os

for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(var, "1")

import pathlib  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
import tracemalloc  # noqa: E402

import numpy as np  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))

from tests.fixtures import l2u_pack  # noqa: E402
from velmora._l2u import host  # noqa: E402

PERIOD_MS = 40.0
FRAMES = 4000


def parts(**hazard):
    doc = l2u_pack.e3fit_doc()
    doc["hazard"].update(hazard)
    m = l2u_pack.host_members()
    e_img = l2u_pack.identity_members()["e_img"]
    return host.E3Params(doc), m, e_img


def generator(g, m, e_img, seed=1):
    P = m["P"]
    return host.E3COpen(g, host.EyeMap(e_img, P), P, m["d"], m["c"], seed, 0.125,
                        host.AR2Noise(g.res, seed))


def stream(n, seed=0):
    r = np.random.default_rng(seed)
    rows = (r.standard_normal((n, 69)) * 0.05).astype(np.float32)
    rows[:, 63:66] = np.cumsum(r.standard_normal((n, 3)) * 0.01, axis=0)
    return rows, r.random(n), r.random(n) * 2 - 1


def best(fn, repeat=5):
    out = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        out.append(time.perf_counter() - t)
    return min(out)


def add_pop(batch):
    g, m, e_img = parts()
    rows, fp, fe = stream(FRAMES)
    EYE4 = m["EYE4"]

    def run():
        e = generator(g, m, e_img)
        for i in range(0, FRAMES, batch):
            e.add(rows[i:i + batch], fp[i:i + batch], fe[i:i + batch])
            e.pop(EYE4)
    return best(run, 3) / FRAMES * 1e3


def vector_logits(e, t0, t1):
    """The hazard logits of frames t0 .. t1 - 1 with no onset yet, all at once."""
    g, cs, cb, n = e.g, e.cs, e.cb, e.n
    t = np.arange(t0, t1)
    nb = len(host.TBINS) - 1
    k = np.searchsorted(host.TBINS, t, side="right") - 1
    tau = np.zeros((len(t), 2 * nb))
    tau[np.arange(len(t)), k] = 1
    cols = [tau]
    for a, b in e.aw:
        lo = np.clip(t + a, 0, n)
        hi = np.clip(t + b, 0, n)
        cols.append((cs[hi - cb] - cs[lo - cb]) / np.maximum(hi - lo, 1)[:, None])
    x = (np.concatenate(cols, axis=1) - g.mu_x) / g.sd_x
    return x @ g.w + g.b + 0.125


def hazard_loop():
    g, m, e_img = parts(b=-40.0)
    rows, fp, fe = stream(FRAMES)
    seen = []

    def loop():
        e = generator(g, m, e_img)
        e.add(rows, fp, fe)
        e._hazard()
        return e

    t_loop = best(loop, 3)
    e = generator(g, m, e_img)
    e.add(rows, fp, fe)
    t_vec = best(lambda: seen.append(vector_logits(e, 0, FRAMES)), 3)
    # Same logits, the loop's in its own order of operations.
    z = seen[-1]
    e2 = generator(g, m, e_img)
    e2.add(rows, fp, fe)
    ref = []
    real = host.math.exp
    host.math.exp = lambda v: (ref.append(-v), real(v))[1]
    try:
        e2._hazard()
    finally:
        host.math.exp = real
    assert len(ref) == FRAMES and np.allclose(ref, z, rtol=1e-12, atol=1e-12)
    return t_loop / FRAMES * 1e3, t_vec / FRAMES * 1e3


def ar2_block():
    g, _, _ = parts()
    nz = host.AR2Noise(g.res, 3)
    K = len(nz.ar)
    blocks = 20

    def grow():
        nz._grow(nz.b0 + len(nz.buf) + blocks * host.AR2Noise.BLOCK)

    rngs = [np.random.default_rng([1, j]) for j in range(K)]

    def floor():
        for _ in range(blocks):
            for r in rngs:
                r.standard_normal(host.AR2Noise.BLOCK)

    return best(grow) / blocks * 1e3, best(floor) / blocks * 1e3, K


def soak(total=100_000, batch=4, marks=(10_000, 100_000)):
    g, m, e_img = parts()
    EYE4 = m["EYE4"]
    e = generator(g, m, e_img)
    chunk = 10_000
    out = []
    tracemalloc.start()
    done = 0
    while done < total:
        rows, fp, fe = stream(chunk, seed=done)
        tracemalloc.reset_peak()
        for i in range(0, chunk, batch):
            e.add(rows[i:i + batch], fp[i:i + batch], fe[i:i + batch])
            e.pop(EYE4)
        done += chunk
        if done in marks:
            _, peak = tracemalloc.get_traced_memory()
            out.append((done, peak, len(e.cs), len(e.f), len(e.noise.buf), e.n_on))
    tracemalloc.stop()
    return out


def main():
    print(f"blink generator, {FRAMES} frames per run, one thread, load "
          f"{os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    for batch in (1, 4, 100):
        ms = add_pop(batch)
        print(f"add + pop at batch {batch:3d}: {ms:.4f} ms/frame = "
              f"{ms / PERIOD_MS:.4f} of the {PERIOD_MS:.0f} ms frame period")
    loop, vec = hazard_loop()
    print(f"hazard per frame: loop {loop:.4f} ms, vectorised NumPy logits {vec:.4f} ms: "
          f"{loop / vec:.1f}x the vectorised baseline")
    grow, floor, K = ar2_block()
    print(f"AR(2) block of {host.AR2Noise.BLOCK} rows x {K} channels: {grow:.3f} ms = "
          f"{grow / floor:.1f}x its floor (standard_normal per channel, {floor:.3f} ms)")
    for done, peak, cs, f, buf, n_on in soak():
        print(f"soak at {done:6d} frames: traced peak {peak / 1024:.0f} KiB over the last 10^4 "
              f"frames; rows of cs {cs}, openness buffer {f}, noise buffer {buf}; {n_on} onsets")


if __name__ == "__main__":
    main()
