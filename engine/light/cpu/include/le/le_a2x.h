/* libquill_core: streaming audio-to-motion driver interface. */
#ifndef LE_LE_A2X_H
#define LE_LE_A2X_H

#include "le/le.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct le_a2x le_a2x;

#ifdef __cplusplus
}
#endif

#endif /* LE_LE_A2X_H */
