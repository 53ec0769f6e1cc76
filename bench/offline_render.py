"""Offline render speed on the demo avatar: espeak-ng speech rendered to
frames through velmora.open(...).render(...) on the core library's pool of
--threads threads, against the model runs alone.

    LE_BUILD_DIR=build .venv/bin/python bench/offline_render.py [--seconds 20] [--threads 2] [--runs 3]

Prints:
- frames per second of the render (median of --runs, after one warm-up
  render) and its ratio to real time, 25 fps (target at least 1.0x);
- the library's overhead per frame: the render's time minus the time of the
  same model runs through onnxruntime's Python API on the same inputs in the
  same run (speech-encoder windows: one trunk and one head per 8 frames;
  the stream encoder per band of 8 frames with its context, the decoder per
  frame; the director in chunks of 24 frames, as the engine renders a
  backlog, its compose-v2 form in plain ONNX, on the source pictures and
  keypoints of those frames), as a share of the 40 ms frame period (target
  under 10%). The render timed for this runs with LE_GS_REWRITE=0, so its
  director has the same operators as the plain graph (the fast grid-sample
  operator is not in the Python runtime); its fps is printed too. The
  library's own work is the rest: audio windows, driver video decode, the
  paste, the ring, the ctypes copy-out and the render loop.
"""

import argparse
import os
import pathlib
import statistics
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

from tests.fixtures import a2x_models as am  # noqa: E402
from tests.fixtures import light_bundle, speech_audio  # noqa: E402

FPS = 25
HOP = am.SAMPLES_PER_FRAME
CHUNK = 24
TEXT = ("Good morning, and thank you for calling. I can help you change a booking, check the status of an "
        "order, or answer questions about your account. Tell me what you would like to do, and I will take "
        "care of it for you while you wait. If you would rather speak to a person, just say so at any time.")


def speech(seconds: float) -> np.ndarray:
    """espeak-ng speech, repeated to exactly ``seconds``, float32 at 16 kHz."""
    talk = speech_audio.espeak(TEXT)
    n = int(seconds * speech_audio.RATE)
    return np.resize(talk, n).astype(np.float32)


def render_seconds(source: str, pcm: bytes, runs: int, **env):
    """(median seconds, frames) of whole renders of ``pcm`` on one avatar,
    opened with ``env`` set."""
    import velmora

    saved = {k: os.environ.get(k) for k in env}
    os.environ.update(env)
    try:
        avatar = velmora.open(source)
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
    with avatar:
        sum(1 for _ in avatar.render(pcm[: 2 * FPS * HOP * 2]))  # warm-up
        times, counts = [], set()
        for _ in range(runs):
            t0 = time.perf_counter()
            counts.add(sum(1 for _ in avatar.render(pcm)))
            times.append(time.perf_counter() - t0)
    if len(counts) != 1:
        print(f"note: the renders gave {sorted(counts)} frames")
    return statistics.median(times), max(counts)


class Timed:
    """onnxruntime sessions whose runs add up their wall time."""

    def __init__(self, threads: int):
        import onnxruntime as ort

        self.ort, self.threads, self.seconds, self.runs = ort, threads, 0.0, 0

    def session(self, model):
        o = self.ort.SessionOptions()
        o.intra_op_num_threads, o.inter_op_num_threads = self.threads, 1
        o.graph_optimization_level = self.ort.GraphOptimizationLevel.ORT_ENABLE_ALL
        data = model if isinstance(model, bytes) else model.SerializeToString()
        return self.ort.InferenceSession(data, o, providers=["CPUExecutionProvider"])

    def run(self, sess, feeds, outputs=None):
        t0 = time.perf_counter()
        out = sess.run(outputs, feeds)
        self.seconds += time.perf_counter() - t0
        self.runs += 1
        return out


