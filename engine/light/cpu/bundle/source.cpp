/*
 * Computes the default frame size, widening to 64 bits before multiplying.
 */
#include "bundle/source.h"

namespace le::driver {

size_t Source::frameBytes() const {
  return static_cast<size_t>(static_cast<int64_t>(width()) * static_cast<int64_t>(height()) * 3);
}

}  // namespace le::driver
