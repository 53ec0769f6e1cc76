"""The lumeth2-unified engine through `velmora.open`, on the generated avatar
of tests/fixtures/l2u_avatar.py (its graphs show the mouth opening in a known
box and move the picture with the head)."""

import gc
import io
import itertools
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import weakref
import zipfile

import numpy as np
import pytest

import velmora
from tests.fixtures import hostile_archives, l2u_avatar, l2u_pack, speech_audio
from velmora import InvalidAvatar, NotSupported
from velmora._l2u import _npz
from velmora._l2u import engine as l2u_engine
from velmora._l2u import host
from velmora._l2u.engine import FPS, SEED_ENV, L2UEngine

REPO = pathlib.Path(__file__).resolve().parent.parent
# One second of speech, then one of silence.
SPEECH_FRAMES = FPS
CLIP = speech_audio.pcm16(np.concatenate([speech_audio.tone(1.0), np.zeros(16000, np.float32)]))
# Above the eyes: only the head's motion changes these rows.
HEAD_ROWS = slice(0, 190)


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    d = tmp_path_factory.mktemp("l2u")
    root = l2u_avatar.build(d / "mira")
    return root, l2u_avatar.pack(root, d / "mira.imx")


@pytest.fixture
def env(monkeypatch, tmp_path):
    monkeypatch.setenv("VELMORA_CACHE_DIR", str(tmp_path / "cache"))
    monkeypatch.delenv(SEED_ENV, raising=False)
    return monkeypatch


@pytest.fixture(scope="module")
def reference(made):
    """Two renders of CLIP on one avatar opened from the folder, default seed."""
    with pytest.MonkeyPatch.context() as mp:
        mp.delenv(SEED_ENV, raising=False)
        with velmora.open(str(made[0])) as avatar:
            first = list(avatar.render(CLIP))
            reason = avatar._engine.stop_reason
            second = list(avatar.render(CLIP))
            seed = avatar._engine.seed
    return first, second, reason, seed


def same(a, b):
    return len(a) == len(b) and all(np.array_equal(x, y) for x, y in zip(a, b))


def test_folder_and_packed_avatar_render_the_clip(made, reference, env):
    first, second, reason, _ = reference
    assert len(first) == 2 * FPS and reason == "end of audio"
    for f in first:
        assert f.shape == (512, 512, 3) and f.dtype == np.uint8 and f.flags.c_contiguous
    assert same(first, second)
    with velmora.open(made[1]) as avatar:
        assert avatar._engine_id == "lumeth2-unified"
        assert avatar._engine.frames_per_second == FPS
        assert same(list(avatar.render(CLIP)), first)
        assert avatar._render_stats.frames == 2 * FPS


def test_the_command_line_writes_an_mp4_of_it(made, tmp_path):
    import av

    wav, out = tmp_path / "speech.wav", tmp_path / "talk.mp4"
    speech_audio.write_wav(wav, np.frombuffer(CLIP, "<i2") / 32767.0)
    env = dict(os.environ, VELMORA_CACHE_DIR=str(tmp_path / "cache"), PYTHONPATH=str(REPO))
    env.pop(SEED_ENV, None)
    done = subprocess.run([sys.executable, "-m", "velmora", "render", str(made[1]), str(wav), "-o", str(out)],
                          capture_output=True, text=True, env=env, cwd=tmp_path, timeout=300)
    assert done.returncode == 0, done.stderr
    assert re.fullmatch(rf"{re.escape(str(out))}: 50 frames, 2\.00 s\n", done.stdout)
    with av.open(str(out)) as c:
        video = c.streams.video[0]
        assert video.codec_context.name == "h264" and video.average_rate == FPS and c.streams.audio
        frames = np.stack([f.to_ndarray(format="rgb24") for f in c.decode(video)])
    assert frames.shape == (2 * FPS, 512, 512, 3)
    opening = l2u_avatar.opening(frames)
    assert opening[:SPEECH_FRAMES].mean() > 0.3 and np.abs(opening[SPEECH_FRAMES + 2:]).max() < 0.05


def test_the_mouth_opens_with_speech_and_rests_in_silence(reference):
    opening = l2u_avatar.opening(reference[0])
    speech, silence = opening[:SPEECH_FRAMES], opening[SPEECH_FRAMES:]
    assert speech.mean() > 0.3 and speech.max() - speech.min() > 0.5
    assert np.abs(silence).max() < 0.01


