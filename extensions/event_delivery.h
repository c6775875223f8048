#pragma once
// Combat events and notices for extensions. Each delivery is one heap
// record, filled completely when it is made (names copied then), queued by
// kind (area: due 2786 ms later, local: min_timer_delay later), delivered on
// thread-pool threads when due (a one-shot timer on the default timer queue
// starts them), and freed after every extension with the matching callback
// has seen it.
#include <windows.h>
#include "extensions/extension_record.h"

struct AgentRecord;
struct CombatState;
struct QueuedEvent;

enum {
    EXT_AREA_DELAY_MS = 2786, // squad-wide events; the player's own go after min_timer_delay
    EXT_EVENT_REVISION = 1,
};

// One record due: every loaded extension's area (local) callback sees it,
// unless the system is degraded, then the record is freed. Called on
// thread-pool threads, several records at once.
void ext_deliver_area_event(ExtensionEventRecord* record);
void ext_deliver_local_event(ExtensionEventRecord* record);

// The builders the combat code is connected to (agent_info.h).
void ext_deliver_event(CombatState* cs, const QueuedEvent* event, AgentRecord* src, AgentRecord* dst, u32 kind);
void ext_notice_squad_changed(CombatState* cs, AgentRecord* agent);
void ext_notice_member_removed(CombatState* cs, AgentRecord* agent);
void ext_notice_selection(u64 agent_id);

// Records made and not yet freed by their callback.
extern volatile LONG ext_records_pending;
