// A scripted stand-in for the core library, built as a shared library that a
// second build of the plug-in links: it exports the context, render, driver
// and utterance calls the plug-in makes, answers them as scripted, and keeps
// a trace of the calls that change state. Test code only.
//
// Script keys (fake_core_set; all 0 after fake_core_reset unless named):
//   width, height, nt, drive_frames  the context's sizes (8, 6, 5, 4)
//   create_fails                     le_create answers NULL
//   render_fail_at                   the n-th render call (counting from 1) fails
//   a2x_create_fails                 le_a2x_create answers NULL
//   a2x_short                        the driver ends this many frames short of its total
//   a2x_push_result                  what le_a2x_push answers (1)
//   utt_create_fails                 le_utt_create answers NULL
//   utt_warm_polls                   le_utt_ready answers 0 this many times first
//   utt_ready_final                  then this (1)
//   utt_push_result                  what le_utt_push_audio answers (1)
//   utt_idle                         an empty engine serves idle frames (kind 0)
//   utt_index_offset                 added to every source index the engine reports
//
// Trace lines: le_create(dir, key, threads, "provider"), render_kp(si,
// source[62], driven[62]), render_drive(i), a2x_create(dir, threads),
// a2x_push(n first=f last=f), a2x_finish, a2x_reset(start, dir, wrap),
// utt_create(dir, threads, "ep", steady, eager, seconds, ramp, ramp),
// utt_push(n: s s ...) or utt_push(n first=s last=s), utt_end,
// utt_interrupt, and the destroys.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
void fake_core_reset(void);
void fake_core_set(const char* key, long long value);
// The trace so far, one event a line, owned by the library until the next call.
const char* fake_core_trace(void);
}

namespace fake_core {

// Byte c (0 R, 1 G, 2 B) of pixel p of every picture the fake makes; tag
// tells the pictures apart.
inline uint8_t pixel(int tag, size_t p, int c) {
  return static_cast<uint8_t>((p * 7u + static_cast<size_t>(c) * 59u + static_cast<size_t>(tag) * 31u) ^
                              (p >> 8));
}

// Tags of the pictures: drive frame i, template frame si moved by the
// driver, and the utterance engine's frame of source index si.
inline int driveTag(int i) { return 1000 + i; }
inline int speechTag(int si) { return 2000 + si; }
inline int engineTag(int si) { return 3000 + si; }

}  // namespace fake_core