def test_pieces_of_any_size_render_as_one_clip(made, reference, env):
    pieces = [CLIP[i:i + 999] for i in range(0, len(CLIP), 999)]
    with velmora.open(str(made[0])) as avatar:
        assert same(list(avatar.render(iter(pieces))), reference[0])


# 30720 samples are the first that let a block of 40 frames render while the
# audio comes in (40 + the pack's look-ahead of 8, 640 samples each).
@pytest.mark.parametrize("samples, frames", [(0, 0), (1, 1), (640, 1), (641, 2), (8100, 13), (30720, 48),
                                             (30721, 49)])
def test_a_last_partial_frame_of_audio_gets_a_frame(made, env, samples, frames):
    eng = L2UEngine(str(made[0]), threads=1)
    pcm = CLIP[:2 * samples] + b"\x01"
    out = list(eng.frames(iter([pcm])))
    assert len(out) == frames and eng.stop_reason == "end of audio"
    # The count the engine gives beforehand, for a progress total.
    assert eng.frames_for(pcm) == frames


def test_the_seed_is_the_avatars_unless_the_environment_gives_one(made, reference, env):
    first, _, _, seed = reference

    def head(value, n=8):
        env.setenv(SEED_ENV, value)
        with velmora.open(str(made[0])) as avatar:
            it = avatar.render(CLIP)
            frames = list(itertools.islice(it, n))
            it.close()
        return frames

    assert same(head(f" {seed} "), first[:8])
    other = head("7")
    moved = [np.abs(a[HEAD_ROWS].astype(int) - b[HEAD_ROWS]).max() for a, b in zip(other, first)]
    # Both heads start at rest, then walk apart.
    assert min(moved[3:]) > 0 and max(moved) > 5
    # The mouth follows the audio alone.
    np.testing.assert_allclose(l2u_avatar.opening(other), l2u_avatar.opening(first[:8]), atol=0.02)
    env.setenv(SEED_ENV, "seven")
    with pytest.raises(ValueError, match=f"{SEED_ENV} must be an integer; got 'seven'"):
        velmora.open(str(made[0]))
    env.delenv(SEED_ENV)
    assert L2UEngine(str(made[0])).seed == seed


def test_an_identity_without_cross_calibration_renders_on_the_plain_blink_generator(reference, env, tmp_path):
    root = l2u_avatar.build(tmp_path / "mira", identity={"xcal_m": np.zeros(0)})
    with velmora.open(str(root)) as avatar:
        eng = avatar._engine
        eyes = l2u_engine._Stream(eng._pk, eng._idn).start(eng.seed).eyes
        assert type(eyes) is host.E3COpen
        frames = list(avatar.render(CLIP))
    assert len(frames) == 2 * FPS
    np.testing.assert_allclose(l2u_avatar.opening(frames), l2u_avatar.opening(reference[0]), atol=0.02)


def test_a_plain_identity_compressed_far_past_eight_times_renders(reference, env, tmp_path):
    root = l2u_avatar.build(tmp_path / "mira", identity=l2u_pack.plain_pictures(), compress=True)
    archive = root / "identity.npz"
    with zipfile.ZipFile(archive) as zf:
        assert sum(i.file_size for i in zf.infolist()) > 20 * archive.stat().st_size
    with velmora.open(str(root)) as avatar:
        frames = list(avatar.render(CLIP))
    assert len(frames) == 2 * FPS
    np.testing.assert_allclose(l2u_avatar.opening(frames), l2u_avatar.opening(reference[0]), atol=0.02)
    # The picture is the plain one: its backdrop fills the corners.
    for f in frames:
        assert (f[:40, :40] == (40, 60, 90)).all()


def test_an_identity_stored_past_the_total_renders(made, reference, env):
    # Stored members are their own bytes, not counted in the total.
    env.setattr(_npz, "MAX_TOTAL", 1 << 20)
    with zipfile.ZipFile(made[0] / "identity.npz") as zf:
        assert {i.compress_type for i in zf.infolist()} == {zipfile.ZIP_STORED}
        assert sum(i.file_size for i in zf.infolist()) > 3 * _npz.MAX_TOTAL
    with velmora.open(str(made[0])) as avatar:
        assert same(list(avatar.render(CLIP)), reference[0])


