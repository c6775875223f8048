#pragma once
// The 64-byte combat event is a file and wire format (combat logs, extensions),
// so every offset below is binding. The 128-byte queued record carries it to
// the worker thread together with the routing data that processing fills in;
// every event list keeps whole 128-byte copies.
#include <cstddef>
#include "foundation/types.h"

#pragma pack(push, 1)
struct CombatEvent {
    u64 time;      // millisecond tick at which the producer queued it; stamped last
    u64 src_agent; // while queued an AgentRecord pointer or a value; then the agent id
    u64 dst_agent;
    i32 value;
    i32 buff_dmg;
    u32 overstack;
    u32 skill_id;
    u16 src_instance;
    u16 dst_instance;
    u16 src_master_instance;
    u16 dst_master_instance;
    u8 iff; // 0 friendly, 1 hostile, 2 unknown
    u8 buff;
    u8 result;
    u8 activation;
    u8 buff_remove;
    u8 src_healthy;
    u8 dst_wounded;
    u8 moving;
    u8 state_change;
    u8 facing_angle;
    u8 shield_active;
    u8 extra;
    u32 stack_id;
};

struct QueuedEvent {
    CombatEvent ev;
    u64 src_master_id;
    u64 dst_master_id;
    u16 src_species;
    u16 dst_species;
    u16 src_kind;
    u16 dst_kind;
    u16 graph_src_row;
    u16 graph_dst_row;
    u8 direction;
    u8 direction_target;
    u8 self_direction;
    u8 self_direction_target;
    u8 selector;
    u8 self_selector;
    u8 self_targeted;
    u8 category;
    u8 kind_bits;
    u8 src_subgroup;
    u8 dst_subgroup;
    u8 src_logged;
    u8 dst_logged;
    u8 src_has_master;
    u8 dst_has_master;
    u8 dst_defended;
    u8 skill_is_buff;
    u8 squad_acts;
    u8 both_in_range;
    u8 preset;
    u8 not_logged;
    u8 not_map_logged;
    u8 not_for_extensions;
    u8 not_counted;
    u8 not_in_squad_list;
    u8 src_is_value;
    u8 dst_is_value;
    u8 squad_side;
    u8 local_delivery;
    u8 defer_to_fight_end;
    u8 keep_if_agent_logged;
    // The Area Graphs build's scratch on pool copies: the pass whose rows
    // graph_src_row and graph_dst_row hold (GRAPH_ROW_NONE: no player).
    u32 graph_pass_stamp;
    u8 reserved[1];
};
#pragma pack(pop)

static_assert(sizeof(CombatEvent) == 64, "CombatEvent is 64 bytes");
static_assert(sizeof(QueuedEvent) == 128, "QueuedEvent is 128 bytes");
static_assert(offsetof(CombatEvent, value) == 24 && offsetof(CombatEvent, skill_id) == 36, "CombatEvent amounts");
static_assert(offsetof(CombatEvent, src_instance) == 40 && offsetof(CombatEvent, dst_master_instance) == 46, "instance ids");
static_assert(offsetof(CombatEvent, iff) == 48 && offsetof(CombatEvent, state_change) == 56, "flag bytes");
static_assert(offsetof(CombatEvent, extra) == 59 && offsetof(CombatEvent, stack_id) == 60, "tail");
static_assert(offsetof(QueuedEvent, src_master_id) == 64 && offsetof(QueuedEvent, src_species) == 80, "routing ids");
static_assert(offsetof(QueuedEvent, direction) == 92 && offsetof(QueuedEvent, keep_if_agent_logged) == 122, "routing bytes");
static_assert(offsetof(QueuedEvent, graph_pass_stamp) == 123, "graph scratch");

enum { GRAPH_ROW_NONE = 0xFFFF };

// Agent kinds as the game reports them.
enum AgentKind : u16 {
    AGENT_KIND_PLAYER = 0x3000,
    AGENT_KIND_CHARACTER = 0x2000,
    AGENT_KIND_GADGET = 10,
    AGENT_KIND_ATTACK_TARGET = 11,
};

