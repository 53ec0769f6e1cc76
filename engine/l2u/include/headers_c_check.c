/* Compiled as C11 with -Werror: the public header must be valid C. */
#include "l2u/l2u_kernels.h"

int l2u_headers_compile_as_c(void) { return 0; }
