"""Speed of the avatar cache on a large packed avatar, each figure against
an outside baseline timed in the same run (best of the repetitions).

    .venv/bin/python bench/cache_open.py [--mib 1024] [--reps 3] [--dir DIR]

- the first _materialise of a container of 8 members (hash, then unfold)
  against hashlib.file_digest plus shutil.copyfile of the same file; the
  target is at most 1.2x the baseline's time;
- a cache hit (_materialise of the unchanged file) against os.stat of the
  file; the target is under 1 ms;
- _content_key (no index entry) against hashlib.file_digest; the target is
  at least 0.95x its throughput.
"""

import argparse
import hashlib
import os
import pathlib
import shutil
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

from tests.fixtures.imx_bundles import Member, pack  # noqa: E402
from velmora import _open  # noqa: E402

MEMBERS = 8


def write_container(path, total):
    """A container of 8 members of total/8 bytes each (plus a manifest),
    written in pieces so memory stays small."""
    each = total // MEMBERS
    names = ["manifest.json"] + [f"members/m{i}.bin" for i in range(MEMBERS)]
    manifest = b'{"format": "le-bundle-v0"}'
    head = pack([Member(n, b"", offset=0, size=0) for n in names])
    at = len(head)
    table = [Member("manifest.json", b"", offset=at, size=len(manifest))]
    at += len(manifest)
    for n in names[1:]:
        table.append(Member(n, b"", offset=at, size=each))
        at += each
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        f.write(pack(table))
        f.write(manifest)
        for _ in range(MEMBERS):
            left = each
            while left:
                k = min(left, len(block))
                f.write(block[:k])
                left -= k


def best(fn, reps):
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--dir", default=None, help="where to write the container and the cache")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(dir=args.dir) as d:
        d = pathlib.Path(d)
        src = d / "big.imx"
        write_container(src, args.mib << 20)
        os.environ["VELMORA_CACHE_DIR"] = str(d / "cache")
        avatars = d / "cache" / "avatars"

        def first_open():
            shutil.rmtree(avatars, ignore_errors=True)
            _open._HELD.clear()
            _open._materialise(str(src))

        def baseline_first():
            digest(src)
            shutil.copyfile(src, d / "copy.bin")
            os.unlink(d / "copy.bin")

        t_first, t_base = [], []
        for _ in range(args.reps):
            t_first.append(best(first_open, 1))
            t_base.append(best(baseline_first, 1))
        first, base = min(t_first), min(t_base)
        print(f"first open ({args.mib} MiB, {MEMBERS} members): {first:.3f} s; file_digest + copyfile: "
              f"{base:.3f} s = {first / base:.2f}x the baseline's time (target <= 1.2x: "
              f"{'ok' if first / base <= 1.2 else 'ABOVE TARGET'})")

        hit = best(lambda: _open._materialise(str(src)), 200)
        st = best(lambda: os.stat(src), 200)
        print(f"cache hit: {hit * 1e6:.1f} us; os.stat: {st * 1e6:.2f} us = {hit / st:.0f}x os.stat "
              f"(target < 1 ms: {'ok' if hit < 1e-3 else 'ABOVE TARGET'})")

        status = os.stat(src)
        empty = str(d / "no-index")

        def key():
            shutil.rmtree(empty, ignore_errors=True)
            _open._content_key(str(src), status, empty)

        t_key, t_dig = [], []
        for _ in range(args.reps):
            t_key.append(best(key, 1))
            t_dig.append(best(lambda: digest(src), 1))
        ratio = min(t_dig) / min(t_key)
        print(f"_content_key: {args.mib / min(t_key):.0f} MiB/s; hashlib.file_digest: {args.mib / min(t_dig):.0f} "
              f"MiB/s = {ratio:.2f}x its throughput (target >= 0.95x: {'ok' if ratio >= 0.95 else 'BELOW TARGET'})")


if __name__ == "__main__":
    main()
