"""The package as a user gets it, in two roles (scripts/check-install runs
both):

    python scripts/install_check.py inputs WORK      (the development environment,
                                                      PYTHONPATH at the source tree)
    python scripts/install_check.py check base|all WORK   (a fresh environment with the
                                                      wheel installed, run in WORK)

``inputs`` writes into WORK, with the test fixtures, an avatar of each
engine kind (the demo avatar, packed, with its speech encoders in
light/models; a lumeth1 folder; a packed cadrel-2 bundle; a packed unified
avatar) and a speech clip. ``check`` imports only the installed package: each
avatar opens and renders its first frames, except that with the base install
an engine that needs an extra is refused naming it; a live session starts on
the demo avatar's folder and shows its first frame.
"""

import asyncio
import importlib.util
import itertools
import pathlib
import sys

# Engine kind: (avatar under WORK, the extra it needs or None).
KINDS = {
    "lumeth2-light": ("light/avatar.imx", None),
    "lumeth1": ("lumeth1", None),
    "cadrel2": ("cadrel2.imx", "cadrel2"),
    "lumeth2-unified": ("unified.imx", "unified"),
}
EXTRA_MODULES = ("onnxruntime", "cv2", "ai_edge_litert")


def inputs(work):
    from tests.fixtures import cadrel2_bundles, l2u_avatar, light_bundle, lumeth1_avatar, speech_audio

    light_bundle.build(work / "light" / "avatar", demo=True, imx=True)
    lumeth1_avatar.build(work / "lumeth1")
    forms = cadrel2_bundles.write_forms(work / "c2", cadrel2_bundles.combined_members())
    forms["imx"].rename(work / "cadrel2.imx")
    l2u_avatar.pack(l2u_avatar.build(work / "unified"), work / "unified.imx")
    speech_audio.write_wav(work / "speech.wav", speech_audio.speech_gap_speech(0.8, 0.4))


def check(mode, work):
    import velmora
    from velmora import NotSupported
    from velmora._avatar import AsyncAvatar

    where = pathlib.Path(velmora.__file__).resolve()
    if "site-packages" not in where.parts:
        raise SystemExit(f"velmora was imported from {where}, not from the installed package")
    extras = [m for m in EXTRA_MODULES if importlib.util.find_spec(m) is not None]
    if mode == "base" and extras:
        raise SystemExit(f"the base install brought modules of the extras: {extras}")
    for kind, (name, extra) in KINDS.items():
        if mode == "base" and extra is not None:
            try:
                velmora.open(work / name)
            except NotSupported as e:
                if f"pip install 'velmora[{extra}]'" not in str(e):
                    raise SystemExit(f"{kind}: the refusal does not name the extra: {e}")
                print(f"[check-install] {mode}: {kind} refused: {e}")
                continue
            raise SystemExit(f"{kind}: opened without its extra {extra}")
        with velmora.open(work / name) as avatar:
            if avatar._engine_id != kind:
                raise SystemExit(f"{name}: engine {avatar._engine_id}, expected {kind}")
            frames = list(itertools.islice(avatar.render(work / "speech.wav"), 3))
        if len(frames) != 3 or frames[0].ndim != 3 or frames[0].shape[2] != 3:
            raise SystemExit(f"{kind}: rendered {len(frames)} frames")
        print(f"[check-install] {mode}: {kind} rendered {frames[0].shape[1]}x{frames[0].shape[0]} frames")

    async def live():
        session = await AsyncAvatar.create(model_path=work / "light" / "avatar", output_size=None)
        try:
            return session.get_first_frame().shape
        finally:
            session.cleanup()

    print(f"[check-install] {mode}: live session, first frame {asyncio.run(live())}")


def main(argv):
    if len(argv) == 3 and argv[1] == "inputs":
        inputs(pathlib.Path(argv[2]))
    elif len(argv) == 4 and argv[1] == "check" and argv[2] in ("base", "all"):
        check(argv[2], pathlib.Path(argv[3]))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