def test_an_interrupted_render_leaves_nothing_behind(made, reference, env):
    with velmora.open(str(made[0])) as avatar:
        it = avatar.render(CLIP)
        assert len(list(itertools.islice(it, 13))) == 13
        it.close()
        assert avatar._engine.stop_reason == "interrupted"
        # What the first render left would show from its first frame on.
        again = avatar.render(CLIP)
        assert same(list(itertools.islice(again, 16)), reference[0][:16])
        again.close()
    eng = L2UEngine(str(made[0]), threads=1)
    gen = eng.frames(iter([CLIP]))
    next(gen)
    eng.interrupt()
    assert list(gen) == [] and eng.stop_reason == "interrupted"


def test_close_releases_every_session(made, env):
    from velmora._session import EngineFailed

    avatar = velmora.open(str(made[0]))
    eng = avatar._engine
    pk, rd = eng._pk, eng._renderer
    sessions = [pk.s_trunk, pk.s_head, pk.s_det, pk.s_hctx, pk.s_hdraw, pk.s_dflow, rd.s_mot, rd.s_lite]
    refs = [weakref.ref(s) for s in sessions]
    del pk, rd, sessions
    with avatar:
        next(iter(avatar.render(CLIP)))
    gc.collect()
    assert [r() for r in refs] == [None] * len(refs)
    with pytest.raises(EngineFailed, match="closed"):
        next(eng.frames(iter([CLIP])))
    eng.close()


@pytest.mark.parametrize("module", ["onnxruntime", "cv2"])
def test_without_a_library_the_avatar_cannot_run_here(made, module):
    code = ("import json, sys\n"
            f"sys.modules[{module!r}] = None\n"
            "import velmora\n"
            "try:\n"
            f"    velmora.open({str(made[0])!r})\n"
            "except velmora.NotSupported as e:\n"
            "    print(json.dumps([type(e).__name__, str(e), e.detail]))\n")
    env = dict(os.environ, PYTHONPATH=str(REPO))
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    kind, message, detail = json.loads(run.stdout)
    assert kind == NotSupported.__name__
    assert message == "the lumeth2-unified engine is not installed here: pip install 'velmora[unified]'"
    assert detail == f"missing Python module: {module}"


def _remove(*parts):
    return lambda root: (root.joinpath(*parts).unlink())


def _host(**change):
    def edit(root):
        p = root / "pack" / "host.json"
        doc = json.loads(p.read_text())
        doc.update(change)
        for k in [k for k, v in doc.items() if v is None]:
            del doc[k]
        p.write_text(json.dumps(doc))
    return edit


def _head(**change):
    return _host(head={**l2u_pack.HEAD, **change})


def _graph_named(rel):
    return _host(graphs={**l2u_pack.host_doc()["graphs"], "det": rel})


def _identity_bomb(root):
    # A member of 2 GiB of zeros adds about 2 MB to the archive.
    p = root / "identity.npz"
    with zipfile.ZipFile(p) as zf:
        members = {i.filename: zf.read(i) for i in zf.infolist()}
    hostile_archives.write_zip(p, {**members, "pad.npy": hostile_archives.npy_bomb(2 << 30)})


def _identity_aliased(root):
    # A second directory entry over g_src's bytes.
    p = root / "identity.npz"
    with zipfile.ZipFile(p) as zf:
        members = {i.filename: zf.read(i) for i in zf.infolist()}
    data = hostile_archives.zip_bytes({**members, "again.npy": members["g_src.npy"]})
    at = zipfile.ZipFile(io.BytesIO(data)).getinfo("g_src.npy").header_offset
    p.write_bytes(hostile_archives.pointed(data, {"again.npy": at}))


def _outside_graph(root):
    shutil.copy(root / "pack" / "det.onnx", root.parent / "det.onnx")
    _host(graphs={**l2u_pack.host_doc()["graphs"], "det": "../../det.onnx"})(root)


def _damage(*parts):
    return lambda root: root.joinpath(*parts).write_bytes(b"not an archive")


def _zip_version(root):
    # The archive says its members need zip 11.0 to be extracted.
    p = root / "identity.npz"
    raw = bytearray(p.read_bytes())
    at = raw.find(b"PK\x01\x02")
    raw[at + 6:at + 8] = (110).to_bytes(2, "little")
    p.write_bytes(bytes(raw))


