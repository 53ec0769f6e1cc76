"""The LiteRT model chain of a cadrel-2 model set (encoder, tokens, latent
step, decoders) and the decoder input rows.

The runtime is bound when the first chain is built: ``_Interpreter`` holds
LiteRT's Interpreter class from then on (tests put a stand-in there).
"""

import os

import numpy as np

from ._geometry import CA, CTX, FH, FW, LC, LH, LW, NA, PLANE, TEMPO_SAMPLES, _SIGS
from ._schedule import FIRST_LATENT_SKIPPED, SUBFRAMES
from ._staging import _release_staged

ROW_PLANES = 36  # current latent, previous latent, four sub-frame planes
TOKENS = 14

_Interpreter = None


def _interpreter_class():
    global _Interpreter
    if _Interpreter is None:
        from ai_edge_litert.interpreter import Interpreter

        _Interpreter = Interpreter
    return _Interpreter


def _listed(items):
    return "[" + ", ".join(f"'{i}'" for i in items) + "]"


def build_dec_inputs(lats, blk, prev_lat):
    """(rows (n, 36, LH, LW) float32, n): one row per decoded frame, in frame
    order. Latent j gives sub-frames 0..3 (only 3 for the stream's first
    latent, when ``prev_lat`` is None); a row holds the latent, the one
    before it (``prev_lat`` for j = 0, or the latent itself at a stream's
    start) and a plane of ones at 32 + sub-frame."""
    skip = FIRST_LATENT_SKIPPED if prev_lat is None else 0
    specs = [(j, p) for j in range(blk) for p in range(skip if j == 0 else 0, SUBFRAMES)]
    n = len(specs)
    rows = np.zeros((n, ROW_PLANES, PLANE), dtype=np.float32)
    for k, (j, p) in enumerate(specs):
        cur = lats[j]
        prev = lats[j - 1] if j > 0 else (prev_lat if prev_lat is not None else lats[0])
        rows[k, :LC] = np.reshape(cur, (LC, PLANE))
        rows[k, LC : 2 * LC] = np.reshape(prev, (LC, PLANE))
        rows[k, 2 * LC + p] = 1.0
    return rows.reshape(n, ROW_PLANES, LH, LW), n


def _owned_f32(out):
    """``out`` itself when it is a float32 array owning writable storage,
    else a float32 copy."""
    if isinstance(out, np.ndarray) and out.dtype == np.float32 and out.flags.owndata and out.flags.writeable:
        return out
    return np.array(out, dtype=np.float32)


class LitertChain:
    """The interpreters of one model set and the five runners the render core
    calls. A signature offered by several files comes from the first."""

    def __init__(self, tflite_paths, canon, threads):
        interpreter = _interpreter_class()
        if isinstance(tflite_paths, (str, bytes, os.PathLike)):
            tflite_paths = [tflite_paths]
        paths = list(tflite_paths)
        self._its = []
        runner = {}
        for p in paths:
            it = interpreter(model_path=os.fsdecode(p), num_threads=threads)
            it.allocate_tensors()
            self._its.append(it)
            for key in it.get_signature_list():
                if key not in runner:
                    runner[key] = it.get_signature_runner(key)
        _release_staged(paths)
        missing = [s for s in _SIGS if s not in runner]
        if missing:
            raise RuntimeError(
                f"LiteRT chain missing signature(s) {_listed(missing)} across {_listed(os.fsdecode(p) for p in paths)}"
                f" (have {_listed(sorted(runner))}); need combined_litert.tflite OR shared-enc.tflite + identity.tflite")
        self.enc, self.tok, self.step, self.dec16, self.dec8 = (runner[s] for s in _SIGS)
        five_d = [name for name, d in self.step.get_input_details().items() if len(d["shape"]) == 5]
        self._hist_key = five_d[0] if five_d else "args_0"
        self._atok_key = "args_1" if self._hist_key == "args_0" else "args_0"
        self.canon = np.array(np.reshape(canon, (LC, PLANE)), dtype=np.float32)

    def new_hist(self):
        """A fresh latent history, every time slot holding the canon latent."""
        h = np.array(np.broadcast_to(self.canon[:, None, :], (LC, CTX, PLANE)), dtype=np.float32, order="C")
        return h.reshape(1, LC, CTX, LH, LW)

    @staticmethod
    def shift_hist(h, lat):
        """Advances ``h`` in place: slots 1..15 move down one, ``lat`` enters
        slot 15."""
        h[0, :, : CTX - 1] = h[0, :, 1:]
        h[0, :, CTX - 1] = np.reshape(lat, (LC, LH, LW))

    def run_enc(self, tempo):
        return self.enc(args_0=np.reshape(tempo, (1, TEMPO_SAMPLES)))["output_0"]

    def run_tok(self, feats):
        return np.reshape(self.tok(args_0=feats)["output_0"], (TOKENS, NA, CA))

    def run_step(self, hist, atok):
        out = self.step(**{self._hist_key: hist, self._atok_key: np.reshape(atok, (1, NA, CA))})
        return np.reshape(out["output_0"], (LC, LH, LW))

    def _blocks(self, xs, n, copy_full):
        """(done, take, decoder output) per block of 16 or 8 rows; a short
        last block is filled up with zero rows."""
        done = 0
        while done < n:
            rem = n - done
            b = 16 if rem > 8 else 8
            take = min(b, rem)
            if take == b and not copy_full:
                block = np.ascontiguousarray(xs[done : done + b], dtype=np.float32)
            else:
                block = np.zeros((b, ROW_PLANES, LH, LW), dtype=np.float32)
                block[:take] = xs[done : done + take]
            yield done, take, (self.dec16 if b == 16 else self.dec8)(args_0=block)["output_0"]
            done += take

    def run_dec_frames(self, xs, n):
        """The n frames decoded from rows 0..n-1 of ``xs``, in order, each a
        (3, FH, FW) view of its block's float32 output."""
        frames = []
        for _, take, out in self._blocks(xs, n, copy_full=False):
            out = _owned_f32(out)
            frames.extend(out[k] for k in range(take))
        return frames

    def run_dec_batch(self, xs, n):
        """The n frames decoded from rows 0..n-1 of ``xs`` as one float32
        (n, 3, FH, FW) array."""
        result = np.empty((n, 3, FH, FW), dtype=np.float32)
        for done, take, out in self._blocks(xs, n, copy_full=True):
            out = np.asarray(out)
            if out.shape[1:] != result.shape[1:]:
                raise ValueError(f"decoder rows of shape {out.shape[1:]} do not fit frames of {result.shape[1:]}")
            result[done : done + take] = out[:take]
        return result
