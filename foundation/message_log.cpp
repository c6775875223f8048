/*
 * Stores formatted, timestamped lines in one fixed ring per channel and lets readers walk a ring
 * backwards from its newest line. msglog_construct has to run first, because it allocates the
 * rings and initialises the lock. Additions are serialised by that lock, while readers take none
 * and rely on the order in which a line and its indexes are published.
 */
#include "foundation/message_log.h"
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include "foundation/clock.h"
#include "foundation/heap.h"
#include "foundation/main_state.h"

void (*msglog_errors_added)(MessageLog* log);

static MessageLog message_log;

void msglog_construct(MessageLog* log)
{
    log->channels = (MessageChannel*)heap_alloc(MSGLOG_CHANNELS * sizeof(MessageChannel));
    // The broadcast number has a channel record but is never written.
    for (u32 i = 0; i < MSGLOG_BROADCAST; i++)
        log->channels[i].lines = (MessageLine*)heap_alloc(MSGLOG_CHANNEL_LINES * sizeof(MessageLine));
    lock_init(&log->lock);
}

MessageLog* msglog_get()
{
    return &message_log;
}

static MessageLine* channel_write(MessageChannel* channel, u32 number, const char* time_text, const char* text, u64 tick)
{
    // The first line goes to index 0. Later ones follow the newest and wrap, so after 4095 comes
    // (4095 + 1) % 4096 = 0, where the oldest line is overwritten.
    u32 at = channel->used ? (channel->newest + 1) % MSGLOG_CHANNEL_LINES : 0;
    MessageLine* line = &channel->lines[at];
    snprintf(line->time, sizeof(line->time), "%s:", time_text);
    snprintf(line->text, sizeof(line->text), "%s", text);
    line->tick = tick;
    line->channel = number;
    line->kind = MSGLOG_KIND_UNSET;
    // Published only after the fields are filled, with `used` last, since it is what makes
    // `newest` valid to a reader.
    __atomic_store_n(&channel->newest, at, __ATOMIC_RELEASE);
    __atomic_store_n(&channel->used, 1, __ATOMIC_RELEASE);
    return line;
}

MessageLine* msglog_add_line(MessageLog* log, u32 channel, const char* format, ...)
{
    MainState* ms = main_state_get();
    MessageLine* added = nullptr;
    lock_enter(&log->lock);
    char text[MSGLOG_TEXT_CHARS];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // A failed format may leave the buffer without usable text, so the line becomes empty.
    if (length < 0)
        text[0] = 0;
    char time_text[16];
    text_local_time(time_text, sizeof(time_text) - 1, "%H:%M:%S", 1);
    u64 tick = tick_now();
    int suppressed = ms->settings.suppress_logging != 0;
    for (u32 i = 0; i < MSGLOG_ERRORS + 1 && !suppressed; i++) {
        // A broadcast (10) takes i = 0 to 8 and skips 9; channel 3 takes only i = 3. A number
        // above 10 matches nothing, so null is returned.
        int taken = channel == MSGLOG_BROADCAST ? i != MSGLOG_ERRORS : i == channel;
        if (!taken)
            continue;
        MessageLine* line = channel_write(&log->channels[i], i, time_text, text, tick);
        if (channel != MSGLOG_BROADCAST)
            added = line;
    }
    // The mirror carries the markup as it is, stamped with the time of writing.
    // Suppression only keeps lines out of the channels.
    if (ms->settings.log_to_file && channel != MSGLOG_COMBAT_SELF)
        logfile_printf_later(MSGLOG_MIRROR_DELAY_MS, "%s", text);
    lock_leave(&log->lock);
    if (channel == MSGLOG_ERRORS && msglog_errors_added)
        msglog_errors_added(log);
    return added;
}

MessageLine* msglog_line_prev(MessageLog* log, u32 channel, MessageLine* current, MessageLine* newest)
{
    if (channel >= MSGLOG_CHANNELS)
        return nullptr; // windows and extensions name channels by number
    MessageChannel* ch = &log->channels[channel];
    if (!__atomic_load_n(&ch->used, __ATOMIC_ACQUIRE))
        return nullptr;
    if (!newest)
        return &ch->lines[__atomic_load_n(&ch->newest, __ATOMIC_ACQUIRE)];
    MessageLine* start = current ? current : newest;
    u32 at = (u32)(start - ch->lines);
    MessageLine* before = &ch->lines[at == 0 ? MSGLOG_CHANNEL_LINES - 1 : at - 1];
    // The caller passes the same `newest` throughout a walk as its stop mark. With newest at 5 the
    // walk goes 4 to 0, then 4095 down to 6, and ends when 5 comes up again.
    return before == newest ? nullptr : before;
}
