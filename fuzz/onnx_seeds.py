"""Seeds of the ONNX wire fuzz targets (fuzz/seeds.py runs ``fuzz_seeds``)."""

import pathlib
import struct

from tests.fixtures import onnx_models, onnx_passes as fx


def fuzz_seeds(out: pathlib.Path) -> None:
    models = {
        "head": fx.head_resize_model(channels=2, height=2, width=2).SerializeToString(),
        "head_const": fx.head_resize_model(channels=2, height=2, width=2, scales_as_constant=True).SerializeToString(),
        "affine": onnx_models.affine_model().SerializeToString(),
        "member": fx.member_model().SerializeToString(),
        "gridsample": fx.gridsample_model().SerializeToString(),
        "gridsample_two": fx.gridsample_model(
            [
                fx.gridsample_node("/a", output="t", mode="linear", padding_mode="border", align_corners=0),
                fx.gridsample_node("/b", mode="bilinear", padding_mode="zeros"),
            ],
            extra_opsets=[("com.velmora", 1)],
        ).SerializeToString(),
        "blend": fx.student_blend_model().SerializeToString(),
        "gridsample_fast": fx.custom_op_model("GridSampleFast", ["X", "grid"]).SerializeToString(),
        "warp_fused": fx.warp_fused_model(reference=True).SerializeToString(),
    }
    small = dict(height=8, width=8, keypoints=2, pooled=(2, 2, 2))
    for name, build in fx.WARP_DIRECTOR_VARIANTS.items():
        models[f"warp_director_{name}"] = build(**small).SerializeToString()
    for d in ("onnx_wire_walk", "onnx_rewrites", "splice_compose_v2"):
        (out / d).mkdir(parents=True, exist_ok=True)
    for name, b in models.items():
        (out / "onnx_wire_walk" / name).write_bytes(b)
        (out / "onnx_rewrites" / name).write_bytes(b)
    member = models["member"]
    structure = fx.structure_model(member).SerializeToString()
    no_meta = fx.structure_model(member)
    no_meta.ClearField("metadata_props")
    for flags, s in ((0, structure), (1, no_meta.SerializeToString()), (7, no_meta.SerializeToString())):
        (out / "splice_compose_v2" / f"seed{flags}").write_bytes(bytes([flags]) + struct.pack("<H", len(member)) + member + s)

