"""Arbitrary bytes as a bundle file for the member reader and lister: they
return, or raise only the reader's documented errors; converted errors name
the bundle; nothing is inflated past the size guard."""

import _target

from tests.c2_member_props import check_bundle_members
from tests.fixtures import bundle_forms

if __name__ == "__main__":
    _target.run(check_bundle_members, bundle_forms.seed_files)
