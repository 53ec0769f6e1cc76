"""Arbitrary bytes as the render-stream host's standard input, served by a
renderer that renders nothing: the loop returns the status the input calls
for, writes the READY line then exactly the renderer's records and a marker
per flush, and lets no exception out."""

import _target

from tests.c2_host_props import check_serve, serve_seeds

if __name__ == "__main__":
    _target.run(lambda _path, data: check_serve(data), serve_seeds)
