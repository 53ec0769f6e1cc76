// The core library's C calls the plug-in makes: the context, render,
// driver and utterance-engine calls of the core's public headers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "le/le.h"
#include "le/le_a2x.h"