# name: (build variants, edit of the written folder, text of the refusal, its detail's start)
BROKEN = {
    "no graphs": ({}, _host(graphs=None), "member pack/host.json lacks 'graphs'", "L2UInvalid("),
    "graph outside": ({}, _outside_graph, "graph 'det' (../../det.onnx) lies outside the avatar",
                      "L2UInvalid("),
    "no resid": ({"e3fit": {"resid": None}}, None, "member pack/e3fit.json cannot be used (KeyError: resid)",
                 "KeyError("),
    "damaged identity": ({}, _damage("identity.npz"), "member identity.npz is not an array archive",
                         "BadZipFile("),
    "identity of a later zip": ({}, _zip_version, "member identity.npz is not an array archive (zip file "
                                "version 11.0)", "NotImplementedError("),
    "short base69": ({"members": {"base69": np.zeros(68)}}, None, "pack/host.npz base69 must hold 69 values",
                     "L2UInvalid("),
    "RKEY too wide": ({"members": {"RKEY": np.arange(9)}}, None,
                      "pack/host.npz RKEY names 9 key columns; the identity's bank keys have 8", "L2UInvalid("),
    "small source": ({"identity": {"g_src": l2u_pack.source_image(256)}}, None,
                     "identity.npz g_src must hold 3 x 512 x 512 source planes", "L2UInvalid("),
    "bank crops short": ({"identity": {"b_rgb": np.zeros((3, 3, 96, 64), np.float32)}}, None,
                         "identity.npz b_rgb must hold 4 planes", "L2UInvalid("),
    "eye table short": ({"identity": {"e_img": np.zeros((4, 2))}}, None,
                        "identity.npz e_img must hold an openness pair for each of the pack's 5 eye keys",
                        "L2UInvalid("),
    "motion graph inputs": ({"graphs": {"motion": l2u_pack.lite_model()}}, None,
                            "(graph 'motion') takes the inputs", "L2UInvalid("),
    "det graph columns": ({"graphs": {"det": l2u_pack.det_model()}}, None,
                          "do not fit together: face motion (graphs det, det_flow) failed (ValueError",
                          "ValueError("),
    "cross-calibration": ({"identity": {"xcal_m": np.array([1.0, 2.0])}}, None,
                          "eyes failed (ValueError: xcal_m must hold 4 finite floats)", "ValueError("),
    "graph path with a NUL": ({}, _graph_named("det\0.onnx"),
                              "member pack/host.json names graph 'det' by 'det\\x00.onnx', not a path",
                              "L2UInvalid("),
    "identity bomb": ({}, _identity_bomb, "identity (identity.npz) cannot be loaded (ValueError: identity.npz: "
                      "member 'pad.npy' declares 2147483648 bytes", "ValueError("),
    "identity entries sharing bytes": ({}, _identity_aliased, "identity (identity.npz) cannot be loaded (BadZipFile: "
                                       "identity.npz: members 'g_src.npy' and 'again.npy' share the archive's bytes",
                                       "BadZipFile("),
    "identity member no array": ({"identity": {"g_src": b"garbage bytes"}}, None,
                                 "identity (identity.npz) cannot be loaded (ValueError: identity.npz: member "
                                 "'g_src.npy': not an array: it begins with b'garbag'", "ValueError("),
    "pack member no array": ({"members": {"W": b""}}, None, "model pack (pack/) cannot be loaded (ValueError: "
                             "pack/host.npz: member 'W.npy': not an array: it is empty", "ValueError("),
    # Numbers that sized arrays of gigabytes to terabytes before they were checked.
    "stitching layers": ({}, _host(st_n=1e9), "member pack/host.json: 'st_n' is 1000000000; it must lie in "
                         "0 .. 13 (pack/host.npz holds 26 arrays)", "L2UInvalid("),
    "stitching layers below 0": ({}, _host(st_n=-1), "'st_n' is -1; it must lie in 0 .. 13", "L2UInvalid("),
    "window": ({}, _host(det_window=1e5), "member pack/host.json: 'det_window' is 100000; it must lie in 1 .. 1024",
               "L2UInvalid("),
    "vast window": ({}, _host(det_window=1e9), "'det_window' is 1000000000; it must lie in 1 .. 1024",
                    "L2UInvalid("),
    "motion columns": ({"members": {"det_mu": np.float32(0), "det_sd": np.float32(1)}}, _host(det_F=1e8),
                       "'det_F' is 100000000; it must lie in 1 .. 4096", "L2UInvalid("),
    "flow noise": ({}, _host(det_flow_D=1e12), "'det_flow_D' is 1000000000000; it must lie in 0 .. 65536",
                   "L2UInvalid("),
    "head history": ({}, _head(S=10 ** 12), "'head.S' is 1000000000000; it must lie in 0 .. 4096", "L2UInvalid("),
    "spline degree": ({}, _head(p=10 ** 8), "'head.p' is 100000000; it must lie in 1 .. 16", "L2UInvalid("),
    "head state": ({}, _head(hid_shape=[10 ** 5, 10 ** 5]), "member pack/host.json has 'head.hid_shape' "
                   "[100000, 100000] of 10000000000 values; at most 1048576", "L2UInvalid("),
}


