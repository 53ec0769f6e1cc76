/* Compiled as C11 with -Werror: every public header must be valid C. */
#include "le/le.h"
#include "le/le_a2x.h"
#include "be/be.h"
#include "le/le_tessera.h"

int le_headers_compile_as_c(void) {
  /* A render that starts every utterance at source frame 0, as C names it. */
  const le_utt_opts fixed = {.motion_dir = "models", .onset_fixed = 1, .onset_source = 0};
  return fixed.onset_source;
}
