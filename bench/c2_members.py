"""Speed of the render-stream host's member reader and variant digest, each
as a ratio against an outside baseline timed in the same run (best of the
repetitions; above 1.0x means faster than the baseline).

    .venv/bin/python bench/c2_members.py [--mib 256] [--reps 7]

- _member_bytes of one member from an IMX container and from a stored zip,
  against open().read() of a plain file holding the same bytes;
- the 4 MiB-block SHA-256 of that file against the sha256sum program.
"""

import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

from tests.fixtures import imx_bundles  # noqa: E402
from velmora._cadrel2._tflite_host import _file_sha256, _member_bytes  # noqa: E402

NAME = "combined_litert.tflite"


def best_pair(ours, baseline, reps):
    """Best times of ``ours`` and ``baseline``, run alternately so that both
    see the same machine load."""
    t_ours, t_base = [], []
    for _ in range(reps):
        for fn, times in ((ours, t_ours), (baseline, t_base)):
            t0 = time.perf_counter()
            fn()
            times.append(time.perf_counter() - t0)
    return min(t_ours), min(t_base)


def plain_read(path):
    with open(path, "rb") as f:
        return f.read()


def report(what, ours, base, baseline, target):
    ratio = base / ours
    flag = "ok" if ratio >= target else "BELOW TARGET"
    print(f"{what:<34} {ratio:5.2f}x {baseline} (ours {ours * 1e3:7.1f} ms, "
          f"baseline {base * 1e3:7.1f} ms; target >= {target}x: {flag})")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mib", type=int, default=256)
    ap.add_argument("--reps", type=int, default=7)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory(prefix="c2_members_") as tmp:
        tmp = pathlib.Path(tmp)
        data = os.urandom(args.mib << 20)
        plain = tmp / NAME
        plain.write_bytes(data)
        imx = tmp / "bundle.imx"
        imx.write_bytes(imx_bundles.pack([("manifest.json", b"{}"), ("models/" + NAME, data)]))
        zpath = tmp / "bundle.zip"
        with zipfile.ZipFile(zpath, "w", zipfile.ZIP_STORED) as zf:
            zf.writestr("manifest.json", b"{}")
            zf.writestr("models/" + NAME, data)
        for p in (imx, zpath):
            assert _member_bytes(str(p), [NAME]) == (NAME, data)
        del data

        sha256sum = shutil.which("sha256sum")
        ours_digest = _file_sha256(str(plain))
        theirs = subprocess.run([sha256sum, str(plain)], capture_output=True, text=True, check=True)
        assert theirs.stdout.split()[0] == ours_digest

        print(f"c2_members: {args.mib} MiB member, best of {args.reps}, load {os.getloadavg()[0]:.2f}")
        for form, path in (("IMX", imx), ("stored zip", zpath)):
            ours, base = best_pair(lambda: _member_bytes(str(path), [NAME]), lambda: plain_read(plain), args.reps)
            report(f"_member_bytes from {form}", ours, base, "open().read()", 0.8)
        ours, base = best_pair(
            lambda: _file_sha256(str(plain)),
            lambda: subprocess.run([sha256sum, str(plain)], stdout=subprocess.DEVNULL, check=True), args.reps)
        report("4 MiB-block SHA-256", ours, base, "sha256sum", 0.9)


if __name__ == "__main__":
    main()
