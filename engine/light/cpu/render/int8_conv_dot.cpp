// The two forms of the dot-product block, one body compiled per instruction
// set: vpdpbusd adds, per 32-bit lane, the four products of unsigned input
// bytes and signed weight bytes, without saturation.
#include "render/int8_conv_dot.h"

#include <immintrin.h>

#include <cstddef>
#include <cstring>

namespace le::int8conv {

#define LE_DOT_TARGET __attribute__((target("avx2,avxvnni")))
#define LE_DOT_NAME dotBlockAvxVnni
#define LE_DPBUSD _mm256_dpbusd_avx_epi32
#include "render/int8_conv_dot-inl.h"
#undef LE_DPBUSD
#undef LE_DOT_NAME
#undef LE_DOT_TARGET

#define LE_DOT_TARGET __attribute__((target("avx2,avx512f,avx512vl,avx512vnni")))
#define LE_DOT_NAME dotBlockAvx512Vnni
#define LE_DPBUSD _mm256_dpbusd_epi32
#include "render/int8_conv_dot-inl.h"
#undef LE_DPBUSD
#undef LE_DOT_NAME
#undef LE_DOT_TARGET

}  // namespace le::int8conv
