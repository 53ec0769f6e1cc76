"""The whole-clip calls of libquill_core through ctypes, on generated models
and a generated bundle: the face-coefficient model (le_fca_) and the a2x
whole-clip deltas against numpy + onnxruntime references, and the offline
clip stream (le_stream_) against the same frames rendered and pasted one by
one through the context calls."""

import ctypes

import numpy as np
import pytest

from tests.fixtures import a2x_models as am, fca_models as fm, light_bundle as lb
from velmora import _libquill

F32 = ctypes.POINTER(ctypes.c_float)


def fptr(a):
    return None if a is None else a.ctypes.data_as(F32)


@pytest.fixture(scope="module")
def lib():
    built = _libquill.library_paths()[1]
    if built is None or not built.is_file():
        pytest.skip("LE_BUILD_DIR does not point at a built tree")
    return _libquill.lib()


@pytest.fixture(scope="module")
def bundle(tmp_path_factory):
    root = tmp_path_factory.mktemp("whole_clip")
    b = lb.build(root / "bundle", directors=("render",), a2x=False, imx=True)
    for name in ("fca_no_xs_target", "fca_short_xs_target", "fca_no_decoder", "fca_short_driver"):
        lb.build(root / name, a2x=False, **lb.VARIANTS[name])
    return b


def frames_of(n_frames, seconds_per_frame=640 / 16000):
    """Speech with pauses whose last frame is one sample long."""
    pcm = fm.speech_with_pauses(n_frames * seconds_per_frame)
    return np.ascontiguousarray(pcm[: 640 * (n_frames - 1) + 1])


# ---- le_fca_ -------------------------------------------------------------------


def test_fca_encoder_frames_depend_on_their_own_samples():
    import onnxruntime as ort

    def run(model, x):
        s = ort.InferenceSession(model.SerializeToString(), providers=["CPUExecutionProvider"])
        return s.run(None, {"input_values": x[None]})[0]

    x = np.random.default_rng(3).normal(0, 1, fm.WINDOW_SAMPLES).astype(np.float32)
    emb = run(fm.encoder_model(), x)
    assert emb.shape == (10, 200, 768)
    moved = x.copy()
    moved[640 * 37: 640 * 38] += 0.5
    changed = np.abs(run(fm.encoder_model(), moved) - emb).max(axis=(0, 2)) > 1e-4
    assert np.flatnonzero(changed).tolist() == [37]
    # Every layer differs from the next; the 9-layer model is the first nine.
    assert min(np.abs(emb[k + 1] - emb[k]).max() for k in range(9)) > 0.1
    np.testing.assert_array_equal(run(fm.encoder_model(9), x), emb[:9])



@pytest.fixture(scope="module")
def fca(lib, bundle):
    h = lib.le_fca_create(str(bundle.fca / fm.ENCODER_NAME).encode(), str(bundle.dir / fm.DECODER_NAME).encode(), 1)
    assert h, lib.le_fca_last_error()
    yield h
    lib.le_fca_destroy(h)


def fca_deltas(lib, h, pcm, max_frames):
    out = np.full((max(max_frames, 1), 63), np.nan, np.float32)
    r = lib.le_fca_deltas(h, fptr(pcm), len(pcm), fptr(out), max_frames)
    return r, out


@pytest.mark.parametrize("frames", [150, 201, 520])
def test_fca_deltas_match_the_reference(lib, bundle, fca, frames):
    """150 frames come from the first window alone, 201 need a second one,
    520 cross several window seams; the pauses make the percentile gate
    leave frames out of the running mean."""
    pcm = frames_of(frames)
    r, out = fca_deltas(lib, fca, pcm, frames)
    assert r == frames, lib.le_fca_last_error()
    ref = fm.reference_deltas(bundle.fca / fm.ENCODER_NAME, bundle.dir / fm.DECODER_NAME, pcm)
    np.testing.assert_allclose(out, ref, atol=1e-5, rtol=0)
    # A second call starts again from zero state.
    r2, again = fca_deltas(lib, fca, pcm, frames)
    assert r2 == frames and np.array_equal(again, out)


# ---- le_stream_ -------------------------------------------------------------------


class Recorder:
    """A frame callback that keeps a copy of every frame it is handed."""

    def __init__(self):
        self.frames = []
        self.fn = _libquill.le_stream_frame_fn(self._call)

    def _call(self, user, index, rgb, width, height):
        self.frames.append((index, np.ctypeslib.as_array(rgb, (height, width, 3)).copy()))


def make_stream(lib, path, encoder, threads=1, skip=0, scale=1.0):
    return lib.le_stream_create(str(path).encode(), str(encoder).encode(), threads, skip, scale)


