#pragma once
// The in-game log: numbered channels of timestamped lines, shown by the log
// and hook-errors windows, optionally mirrored into the log file.
#include <windows.h>
#include "foundation/log_file.h"
#include "foundation/types.h"

enum {
    MSGLOG_COMBAT_LOCAL = 0,
    MSGLOG_COMBAT_SELF = 1,
    MSGLOG_COMBAT_SQUAD = 2,
    MSGLOG_ENGINE = 3,
    MSGLOG_EXTENSION = 4,
    MSGLOG_ERRORS = 9,
    MSGLOG_BROADCAST = 10, // every channel 0 to 8, not the errors channel
    MSGLOG_CHANNELS = 11,
    MSGLOG_CHANNEL_LINES = 4096,
    MSGLOG_TEXT_CHARS = 384,
    MSGLOG_MIRROR_DELAY_MS = 2791,
    MSGLOG_KIND_UNSET = 0xFFFF,
};

struct MessageLine {
    char time[16]; // "%H:%M:%S.%03d:"
    u64 tick;
    u32 channel;
    u32 kind; // MSGLOG_KIND_UNSET as added; event lines then store their category
    char text[512];
};

// One channel keeps its last MSGLOG_CHANNEL_LINES lines; the oldest is
// overwritten first.
struct MessageChannel {
    MessageLine* lines;
    volatile u32 newest; // index of the newest line, valid once `used` is set
    volatile u32 used;
};

struct MessageLog {
    MessageChannel* channels; // MSGLOG_CHANNELS; number 10 is never written
    CRITICAL_SECTION lock;    // held for the whole of an addition
};

void msglog_construct(MessageLog* log);
MessageLog* msglog_get();

// Adds one formatted line (cut at 383 characters) to `channel`, or to every
// channel 0 to 8 for MSGLOG_BROADCAST; mirrors it into the log file 2791 ms
// later when the setting `log_to_file` is on (not for channel 1). Outside text
// goes in through "%s", never as the format. Returns the line added, or null
// for the broadcast and when nothing was added (`suppress_logging`, which
// still lets the mirror through).
MessageLine* msglog_add_line(MessageLog* log, u32 channel, const char* format, ...) LOG_PRINTF(3, 4);

// Walks a channel newest first: with no newest line, the most recently added
// one; otherwise the line before `current` (before `newest` when current is
// null), or null after a full turn. Readers stop at a line with empty text.
// Takes no lock; a line may be read while it is being written.
MessageLine* msglog_line_prev(MessageLog* log, u32 channel, MessageLine* current, MessageLine* newest);

// Called after every errors-channel addition, outside the MessageLog lock (the
// window registry's lock comes first in the lock order): the overlay opens the
// hook-errors window here. Null until the overlay sets it.
extern void (*msglog_errors_added)(MessageLog* log);
