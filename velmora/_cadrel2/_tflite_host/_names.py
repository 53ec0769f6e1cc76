"""Member names, manifest keys, environment variables and log prefixes used
in more than one place."""

COMBINED_MEMBER = "combined_litert.tflite"
Q8GD_MEMBER = "combined_litert_q8gd.tflite"
IDENTITY_MEMBER = "identity.tflite"
SHARED_ENC_MEMBER = "shared-enc.tflite"

Q8GD_HEADER_KEY = "litert_q8gd"
Q8GD_ENV = "CADREL2_Q8GD"
Q8GD_LOG = "[q8gd]"
# Processor flags that show int8 dot-product instructions, best first.
INT8_DOT_FLAGS = ("avx512_vnni", "avx_vnni")

STAGE_DIR_ENV = "CADREL2_STAGE_DIR"
THREADS_ENV = "LIBSTREAM_THREADS"
LOG_PREFIX = "[render-stream-host-tflite]"

COLOR_MEMBER = "color.json"
COLOR_ENV = "CADREL2_COLOR_CORRECT"
COLOR_LOG_PREFIX = "colour-correct:"
RGB_THREADS_ENV = "CADREL2_RGB_THREADS"