@pytest.mark.parametrize("variants, edit, text, detail", BROKEN.values(), ids=BROKEN.keys())
def test_an_unusable_avatar_is_refused_naming_the_member(tmp_path, env, variants, edit, text, detail):
    root = l2u_avatar.build(tmp_path / "avatar" / "mira", **variants)
    if edit is not None:
        edit(root)
    with pytest.raises(InvalidAvatar) as e:
        velmora.open(str(root))
    assert text in str(e.value)
    assert e.value.detail.startswith(detail) and e.value.__cause__ is None


def _without(src, dst, file, array=None):
    """A copy of the avatar folder `src` at `dst` (hard links) lacking the
    member `file`, or only the array `array` of that archive."""
    shutil.copytree(src, dst, copy_function=os.link)
    target = dst / file
    target.unlink()
    if array is not None:
        with zipfile.ZipFile(src / file) as zin, zipfile.ZipFile(target, "w") as zout:
            for info in zin.infolist():
                if info.filename != array + ".npy":
                    zout.writestr(info, zin.read(info))


def _members_of(root):
    """Every file of the generated avatar but its manifest, and every array of its archives."""
    files = sorted(p.relative_to(root).as_posix() for p in root.rglob("*") if p.is_file())
    arrays = [(f, n[:-4]) for f in files if f.endswith(".npz")
              for n in sorted(zipfile.ZipFile(root / f).namelist())]
    return [(f, None) for f in files if f != "manifest.json"] + arrays


def test_each_missing_member_is_named(made, env, tmp_path):
    for i, (file, array) in enumerate(_members_of(made[0])):
        root = tmp_path / str(i)
        _without(made[0], root, file, array)
        with pytest.raises(InvalidAvatar) as e:
            velmora.open(str(root))
        want = f"member {file} is missing" if array is None else f"member {file} lacks the array {array!r}"
        assert want in str(e.value), (file, array)
        assert e.value.detail.startswith("L2UInvalid(")
        shutil.rmtree(root)


def test_the_audio_window_matches_a_plain_timeline():
    rng = np.random.default_rng(5)
    audio, whole = l2u_engine._Audio(), b""
    released = 0
    for _ in range(60):
        piece = rng.integers(-32768, 32768, rng.integers(0, 9000), dtype=np.int16).tobytes()
        cut = int(rng.integers(0, 2))  # pieces split mid-sample
        for part in (piece[:len(piece) - cut], piece[len(piece) - cut:]):
            audio.push(part)
            whole += part
        ref = np.frombuffer(whole[:len(whole) & ~1], dtype="<i2").astype(np.float32) / 32768
        assert audio.n == ref.size
        # Before anything is released a window may start before the timeline.
        start = int(rng.integers(released - (2000 if released == 0 else 0), ref.size + 2000))
        end = start + int(rng.integers(1, 40000))
        want = np.zeros(end - start, np.float32)
        lo, hi = max(start, 0), min(end, ref.size)
        if hi > lo:
            want[lo - start:hi - start] = ref[lo:hi]
        np.testing.assert_array_equal(audio.window(start, end), want)
        if rng.random() < 0.3:
            released = max(released, int(rng.integers(0, ref.size + 1)))
            audio.release(released)
            if released:
                with pytest.raises(IndexError, match="released"):
                    audio.window(released - 1, released + 10)
