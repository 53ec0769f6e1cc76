"""Writes seed corpora for the ONNX fuzzers: python fuzz/onnx_seeds.py OUTDIR."""

import pathlib
import struct
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from tests.fixtures import onnx_models, onnx_passes as fx  # noqa: E402


def main(out: pathlib.Path) -> None:
    models = {
        "head": fx.head_resize_model(channels=2, height=2, width=2).SerializeToString(),
        "head_const": fx.head_resize_model(channels=2, height=2, width=2, scales_as_constant=True).SerializeToString(),
        "affine": onnx_models.affine_model().SerializeToString(),
        "member": fx.member_model().SerializeToString(),
    }
    for d in ("walk", "rewrites", "splice"):
        (out / d).mkdir(parents=True, exist_ok=True)
    for name, b in models.items():
        (out / "walk" / name).write_bytes(b)
        (out / "rewrites" / name).write_bytes(b)
    member = models["member"]
    structure = fx.structure_model(member).SerializeToString()
    no_meta = fx.structure_model(member)
    no_meta.ClearField("metadata_props")
    for flags, s in ((0, structure), (1, no_meta.SerializeToString()), (7, no_meta.SerializeToString())):
        (out / "splice" / f"seed{flags}").write_bytes(bytes([flags]) + struct.pack("<H", len(member)) + member + s)


if __name__ == "__main__":
    main(pathlib.Path(sys.argv[1]))