enum StateChange : u8 {
    SC_NONE = 0,
    SC_ENTER_COMBAT = 1,
    SC_EXIT_COMBAT = 2,
    SC_CHANGE_UP = 3,
    SC_CHANGE_DEAD = 4,
    SC_CHANGE_DOWN = 5,
    SC_AGENT_ADDED = 6,
    SC_AGENT_REMOVED = 7,
    SC_HEALTH_UPDATE = 8,
    SC_LOG_START = 9,
    SC_LOG_END = 10,
    SC_AGENT_STATE = 11,
    SC_MAX_HEALTH_UPDATE = 12,
    SC_POINT_OF_VIEW = 13,
    SC_HEADER_VALUE = 14,
    SC_GAME_BUILD = 15,
    SC_MAP_VALUE = 16,
    SC_MESSAGE_PAIR = 17,
    SC_BUFF_STACK_REPORT = 18,
    SC_POSITION = 19,
    SC_VELOCITY = 20,
    SC_FACING = 21,
    SC_TEAM_CHANGE = 22,
    SC_TARGET_OWNER = 23,
    SC_TARGETABLE = 24,
    SC_MAP_ID = 25,
    SC_BUFF_ACTIVATED = 27,
    SC_BUFF_RESET = 28,
    SC_GUILD = 29,
    SC_META_30 = 30,
    SC_META_31 = 31,
    SC_META_32 = 32,
    SC_META_33 = 33,
    SC_DEFIANCE_STATE = 34,
    SC_DEFIANCE_PERCENT = 35,
    SC_META_36 = 36,
    SC_FRAME_SAMPLE = 37,
    SC_BARRIER_UPDATE = 38,
    SC_FIRST_SQUAD_DAMAGE = 39,
    SC_EXTENSION_EVENT = 40,
    SC_DEFERRED_EVENT = 41,
    SC_TICK_EPOCH = 42,
    SC_TICK_RATE_LOW = 43,
    SC_META_46 = 46,
    SC_COMBAT_TARGET = 47,
    SC_COMBAT_TICK = 48,
    SC_EXTENSION_SKILL_EVENT = 49,
    SC_MESSAGE_VALUE = 50,
    SC_LOCATED_EVENT = 51,
    SC_FIGHT_MARKERS = 52,
    SC_SQUAD_MARKER = 53,
    SC_BUILD_TEXT = 54,
    SC_MESSAGE_VALUE_2 = 55,
    SC_STUNBREAK = 56,
};

enum EventCategory : u8 {
    CAT_STATECHANGE = 1,
    CAT_ACTIVATION = 2,
    CAT_BUFFREMOVE = 3,
    CAT_BUFFAPPLY = 4,
    CAT_BUFFDAMAGE = 5,
    CAT_BUFFHEAL = 6,
    CAT_STRIKEDAMAGE = 7,
    CAT_STRIKEHEAL = 8,
    CAT_DEFIANCE = 9,
    CAT_PSEUDO_HIT = 10,
    CAT_CROWD_CONTROL = 11,
};

enum { SKILL_CROWD_CONTROL = 23299, SKILL_PSEUDO_KILL = 23288, SKILL_PSEUDO_DOWN = 23289 };

// The category of an ordinary (non-local) event, by the first rule that matches.
u8 event_category(const CombatEvent* ev);
// Local combat-text events split buffs and strikes by the sign of their amount.
u8 event_category_local(const CombatEvent* ev);

// Marks the state changes that belong in per-agent fight pools and stay out of
// the squad list; code 0 is marked so that ordinary events pass the same test.
void state_change_marks_fill(u8 marks[256]);

// Freed records kept for the producers, at most (below the 16-bit depth of
// the lock-free stack that keeps them).
enum { QUEUED_EVENT_SPARE_MAX = 49152 };
// A zero-filled queued record, uncounted: the worker thread frees it.
QueuedEvent* queued_event_alloc();
void queued_event_free(QueuedEvent* qe);
// For the one thread that processes events: the record waits in a short
// chain that reaches the producers whole (at most this many held back).
enum { QUEUED_EVENT_CHAIN = 32 };
void queued_event_free_processed(QueuedEvent* qe);
// Stamps the tick last, after every other field: a reader that sees a time
// sees a complete record.
void queued_event_stamp(QueuedEvent* qe);
