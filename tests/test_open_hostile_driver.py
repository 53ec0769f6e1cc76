"""velmora.open of a generated lumeth2-light folder avatar whose a2x driver
member (a table or a model) is a FIFO: the engine refuses the member by name
and open raises, where it used to wait for ever for a writer. Each open runs
in a child process, so that a hang fails the test at the child's timeout
instead of stopping the run. Skipped while the library has no utterance
engine."""

import os
import shutil
import subprocess
import sys

import pytest

from tests.fixtures import a2x_models
from tests.test_open_real import bundle  # noqa: F401  (the generated folder avatar, module-wide)

MEMBERS = ["a2x_dec.onnx", "a2x_enc_stream.onnx", "a2x_meta.json", "a2x_norm.f32", "a2x_pos.f32", "xs_target.bin"]

# Prints the error kind and its detail; a hang is the fault.
OPEN = """
import sys
import velmora
try:
    velmora.open(sys.argv[1])
except velmora.AvatarError as e:
    print(type(e).__name__, e.detail)
else:
    print("opened")
"""

HANG_S = 90


@pytest.mark.parametrize("member", MEMBERS)
def test_open_refuses_a_fifo_member(bundle, member, tmp_path):  # noqa: F811
    folder = tmp_path / "avatar"
    shutil.copytree(bundle.dir, folder)
    (folder / member).unlink()
    os.mkfifo(folder / member)
    env = dict(os.environ, VELMORA_W2V_ONNX=str(bundle.w2v / a2x_models.FULL_NAME),
               VELMORA_CACHE_DIR=str(tmp_path / "cache"), VELMORA_ENGINE_QUIET="1")
    env.pop("W2V_ONNX", None)
    try:
        done = subprocess.run([sys.executable, "-c", OPEN, str(folder)], env=env, capture_output=True, text=True,
                              timeout=HANG_S)
    except subprocess.TimeoutExpired:
        pytest.fail(f"velmora.open did not return in {HANG_S} s with {member} a FIFO")
    finally:
        # A child still blocked on the FIFO gets its end of file.
        try:
            os.close(os.open(folder / member, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == f"Failed le_a2x_create: cannot open {folder / member}: it is a FIFO, not a regular file"
