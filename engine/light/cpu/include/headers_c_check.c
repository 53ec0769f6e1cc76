/* Compiled as C11 with -Werror: every public header must be valid C. */
#include "le/le.h"
#include "le/le_a2x.h"
#include "be/be.h"
#include "le/le_tessera.h"

int le_headers_compile_as_c(void) { return 0; }
