"""Arbitrary manifest and processor-description bytes for the int8-decoder
selection: the answer is (None or the variant's path, one "[q8gd] " line)
and no error escapes."""

import atexit
import shutil
import tempfile
from pathlib import Path

import _target

from tests.c2_host_props import check_q8gd, q8gd_seeds

if __name__ == "__main__":
    root = Path(tempfile.mkdtemp(prefix="velmora-q8gd-"))
    atexit.register(shutil.rmtree, root, True)
    _target.run(lambda _path, data: check_q8gd(root, data), q8gd_seeds)
