"""The lumeth1 family of the native runtime: the avatar format and its
refusals, ticks from pushed audio, and the live operations."""

import json
import subprocess
import sys

import numpy as np
import pytest

from tests.fixtures import lumeth1_avatar
from velmora import _core, _lumeth1
from velmora._avatar import AsyncAvatar
from velmora._lumeth1 import MOUTH_BGR, SAMPLES_PER_TICK as SPT, Lumeth1Fixture, Lumeth1Runtime


@pytest.fixture
def avatar(tmp_path):
    return lumeth1_avatar.build(tmp_path / "anna", width=20, height=12, mouth=(4, 4, 12, 8))


def level(lv, n=SPT):
    return np.where(np.arange(n) % 2, lv, -lv).astype(np.float32)


def test_the_fixture_of_a_lumeth1_directory(avatar):
    fx = _core.Fixture(str(avatar.dir), preferred_ep=_core.EP_AUTO, intra_op_threads=2)
    assert type(fx) is Lumeth1Fixture and fx.intra_op_threads == 2 and fx.preferred_ep == "auto"
    assert (fx.audio_sample_rate, fx.audio_samples_per_tick, fx.frame_width, fx.frame_height) == (16000, 640, 20, 12)
    assert (fx.face == avatar.face_rgb[:, :, ::-1]).all()
    assert type(_core.Runtime(fx)) is Lumeth1Runtime
    assert _core.family("lumeth1") is Lumeth1Fixture and _core.ENGINE_ONLY is False


def _write(d, name, data):
    (d / name).write_bytes(data if isinstance(data, bytes) else data.encode())


# name: (edit of the avatar, the cause its refusal names)
FORMS = {
    "descriptor missing": (lambda d: (d / "lumeth1.json").unlink(), "cannot read lumeth1.json"),
    "descriptor not json": (lambda d: _write(d, "lumeth1.json", "{"), "lumeth1.json is not valid JSON"),
    "descriptor a list": (lambda d: _write(d, "lumeth1.json", "[]"), "does not declare the format"),
    "other format": (lambda d: _write(d, "lumeth1.json", json.dumps({"format": "lumeth1-avatar-v1"})),
                     "does not declare the format"),
    "face outside the avatar": (lambda d: _desc(d, face="../face.ppm"), "named by a plain file name"),
    "face in a folder": (lambda d: _desc(d, face="sub/face.ppm"), "named by a plain file name"),
    "face missing": (lambda d: _desc(d, face="nothing.ppm"), "cannot read its face picture"),
    "face not ppm": (lambda d: _write(d, "face.ppm", b"\x89PNG\r\n"), "the face picture is not a binary PPM (P6)"),
    "face 16-bit": (lambda d: _write(d, "face.ppm", b"P6 2 2 65535\n" + bytes(24)), "has 65535 levels, not 255"),
    "face short": (lambda d: _write(d, "face.ppm", b"P6 4 4 255\n" + bytes(47)), "ends early (47 of 48 pixel"),
    "face too wide": (lambda d: _write(d, "face.ppm", b"P6 5000 1 255\n" + bytes(15000)), "is 5000x1; sides"),
    "face zero": (lambda d: _write(d, "face.ppm", b"P6 0 4 255\n"), "is 0x4; sides"),
    "face header without its last blank": (lambda d: _write(d, "face.ppm", b"P6 20 12 255"),
                                           "ends inside its header, where the blank that ends it should be"),
    "face header of a comment to its end": (lambda d: _write(d, "face.ppm", b"P6\n#" + b"c" * 70000 + b" 20 12"),
                                            "ends inside its header, where its width should be"),
    "face header with a letter for its width": (lambda d: _write(d, "face.ppm", b"P6\n#c\rx 12 255\n"),
                                                "header has b'x' at byte 6 where its width should be"),
    "face header without a blank after its height": (lambda d: _write(d, "face.ppm", b"P6 20 12x255\n"),
                                                     "header has b'x' at byte 8 where a blank or comment"),
    "face header with a width of 19 digits": (lambda d: _write(d, "face.ppm", b"P6 00" + b"9" * 19 + b" 12 255\n"),
                                              "the face picture's width has 19 digits"),
    "mouth outside": (lambda d: _desc(d, mouth=[10, 4, 12, 8]), "is not inside the 20x12 face"),
    "mouth empty": (lambda d: _desc(d, mouth=[4, 4, 0, 8]), "is not inside"),
    "mouth negative": (lambda d: _desc(d, mouth=[-1, 4, 4, 4]), "is not inside"),
    "mouth of floats": (lambda d: _desc(d, mouth=[4.0, 4, 4, 4]), "four whole numbers"),
    "mouth of three": (lambda d: _desc(d, mouth=[4, 4, 4]), "four whole numbers"),
    "a manifest beside": (lambda d: _write(d, "manifest.json", "{}"), "it has a manifest.json"),
}


