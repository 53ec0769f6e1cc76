"""Where the package's native libraries are found: the package's ``_native``
folder first (where an install puts them), then the build tree that
``$LE_BUILD_DIR`` names."""

import os
import pathlib

BUILD_DIR_ENV = "LE_BUILD_DIR"
NATIVE_DIR = pathlib.Path(__file__).resolve().parent / "_native"


def candidates(native_dir, build_subdir, lib_name):
    """The places to look, in order; the build-tree entry is None when
    LE_BUILD_DIR is not set or empty."""
    build = os.environ.get(BUILD_DIR_ENV, "").strip()
    return [pathlib.Path(native_dir) / lib_name, pathlib.Path(build, build_subdir, lib_name) if build else None]


def locate(native_dir, build_subdir, lib_name, what):
    """The first candidate that is a file; OSError naming every place
    looked at when there is none."""
    paths = candidates(native_dir, build_subdir, lib_name)
    found = next((p for p in paths if p is not None and p.is_file()), None)
    if found is None:
        build = (str(paths[1]) if paths[1] is not None else
                 f"${BUILD_DIR_ENV}/{build_subdir}/{lib_name} ({BUILD_DIR_ENV} is not set)")
        raise OSError(f"{what} not found: looked for {paths[0]} and {build}")
    return found
