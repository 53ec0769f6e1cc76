"""Arbitrary bytes as a file for the IMX table-of-contents reader: it never
raises, and a table it returns re-packs to the file's leading bytes."""

import _target

from tests.c2_member_props import check_imx_toc
from tests.fixtures import bundle_forms

if __name__ == "__main__":
    _target.run(check_imx_toc, bundle_forms.seed_files)
