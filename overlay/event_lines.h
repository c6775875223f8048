#pragma once
// One colour-tagged text line ("<c=#rrggbb>...</c>") per processed event: for
// the in-game log's area channels in live mode, for the details window's
// event lists in the two detail modes, and for the local channel.
#include "foundation/types.h"

struct AgentRecord;
struct QueuedEvent;

enum EventLineMode : u32 {
    // Agents named "%s:%u" by name and instance id, coloured by attitude.
    EVENT_LINE_LIVE = 0,
    // Details lists: one side named by its species (or profession), the
    // line led by "-" and the time from the event to the end tick. Outgoing
    // names the destination, incoming the source (and for state changes
    // the destination too).
    EVENT_LINE_OUTGOING = 1,
    EVENT_LINE_INCOMING = 2,
};

enum { EVENT_LINE_NAME_BYTES = 64, EVENT_LINE_DETAIL_NAME_CHARS = 8 };

// The line of an area event into buffer (at most size bytes, always ended
// with a zero when size > 0): actor and other as processing chose them (the
// destination acts for a buff removal), the mode, the end tick of detail
// modes, and the verbose or the compact form. Returns the characters
// written, 0 when the event gets no line.
u32 event_format_line(const QueuedEvent* event, AgentRecord* actor, AgentRecord* other, char* buffer, u32 size,
                      u32 mode, u64 end_tick, u32 verbose);
// The line of a local combat-text event: its source and destination named as
// in live mode, amounts as signed as the event has them.
u32 event_format_local_line(const QueuedEvent* event, AgentRecord* source, AgentRecord* destination, char* buffer,
                            u32 size);
