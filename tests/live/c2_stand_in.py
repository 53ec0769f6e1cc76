"""A stand-in for the cadrel-2 render-stream host: a small program that
speaks the host's protocol and follows its chunk schedule (a stream's first
chunk 22 frame records, later ones 32, each due once its audio is in; a
flush renders what the audio calls for, then its marker), with frames of
4 x 2 pixels made at no cost. Modes: "answers" serves every stream; the
others stop answering in the middle of the first utterance after the
resting picture, once they have sent its first chunk: "mute" reads on and
sends nothing more, "stops" neither reads nor writes any more, so a
client's writes block once the pipe is full. Its last log line then says
so (`silent`)."""

import sys

from tests.c2_raw_client import host_env
from velmora._cadrel2._client import HostClient

STAND_IN = r'''
import json, struct, sys, time
from velmora._cadrel2._tflite_host._schedule import flush_chunk_count, need
out, inp = sys.stdout.buffer, sys.stdin.buffer
mode = sys.argv[1]
W, H = 4, 2
sys.stderr.write("[render-stream-host-tflite] stand-in " + mode + "\n"); sys.stderr.flush()
out.write(b"READY " + json.dumps({"fps": 20, "width": W, "height": H, "sample_rate": 16000, "color": None}).encode()
          + b"\n")
out.flush()
idx, fed, ci, rested, quiet = 3, 0, 0, False, False

def chunk():
    global idx, ci, quiet
    ci += 1
    if quiet:
        return
    for _ in range(22 if ci == 1 else 32):
        out.write(struct.pack("<i", idx) + bytes(W * H * 3))
        idx += 1
    out.flush()
    if rested and mode != "answers":
        quiet = True
        sys.stderr.write("[render-stream-host-tflite] stand-in " + mode + ": no answer from now on\n")
        sys.stderr.flush()
        while mode == "stops":
            time.sleep(3600)

while True:
    head = inp.read(4)
    if len(head) < 4:
        break
    (n,) = struct.unpack("<I", head)
    if n == 0xFFFFFFFF:
        while ci < flush_chunk_count(fed):
            chunk()
        if not quiet:
            out.write(struct.pack("<i", -1))
            out.flush()
        rested = True
        continue
    if n == 0xFFFFFFFE:
        idx, fed, ci = 3, 0, 0
        continue
    fed += len(inp.read(4 * n)) // 4
    while fed >= need(ci):
        chunk()
'''


def stand_in_client(mode):
    """A `HostClient` over the stand-in in ``mode``."""
    return HostClient("bundle", program=[sys.executable, "-c", STAND_IN, mode], env=host_env())


def silent(client):
    """True once the stand-in behind ``client`` has stopped answering."""
    return any(line.endswith(": no answer from now on") for line in client.log_lines)
