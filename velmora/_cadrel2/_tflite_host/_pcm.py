"""The render core's speech store: a growable float32 buffer that keeps only
the samples later windows may read, addressed by absolute sample offset
from the start of the stream."""

import numpy as np

_EMPTY = np.empty(0, dtype=np.float32)


def _is_int(v):
    return isinstance(v, (int, np.integer)) and not isinstance(v, (bool, np.bool_))


class _SlidingPCM:
    """Live samples are storage[start:end]; the sample at absolute offset a
    (base <= a < fed) is storage[start + a - base]. Appends compact in place
    when the array has room, else at least double it; discards shrink it
    once a quarter or less is live. The counters record every copy made."""

    def __init__(self, minimum_capacity=51200):
        if not _is_int(minimum_capacity) or minimum_capacity <= 0:
            raise ValueError("positive capacity required")
        self.minimum_capacity = int(minimum_capacity)
        self.storage = _EMPTY
        self.start = 0
        self.end = 0
        self.base = 0
        self.fed = 0
        self.appended_samples = 0
        self.moved_samples = 0
        self.allocations = 0
        self.aliased_samples_snapshotted = 0
        self.peak_capacity = 0

    @property
    def live(self):
        """The live samples, a view valid until the next append or discard."""
        return self.storage[self.start : self.end]

    def _allocate(self, capacity):
        live = self.live
        storage = np.empty(capacity, dtype=np.float32)
        storage[: len(live)] = live
        self.moved_samples += len(live)
        self.storage = storage
        self.start, self.end = 0, len(live)
        self.allocations += 1
        self.peak_capacity = max(self.peak_capacity, capacity)

    def append(self, pcm):
        """Appends a one-dimensional block (any numeric type, taken as
        float32); an empty block of any shape changes nothing."""
        a = np.asarray(pcm, dtype=np.float32)
        n = a.size
        if n == 0:
            return
        if a.ndim != 1:
            raise ValueError("one-dimensional PCM required")
        if np.may_share_memory(a, self.storage):
            a = a.copy()
            self.aliased_samples_snapshotted += n
        live = self.end - self.start
        cap = len(self.storage)
        if cap - self.end < n:
            if cap >= live + n:
                # Overlapping move to the front; numpy copies as if through
                # a temporary.
                self.storage[:live] = self.storage[self.start : self.end]
                self.moved_samples += live
                self.start, self.end = 0, live
            else:
                self._allocate(max(live + n, 2 * cap, self.minimum_capacity))
        self.storage[self.end : self.end + n] = a
        self.end += n
        self.fed += n
        self.appended_samples += n

    def discard_before(self, absolute_sample):
        """Forgets every sample below ``absolute_sample`` (never more than is
        live), then shrinks the array when a quarter or less of it is live."""
        if not _is_int(absolute_sample) or absolute_sample < 0:
            raise ValueError("nonnegative absolute sample offset required")
        drop = min(max(0, int(absolute_sample) - self.base), self.end - self.start)
        self.start += drop
        self.base += drop
        live = self.end - self.start
        cap = len(self.storage)
        if cap > self.minimum_capacity and live <= cap // 4:
            self._allocate(max(2 * live, self.minimum_capacity))

    def counters(self):
        """A snapshot of the buffer's sizes and copy counters."""
        return {
            "live_samples": self.end - self.start,
            "backing_bytes": 4 * len(self.storage),
            "peak_backing_bytes": 4 * self.peak_capacity,
            "input_samples_copied": self.appended_samples,
            "retained_samples_moved": self.moved_samples,
            "aliased_samples_snapshotted": self.aliased_samples_snapshotted,
            "allocations": self.allocations,
            "absolute_base": self.base,
            "absolute_fed": self.fed,
        }
