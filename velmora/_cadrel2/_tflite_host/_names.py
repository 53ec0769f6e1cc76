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

MANIFEST_MEMBER = "manifest.json"
CANON_MEMBERS = ("canon.bin", "canon.f32")
SPLIT_MODEL_NAME = SHARED_ENC_MEMBER + "+" + IDENTITY_MEMBER

# Places the shared encoder of a two-artifact bundle may come from.
SHARED_ENC_ENV = "CADREL2_SHARED_ENC"
ENGINE_DIR_ENV = "CADREL2_ENGINE_DIR"
ANE_ENGINE_ENV = "CADREL2_ANE_ENGINE"
ENGINES_HOME = "~/.velmora/engines"
# The base-verification tool module.
TOOL_MODULE = "shared_enc_dep"

USAGE = "usage: render_stream_host_tflite render-stream <bundle> [--engine <dir|.engine>] [--threads N]"
