#pragma once
// The log window (one chosen channel of the in-game log with a line limit, a
// text filter and event-kind filters) and the hook-errors window (the newest
// lines of the errors channel). Both list lines only while they hold the
// MessageLog lock, taken without waiting: a frame in which another thread is
// adding a line lists nothing rather than a half-written line.
#include "foundation/message_log.h"
#include "foundation/types.h"

struct MainState;
struct PanelRecord;
struct PanelRegistry;

// The log window's options block (20 bytes), byte offsets.
enum {
    LOG_PARAMS_BYTES = 20,
    LOG_PARAM_LINES = 0,            // i32
    LOG_PARAM_CHANNEL = 4,          // u8
    LOG_PARAM_AUTOSCROLL_OFF = 18,  // u8
    LOG_FILTER_BYTES = 384,
    LOG_DEFAULT_LINES = 100,
    LOG_MOST_LINES = 2048,
    LOG_CAPPED_LINES = 2040,
    LOG_NO_CHANNEL = 255,
    HOOKERR_LINES = 100,
};

// The log window's runtime block (16488 bytes, never saved).
struct LogWindowData {
    u64 channel_hovered;    // LOG_NO_CHANNEL when none
    u64 hovered_this_frame;
    const char* channel_names[MSGLOG_CHANNELS]; // null: the channel is not listed
    char filter[16384];                         // the field edits its first LOG_FILTER_BYTES
};
static_assert(sizeof(LogWindowData) == 16488, "the log window's runtime block");

// The hide byte of the options block for an event kind; -1 for kinds that no
// byte hides (plain lines among them).
int log_kind_hide_byte(u32 kind);
// The line limit and channel as the frame uses them: a limit of 0 is 100,
// one above 2048 is 2040; an unnamed channel is 0. Writes the repair back.
void log_params_repair(u8* params, const LogWindowData* data);

// Which lines of one channel a window lists.
struct LogListRules {
    u32 channel;
    i32 limit;          // most lines; below 1 lists none
    const char* filter; // substring of the text; null or empty: any
    const u8* params;   // the log window's hide bytes; null: no kind is hidden
    u32 list_kind0;     // lines of kind 0 are listed
    u32 newest_first;   // drawing order
};
typedef void (*LogLineDraw)(const MessageLine* line, void* user);
// What log_list_lines returns when another thread holds the MessageLog lock.
enum : u32 { LOG_LIST_BUSY = 0xFFFFFFFFu };
// Walks the channel newest first (stopping at a line with empty text or once
// the limit is collected) and hands the collected lines to `draw`, all under
// the MessageLog lock taken without waiting. Returns the number drawn, or
// LOG_LIST_BUSY, drawing nothing, when another thread holds the lock.
u32 log_list_lines(MessageLog* log, const LogListRules* rules, LogLineDraw draw, void* user);

// The names of channels 0 to 4 from the text table into the log window's
// runtime block (start-up), and the errors channel's (its first line).
void log_window_name_channels(MainState* ms);
void log_window_name_errors_channel(PanelRegistry* registry);

void log_window_draw(PanelRecord* panel, u32 ui_allowed, u32 in_combat);
void hookerr_window_draw(PanelRecord* panel, u32 ui_allowed, u32 in_combat);
// Sets the draw callbacks of both windows in the process's registry, and the
// naming of the errors channel when the hook-errors window opens.
void log_windows_connect();
