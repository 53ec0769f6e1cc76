"""python -m velmora._cadrel2._tflite_host render-stream <bundle> [--engine <dir|.engine>] [--threads N]"""

import sys

from velmora._cadrel2._tflite_host import main

sys.exit(main(sys.argv))
