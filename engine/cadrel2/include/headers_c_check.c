/* Compiled as C11 with -Werror: the public header must be valid C. */
#include "c2/c2_kernels.h"

int c2_headers_compile_as_c(void) { return 0; }