def model_seconds(bundle, models: pathlib.Path, pcm: np.ndarray, frames: int, threads: int):
    """Seconds of the model runs behind ``frames`` frames of ``pcm``, and
    their count."""
    t = Timed(threads)
    trunk = t.session((models / am.TRUNK_NAMES[0]).read_bytes())
    head = t.session((models / am.TRUNK_NAMES[1]).read_bytes())
    enc = t.session((bundle.dir / "a2x_enc_stream.onnx").read_bytes())
    dec = t.session((bundle.dir / "a2x_dec.onnx").read_bytes())
    member = (bundle.dir / f"model_b{CHUNK}_fp32.onnx").read_bytes()
    crop = bundle.options.crop
    director = t.session(light_bundle.spliced_reference(member, crop))
    driver = am.energy_driver()  # the demo's driver settings and tables
    pos = np.fromfile(bundle.dir / "a2x_pos.f32", "<f4").reshape(-1, driver.h)
    norm = np.fromfile(bundle.dir / "a2x_norm.f32", "<f4")
    speech_frames = -(-len(pcm) // HOP)

    # Encoder windows: a 2 s trunk window ending 12 frames after each block
    # of 8, the trunk steps of the block's frames interpolated into the head.
    feat = np.zeros((speech_frames + 8, am.LAYERS, am.DIM), np.float32)
    for k in range(0, speech_frames, am.HEAD_FRAMES):
        end = HOP * (k + am.HEAD_FRAMES + 12)
        start = end - am.TRUNK_SAMPLES
        win = np.zeros(am.TRUNK_SAMPLES, np.float32)
        lo, hi = max(0, start), min(len(pcm), end)
        win[lo - start: hi - start] = pcm[lo:hi]
        (x,) = t.run(trunk, {"input_values": am.normalise_window(win)[None]})
        x = x[0].astype(np.float64)
        rows = np.zeros((am.HEAD_FRAMES, am.TRUNK_CHANNELS), np.float32)
        for j in range(am.HEAD_FRAMES):
            p = am.trunk_position(k + j, start)
            s = min(max(int(np.floor(p)), 0), x.shape[1] - 1)
            s1, w = min(s + 1, x.shape[1] - 1), p - np.floor(p)
            rows[j] = (1 - w) * x[:, s] + w * x[:, s1]
        (emb,) = t.run(head, {"x": am.half(rows)})
        feat[k: k + am.HEAD_FRAMES] = am.half(emb)

    # Stream encoder per band of 8 frames with its left context and look-ahead.
    ctx = np.zeros((speech_frames, driver.h), np.float32)
    left, ahead = driver.layers * driver.left, driver.layers * driver.window
    for c0 in range(0, speech_frames, 8):
        c1 = min(c0 + 8, speech_frames)
        s, e = max(0, c0 - left), min(c1 + ahead, speech_frames)
        idx = np.arange(s, e)
        band = idx[None, :] - idx[:, None]
        attn = np.where((band > driver.window) | (band < -driver.left), -np.inf, 0).astype(np.float32)
        rows_pos = pos[[driver.pos_row(i) for i in idx]]
        (c,) = t.run(enc, {"feat": feat[s:e][None], "pos_window": rows_pos[None], "attn": attn[None, None]},
                     ["ctx"])
        ctx[c0:c1] = c[0, c0 - s: c1 - s]

    # Decoder per frame.
    prev, hid = np.zeros((1, am.KP), np.float32), np.zeros((1, 1, driver.h), np.float32)
    deltas = np.zeros((speech_frames, am.KP), np.float32)
    for f in range(speech_frames):
        m, hid = t.run(dec, {"ctx_t": ctx[f: f + 1], "prev": prev, "h": hid})
        deltas[f] = m[0] * norm[am.KP: 2 * am.KP] + norm[: am.KP]
        prev = m

    # The director in chunks of 24 frames, the ramp back to rest included.
    pictures = np.frombuffer((bundle.dir / "P.f16").read_bytes(), "<f2").astype(np.float32)
    pictures = pictures.reshape(-1, 3, crop, crop)
    rest = bundle.rest
    driven = rest[np.arange(frames) % len(rest)].copy()
    driven[:speech_frames] += deltas[:frames]  # the ramp's own values do not change the cost
    for c0 in range(0, frames, CHUNK):
        src = np.arange(c0, c0 + CHUNK) % len(rest)
        kd = driven[np.minimum(np.arange(c0, c0 + CHUNK), frames - 1)]
        t.run(director, {"P_rgb": pictures[src], "kp_source": rest[src].reshape(CHUNK, 21, 3),
                         "kp_driving": kd.reshape(CHUNK, 21, 3), "pooled64": np.zeros((CHUNK, 64, 32, 32), np.float32),
                         "lip_delivery": np.zeros((CHUNK, 1, crop, crop), np.float32)})
    return t.seconds, t.runs


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--seconds", type=float, default=20.0)
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--dir", type=pathlib.Path, help="work folder (default: a temporary one)")
    a = p.parse_args()

    work = pathlib.Path(a.dir or tempfile.mkdtemp(prefix="offline_render."))
    bundle = light_bundle.build(work / "avatar", demo=True, imx=True, **light_bundle.DEMO_OPTIONS)
    models = bundle.w2v
    for name in ("W2V_ONNX", "LE_A2X_W2V_WIN_ONNX", "LE_A2X_W2V_HEAD_ONNX", "VELMORA_W2V_ONNX"):
        os.environ.pop(name, None)
    os.environ.update(QUILL_CORE_THREADS=str(a.threads), VELMORA_MODELS_ROOT=str(models),
                      VELMORA_CACHE_DIR=str(work / "cache"), VELMORA_ENGINE_QUIET="1", LE_DRIVER_HWDEC="0")

    pcm = speech(a.seconds)
    pcm16 = speech_audio.pcm16(pcm)
    pcm = np.frombuffer(pcm16, "<i2").astype(np.float32) / 32768  # what the core sees
    seconds, frames = render_seconds(str(bundle.imx), pcm16, a.runs)
    plain, plain_frames = render_seconds(str(bundle.imx), pcm16, a.runs, LE_GS_REWRITE="0")
    model, runs = model_seconds(bundle, models, pcm, plain_frames, a.threads)

    period = 1000 / FPS
    per = lambda s, n: s * 1000 / n  # noqa: E731
    overhead = per(plain - model, plain_frames)
    fps, plain_fps = frames / seconds, plain_frames / plain
    print(f"demo avatar {bundle.options.canvas[0]}x{bundle.options.canvas[1]}, crop {bundle.options.crop}, "
          f"{a.seconds:g} s of espeak-ng speech, {a.threads} threads, load average {os.getloadavg()[0]:.1f} "
          f"on {os.cpu_count()} cores")
    print(f"render: {frames} frames in {seconds:.2f} s = {fps:.1f} fps = {fps / FPS:.2f}x real time "
          f"(target >= 1.00x)")
    print(f"render with LE_GS_REWRITE=0: {plain_frames} frames, {plain_fps:.1f} fps, "
          f"{per(plain, plain_frames):.2f} ms per frame")
    import onnxruntime

    print(f"the same model runs through onnxruntime {onnxruntime.__version__}'s Python API: {runs} runs, "
          f"{per(model, plain_frames):.2f} ms per frame")
    print(f"library overhead: {overhead:.2f} ms per frame = {overhead / period:.1%} of the {period:.0f} ms "
          f"frame period (target < 10%)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
