#pragma once
// The details window of one agent: a summary column, the damage graph with a
// chosen skill, buff or target over it, and one of five lists below (skills,
// buffs, buff distribution, targets, the event log), over the fight or a
// range dragged out on the graph. The statistics pass builds what it draws;
// the window holds the agent's own lock while it reads it. Render thread,
// apart from the release callback (timer thread).
#include "foundation/types.h"

struct AgentRecord;
struct DetailData;
struct PanelRecord;

enum {
    DETAIL_MODE_SKILLS = 0,
    DETAIL_MODE_TARGETS = 1,
    DETAIL_MODE_LOG = 2,
    DETAIL_MODE_DISTRIBUTION = 3,
};

void detail_window_draw(PanelRecord* panel, u32 ui_allowed, u32 in_combat);
// Unbinds the window from its agent and its details-list entry.
void detail_close_callback(PanelRecord* panel);
// Frees what the window's block points at (the record's copy, 10 s later).
void detail_destroy_callback(PanelRecord* copy);
// The data of a window opened or reopened on `agent`: the options of the
// source window (an Area Stats window, or none), the opener.
void detail_fill(PanelRecord* panel, AgentRecord* agent, PanelRecord* source, PanelRecord* opener, u32 is_new);

// The range slots a drag writes: the agent's own chosen range, or with the
// range selector the squad fight's override.
struct DetailRangeSlots {
    volatile u64* start;
    volatile u64* end;
};
DetailRangeSlots detail_range_slots(DetailData* d);
// Mouse time over a plot from its left edge `plot_x` and width `width`: the
// view's start plus the share of its length left of x.
u64 detail_mouse_time(u64 view_start, u64 view_end, f32 x, f32 plot_x, f32 width);
// The drag's two ends: a press clears a range that is set, else starts one;
// a release after a start ends it (ordered), or at the same time clears it
// with the chosen skill, buff and target. Both ask for a refresh when they
// change the range.
void detail_range_press(DetailData* d, u64 mouse_time);
void detail_range_release(DetailData* d, u64 mouse_time);
// The event list's lines, newest first, into the window's line buffers; the
// number kept (at most DETAIL_EVENT_LINES).
u32 detail_collect_event_lines(DetailData* d, const char* filter);

// The summary column's percent of a time in ms over the fight's seconds.
f32 detail_time_percent(f32 ms, f32 seconds);

// The plot width the series are binned for: the area less its frame
// padding, at least the narrowest graph.
i32 detail_graph_width(f32 area_width, f32 frame_padding_x);

// Sets the callbacks of the details windows and the registry's fill.
void details_windows_connect();
