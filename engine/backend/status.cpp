// Back-end statuses as the renderer table reports them.
#include "session.h"

const uint32_t be_renderer_status_map[kBeStatusMapSize] = {0, 2, 3, 4, 14, 15, 2, 2, 14, 16, 10, 8, 8, 12};

int32_t be_renderer_status(int32_t backend_status) {
  // No operation produces a status outside the table; an engine failure is
  // the closest reading of one.
  if (backend_status < 0 || backend_status >= kBeStatusMapSize) return 14;
  return static_cast<int32_t>(be_renderer_status_map[backend_status]);
}