@pytest.fixture(scope="module")
def context(lib, bundle):
    """A context on the bundle's "render" director, for the frames a stream
    should deliver."""
    ctx = lib.le_create(str(bundle.dir).encode(), b"render", 1, b"")
    assert ctx, lib.le_last_error()
    yield ctx
    lib.le_destroy(ctx)


def expected_frames(lib, ctx, bundle, deltas, skip, scale):
    """Delivered frame k: clip frame skip + k rendered on driver frame
    (skip + k) mod NT from its target keypoints moved by scale x deltas."""
    w, h = lib.le_width(ctx), lib.le_height(ctx)
    out = []
    for i in range(skip, len(deltas)):
        src = i % bundle.options.nt
        ks = np.ascontiguousarray(bundle.rest[src])
        kd = np.ascontiguousarray((ks + np.float32(scale) * deltas[i]).astype(np.float32))
        crop = lib.le_render_kp_crop(ctx, src, fptr(ks), fptr(kd))
        assert crop, lib.le_last_error()
        frame = np.zeros((h, w, 3), np.uint8)
        assert lib.le_paste_crop(ctx, src, crop, frame.ctypes.data, frame.size) == 1, lib.le_last_error()
        out.append(frame)
    return out


@pytest.mark.parametrize("frames, skip, scale", [
    (10, 3, 0.25),  # indices 0-6, the first on driver frame 3 with deltas row 3
    (14, 0, 0.25),  # past NT = 6 the driver frames wrap: 0..5, 0..5, 0, 1
    (9, 2, 0.0),    # scale 0: every frame is its driver frame's rest crop
])
def test_stream_delivers_the_rendered_clip(lib, bundle, fca, context, frames, skip, scale):
    pcm = frames_of(frames)
    s = make_stream(lib, bundle.dir, bundle.fca / fm.ENCODER_NAME, skip=skip, scale=scale)
    assert s, lib.le_stream_last_error()
    try:
        rec = Recorder()
        assert lib.le_stream_run(s, fptr(pcm), len(pcm), rec.fn, None) == frames - skip, lib.le_stream_last_error()
    finally:
        lib.le_stream_destroy(s)
    assert [i for i, _ in rec.frames] == list(range(frames - skip))
    r, deltas = fca_deltas(lib, fca, pcm, frames)
    assert r == frames
    want = expected_frames(lib, context, bundle, deltas, skip, scale)
    for (k, got), expected in zip(rec.frames, want):
        assert np.array_equal(got, expected), f"frame {k}"
    if scale == 0:
        return
    # The deltas show: the same clip at scale 0 gives other pixels.
    still = expected_frames(lib, context, bundle, deltas, skip, 0.0)
    assert max(np.abs(a.astype(int) - b).max() for a, b in zip(want, still)) > 8


def test_stream_runs_without_a_callback_and_on_empty_clips(lib, bundle):
    s = make_stream(lib, bundle.dir, bundle.fca / fm.ENCODER_NAME, skip=4)
    assert s, lib.le_stream_last_error()
    try:
        assert (lib.le_stream_width(s), lib.le_stream_height(s)) == bundle.options.canvas
        pcm = frames_of(12)
        no_callback = _libquill.le_stream_frame_fn()  # NULL
        assert lib.le_stream_run(s, fptr(pcm), len(pcm), no_callback, None) == 8
        rec = Recorder()
        assert lib.le_stream_run(s, fptr(pcm), 0, rec.fn, None) == 0
        assert lib.le_stream_run(s, fptr(pcm), 640 * 3, rec.fn, None) == 0  # fewer frames than skipped
        assert rec.frames == []
        # A negative count is refused with the stream's own text.
        assert lib.le_stream_run(s, fptr(pcm), -1279, rec.fn, None) == -1
        assert lib.le_stream_last_error() == b"le_stream_run: negative n_samples (-1279)"
    finally:
        lib.le_stream_destroy(s)
    assert lib.le_stream_run(None, fptr(pcm), len(pcm), no_callback, None) == -1
    assert lib.le_stream_last_error() == b"le_stream_run: NULL handle"
    assert lib.le_stream_width(None) == 0 and lib.le_stream_height(None) == 0