def _desc(d, **fields):
    desc = json.loads((d / "lumeth1.json").read_text())
    desc.update(fields)
    _write(d, "lumeth1.json", json.dumps(desc))


@pytest.mark.parametrize("form", FORMS.keys())
def test_what_is_not_a_lumeth1_avatar(avatar, form):
    edit, cause = FORMS[form]
    edit(avatar.dir)
    with pytest.raises(ValueError, match="not a lumeth1 avatar") as e:
        Lumeth1Fixture(str(avatar.dir))
    assert cause in str(e.value)


@pytest.mark.parametrize("header", [
    b"P6\n# made here\n# twice\n20 12 # size\n255\n",
    b"P6#at once\n20#no blank\n12\t\r\f\v255 ",
    b"P6 00020 012 255\r",
    b"P6\n# " + b"long comment " * 400 + b"\n20 12\n255\n",
    b"P6\r# ended by a lone CR\r20 12\r255\n",
    b"P6\n#" + b"c" * 200000 + b"\r\r\n# and one more\n20 12 255\n",      # past the tokenizer's pieces
    b"P6 " + b"0" * 200000 + b"20 12 255\n",
    b"P6" + b" " * (_lumeth1._PPM_PIECE - 3) + b"# the first piece ends after its mark\n20 12 255\n",
])
def test_a_ppm_with_comments_and_trailing_bytes_loads(avatar, header):
    rgb = avatar.face_rgb
    _write(avatar.dir, "face.ppm", header + rgb.tobytes() + b"extra")
    fx = Lumeth1Fixture(str(avatar.dir))
    assert (fx.face[:, :, ::-1] == rgb).all()


def test_the_largest_face_loads_with_a_long_comment(avatar, monkeypatch):
    # The file is as long as its header and pixels make it, whatever the sides' bound.
    monkeypatch.setattr(_lumeth1, "MAX_SIDE", 20)
    rgb = avatar.face_rgb
    _write(avatar.dir, "face.ppm", b"P6\n#" + b"c" * 5000 + b"\n20 12\n255\n" + rgb.tobytes() + bytes(9000))
    assert (Lumeth1Fixture(str(avatar.dir)).face[:, :, ::-1] == rgb).all()


