#pragma once
// Stack traces through the image-help library, for the fault reports and the
// crash report. The library is not thread-safe: every trace runs under
// module_lock.
#include <windows.h>
#include "foundation/types.h"

enum { STACK_TRACE_LINE_BYTES = 384 };

// Walks the stack described by `context` (copied; the walk changes its copy)
// and appends one line per frame to the zero-terminated `text` of `size`
// bytes: "\t0x<pc>: 0x<frame> :0+<pc - module base> <module>[@<symbol>]".
// After `max_frames` lines the rest of the walk is only counted, in a closing
// "\t... additional %u frames skipped\n". The caller gives room for
// max_frames + 1 lines; a line that would not fit is left out. Stack memory is
// read through guarded copies, so a broken stack ends the walk instead of
// faulting. Returns the number of frame lines written.
u32 crash_stack_trace_text(const CONTEXT* context, char* text, u32 size, u32 max_frames);
