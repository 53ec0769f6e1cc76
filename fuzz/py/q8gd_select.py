"""Arbitrary manifest and processor-description bytes for the int8-decoder
selection: the answer is (None or the variant's path, one "[q8gd] " line)
and no error escapes."""

import _target

from tests.c2_host_props import check_q8gd, q8gd_seeds

if __name__ == "__main__":
    # The bundle and the processor description go beside the input file.
    _target.run(lambda path, data: check_q8gd(path.parent, data), q8gd_seeds)