def test_a_face_header_of_blanks_is_refused_at_once(avatar):
    # 40 blanks after the magic once took a backtracking header match
    # longer than any test run; in a child so that a hang ends.
    _write(avatar.dir, "face.ppm", b"P6" + b" " * 40 + b"x")
    code = ("import sys, velmora\n"
            "try:\n    velmora.open(sys.argv[1])\n"
            "except velmora.InvalidAvatar as e:\n    print(type(e).__name__, e.detail)\n")
    out = subprocess.run([sys.executable, "-c", code, str(avatar.dir)], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("InvalidAvatar") and "has b'x' at byte 42 where its width should be" in out.stdout


def test_a_file_is_not_a_lumeth1_avatar(tmp_path):
    (tmp_path / "f").write_text("x")
    with pytest.raises(ValueError, match="not a directory"):
        Lumeth1Fixture(str(tmp_path / "f"))


def test_ticks_follow_the_pushed_audio(avatar):
    fx = Lumeth1Fixture(str(avatar.dir))
    rt = Lumeth1Runtime(fx)
    rt.push_audio(level(0.0, SPT // 2))
    assert rt.ticks_available() == 0
    rt.push_audio(np.concatenate([level(0.0, SPT // 2), level(0.1), level(0.25, SPT + 5)]))
    assert rt.ticks_available() == 3
    pics = [rt.pull_frame(), rt.pull_frame(-1), rt.pull_frame()]
    assert pics[1][0] == 1 and rt.ticks_available() == 0
    rows = [int((p == MOUTH_BGR).all(axis=2).sum(axis=0)[8]) for p in (pics[0], pics[1][1], pics[2])]
    assert rows == [0, 3, 8]  # rms 0.1 * gain 4 of 8 rows rounds to 3; 0.25 opens fully
    assert (pics[0] == fx.face).all()
    with pytest.raises(RuntimeError, match="no tick is ready"):
        rt.pull_frame()
    rt.push_audio(level(0.25, SPT - 5))  # with the 5 left over: one more tick
    assert rt.ticks_available() == 1


def test_reset_end_and_close(avatar):
    rt = Lumeth1Runtime(Lumeth1Fixture(str(avatar.dir)))
    rt.push_audio(level(0.2, 3 * SPT - 1))
    rt.end_utterance()
    assert rt.ticks_available() == 2  # the short tail is never rendered
    rt.pull_frame()
    rt.reset_stream()
    assert rt.ticks_available() == 0
    rt.push_audio(level(0.2, SPT))
    assert rt.pull_frame(-1)[0] == 0  # ticks count again from 0
    rt.close()
    rt.close()
    assert rt.ticks_available() == 0
    with pytest.raises(RuntimeError, match="closed"):
        rt.push_audio(level(0.2))


def test_compose_to_size_walks_the_buffer(avatar):
    fx = Lumeth1Fixture(str(avatar.dir))
    rt = Lumeth1Runtime(fx)
    pcm = np.concatenate([level(0.25), level(0.0), level(0.25, SPT // 4)])
    got = [rt.tick_compose_to_size(pcm, -1, 40, 6) for _ in range(3)]
    assert [t for t, _ in got] == [0, 1, 2]
    assert all(p.shape == (6, 40, 3) and p.dtype == np.uint8 for _, p in got)
    assert (got[1][1] == fx.face[::2, np.arange(40) // 2]).all()
    # the partial last tick is composed with silence after it: quieter than a full one
    assert (got[2][1] == MOUTH_BGR).all(axis=2).sum() < (got[0][1] == MOUTH_BGR).all(axis=2).sum()
    with pytest.raises(ValueError, match="cursor past end"):
        rt.tick_compose_to_size(pcm, -1, 40, 6)
    rt.reset_stream()
    assert rt.tick_compose_to_size(pcm, -1, 20, 12)[0] == 0


@pytest.mark.parametrize("index, face", [(0, True), (-1, True), (1, False), (-2, False)])
def test_source_frames(avatar, index, face):
    fx = Lumeth1Fixture(str(avatar.dir))
    rt = Lumeth1Runtime(fx)
    pic = rt.get_source_frame(index)
    if face:
        assert (pic == fx.face).all() and not np.shares_memory(pic, fx.face)
    else:
        assert pic is None


def test_a_live_session_loads_a_lumeth1_avatar(avatar, monkeypatch):
    from velmora import _loader

    monkeypatch.setattr(_loader.NativeFixtureLoaderMixin, "_register_default_audio_encoder", classmethod(lambda c: None))
    s = AsyncAvatar()
    s._num_threads = 2
    s._load_fixture_blocking(str(avatar.dir))
    assert type(s._fixture) is Lumeth1Fixture and type(s._runtime) is Lumeth1Runtime
    assert s._fixture.intra_op_threads == 2 and s._model_path == str(avatar.dir)


def test_mouth_rows_ignores_what_is_not_a_number():
    assert _lumeth1.mouth_rows(np.array([np.nan, np.nan], np.float32), 8) == 0
    assert _lumeth1.mouth_rows(np.array([np.inf, -np.inf], np.float32), 8) == 8
    assert _lumeth1.mouth_rows(np.zeros(0, np.float32), 8) == 0
