#pragma once
// The metrics window: one small block of text laid out by the user's format
// (frame rate, ping, the map's tick rate and the 10 ms tick thread's loops),
// with warning colours for spikes, and a tooltip of clocks, map values, the
// player's running totals and memory use. Render thread only.
#include "foundation/types.h"

struct PanelRecord;

// The options block (48 bytes, little-endian), byte offsets.
enum {
    METRICS_PARAMS_BYTES = 48,
    METRICS_PARAM_PADDING = 0,        // f32 x, f32 y
    METRICS_PARAM_NO_BACKGROUND = 8,  // u8
    METRICS_PARAM_PING_PLAIN = 14,    // u8: ping spikes not highlighted
    METRICS_PARAM_RATE_PLAIN = 15,    // u8: tick-rate spikes not highlighted
    METRICS_PARAM_FORMAT = 16,        // char[32], its zero may be missing
    METRICS_FORMAT_BYTES = 32,
    METRICS_TOKEN_MAX_BYTES = 64,
    // A format of 32 characters holds at most 16 two-character tokens.
    METRICS_LINE_BYTES = METRICS_FORMAT_BYTES / 2 * METRICS_TOKEN_MAX_BYTES + 1,
    METRICS_STALE_CLOCK_MS = 8000,
};

// The format an empty one is replaced by: each "\n" is a backslash and an n.
extern const char metrics_default_format[];

// What one frame shows, read once per frame.
struct MetricsValues {
    u32 frame_rate;
    u32 ping, ping_reference;
    f32 tick_rate;
    u64 clock_sample_age_ms; // since the game clock's last sample
    u32 tick_loops;          // of the 10 ms tick thread in the last second
};

typedef void (*MetricsLineSink)(const char* line, void* user);
// Expands the format (read up to METRICS_FORMAT_BYTES, zero or not) into
// colour-tagged lines handed to `sink` in order; nothing for an empty
// format. Returns the length of the last line.
u32 metrics_expand_format(const char* format, const MetricsValues* values, u32 ping_plain, u32 rate_plain,
                          MetricsLineSink sink, void* user);
// The server clock's offset against ours as the tooltip shows it: "+" or "-"
// and the seconds. The stored word is a signed 32-bit count.
void metrics_offset_text(u32 stored_offset, char* out, u32 size);
// The values of this moment, from the game, its clock and the tick thread.
void metrics_read_values(MetricsValues* out);

void metrics_window_draw(PanelRecord* panel, u32 ui_allowed, u32 in_combat);
// Expands and draws the panel's format; the length of the last line.
u32 metrics_format_line(PanelRecord* panel);
void metrics_context_menu(PanelRecord* panel);