def test_stream_create_texts(lib, bundle, tmp_path):
    enc = bundle.fca / fm.ENCODER_NAME
    root = bundle.dir.parent
    # Any other failure keeps the stream's own prefix: a directory planted
    # where the target keypoints belong.
    import shutil

    planted = tmp_path / "planted"
    shutil.copytree(root / "fca_no_xs_target", planted)
    (planted / "xs_target.bin").mkdir()
    cases = [
        (root / "none_such", enc, 0, b"le_create: le_create: "),
        (root / "fca_no_decoder", enc, 0, b"le_fca_create: le_fca_create: "),
        (bundle.dir, root / "none_such.onnx", 0, b"le_fca_create: le_fca_create: "),
        # The decoder path is not resolved inside a container.
        (bundle.imx, enc, 0, b"le_fca_create: le_fca_create: "),
        (root / "fca_no_xs_target", enc, 0, b"le_stream_create: cannot read xs_target.bin (NT*63 f32)"),
        (root / "fca_short_xs_target", enc, 0, b"le_stream_create: cannot read xs_target.bin (NT*63 f32)"),
        (bundle.dir, enc, -1, b"le_stream_create: skip_frames must be 0 or more (got -1)"),
        (planted, enc, 0, b"le_stream_create: cannot open " + str(planted / "xs_target.bin").encode()),
    ]
    for path, encoder, skip, text in cases:
        s = make_stream(lib, path, encoder, skip=skip)
        if s:
            lib.le_stream_destroy(s)
        assert not s, path
        err = lib.le_stream_last_error()
        assert err.startswith(text) and (len(err) > len(text) or text.endswith(b")")), (path, err)


def test_stream_passes_on_the_model_failure(lib, bundle):
    """A 9-layer encoder loads, and its deltas fail inside the run."""
    s = make_stream(lib, bundle.dir, bundle.fca / fm.ENCODER_9_NAME)
    assert s, lib.le_stream_last_error()
    try:
        pcm = frames_of(5)
        assert lib.le_stream_run(s, fptr(pcm), len(pcm), _libquill.le_stream_frame_fn(), None) == -1
    finally:
        lib.le_stream_destroy(s)
    assert lib.le_stream_last_error() == (b'le_fca_deltas: le_fca_deltas: encoder output "audio_emb" holds 1382400 '
                                          b'values, expected 1536000')


def test_stream_with_a_short_driver_video_fails_after_the_earlier_frames(lib, bundle):
    """The driver video ends after 4 of its 6 frames: the paste of a later
    frame fails, the run stops without hanging and says so."""
    s = make_stream(lib, bundle.dir.parent / "fca_short_driver", bundle.fca / fm.ENCODER_NAME)
    assert s, lib.le_stream_last_error()
    try:
        pcm = frames_of(12)
        rec = Recorder()
        assert lib.le_stream_run(s, fptr(pcm), len(pcm), rec.fn, None) == -1
        assert lib.le_stream_last_error() == b"le_stream_run: render/paste failed"
    finally:
        lib.le_stream_destroy(s)
    got = [i for i, _ in rec.frames]
    assert 1 <= len(got) <= 4 and got == list(range(len(got)))


# ---- le_a2x_deltas -----------------------------------------------------------------


@pytest.fixture(scope="module")
def a2x_dirs(tmp_path_factory):
    root = tmp_path_factory.mktemp("a2x_clip")
    w2v = am.write_w2v(root / "w2v")
    xs = am.default_xs_target(am.REFERENCE_NT)
    models = {
        "plain": am.write_a2x(root / "plain", xs),
        "width": am.write_a2x(root / "width", xs, model=am.A2x(width=True), meta={"width": True}),
        "primed": am.write_a2x(root / "primed", xs, silence_prime=5),
    }
    return root, w2v, models


@pytest.fixture
def driver(lib, a2x_dirs, monkeypatch):
    root, w2v, _ = a2x_dirs
    monkeypatch.setenv("W2V_ONNX", str(w2v["full"]))
    made = []

    def open_driver(name):
        d = lib.le_a2x_create(str(root / name).encode(), 1)
        assert d, lib.le_a2x_last_error()
        made.append(d)
        return d

    yield open_driver
    for d in made:
        lib.le_a2x_destroy(d)


@pytest.mark.parametrize("name, prime", [("plain", 0), ("primed", 5), ("width", 0)])
def test_a2x_deltas_match_the_band_reference(lib, a2x_dirs, driver, name, prime):
    """11 s: windows at 0, 100 and 200, bands running on past the end of the
    100-row positional table, the decoder from the primed state."""
    _, w2v, models = a2x_dirs
    d = driver(name)
    pcm = am.speech(am.REFERENCE_SECONDS)
    t = (len(pcm) + 639) // 640
    out = np.zeros((t, 63), np.float32)
    wn = np.full(t + 3, np.nan, np.float32)
    if name == "width":
        r = lib.le_a2x_deltas_wn(d, fptr(pcm), len(pcm), fptr(out), fptr(wn), t)
    else:
        r = lib.le_a2x_deltas(d, fptr(pcm), len(pcm), fptr(out), t)
    assert r == t, lib.le_a2x_last_error()
    ref, widths = am.reference_clip_deltas(w2v["model"], models[name], pcm, prime=prime)
    np.testing.assert_allclose(out, ref, atol=1e-5, rtol=0)
    if name == "width":
        np.testing.assert_allclose(wn[:t], widths, atol=1e-6, rtol=0)
        assert np.isnan(wn[t:]).all()  # exactly the returned count is written
