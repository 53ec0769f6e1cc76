"""python -m velmora._cadrel2._tflite_host render-stream <bundle> [--engine <dir|.engine>] [--threads N]"""

import sys

# The program's start-up, before the command line is read: loading these
# looks for the base-verification tool and registers the exit hook that
# deletes staged model copies.
from velmora._cadrel2._tflite_host import _shared_enc, _staging  # noqa: F401
from velmora._cadrel2._tflite_host import main

sys.exit(main(sys.argv))
