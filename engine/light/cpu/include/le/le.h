/* libquill_core: the lumeth2-light engine's flat C interface.
 *
 * Every family works on an opaque handle: create returns a heap object or
 * NULL, destroy accepts NULL, and the caller owns every handle it creates.
 * Failures leave a text in the family's thread-local last error. */
#ifndef LE_LE_H
#define LE_LE_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define LE_API __declspec(dllexport)
#else
#define LE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct le_ctx le_ctx;

#ifdef __cplusplus
}
#endif

#endif /* LE_LE_H */
