// Settings a session is opened with: the renderer's option text, the thread
// count and its environment variables. Pure functions apart from where the
// environment is named.
#pragma once

#include <cstdint>
#include <string>

// Position of the value of "key" in an option text: the first occurrence of
// the key between double quotes, stepped past, then past any run of blanks,
// tabs and ':'. NULL when the quoted key does not occur. Never reads past
// the text's terminator.
const char* be_find_option(const char* options, const char* key);

// What the renderer open takes from its option text (a JSON-shaped object
// read by key search, not by a parser).
struct be_renderer_options {
  int32_t prefer_gpu = 0;  // 1 when the value of "prefer_gpu" starts with true
  std::string model_key;   // between the quotes of "model_key"'s value; empty: unset
  int32_t threads = 0;     // the integer at "threads", truncated to 32 bits; 0 when none
};
be_renderer_options be_parse_renderer_options(const char* options);

// The variable's value when it is set and not empty, else NULL.
const char* be_nonempty_env(const char* name);

// The value of `name`, else that of its former name `deprecated` (which is
// named on standard error when it is the one used), else NULL.
const char* be_renamed_env(const char* name, const char* deprecated);

// Thread count from the number of hardware threads h: 2 when h is 0, else
// h / 2 kept within 2..4.
int32_t be_hardware_thread_rule(unsigned h);

// The value of a thread variable: a base-10 integer at the start of text (as
// strtol reads it). True with *out set only when it is above 0 and fits an
// int32; false for text, 0, negatives and values out of range.
bool be_parse_thread_count(const char* text, int32_t* out);

// Threads for a session: opts_threads when not 0, else
// VELMORA_LUMETH2_THREADS, else the deprecated VELMORA_L2L_THREADS (named on
// standard error), else the hardware rule over hardware_threads.
int32_t be_choose_threads(int32_t opts_threads, unsigned hardware_threads);
