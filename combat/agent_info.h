#pragma once
// What extensions are told about an agent, and the connection points through
// which the combat code hands events and notices on to them. The record
// layout is an interface with DLLs we do not write; the delivery itself is
// built above this layer and connected at start-up.
#include "foundation/types.h"

struct AgentRecord;
struct CombatState;
struct QueuedEvent;

#pragma pack(push, 8)
struct AgentInfo {
    const char* name;
    u64 id;
    u32 prof;  // players: profession; others: species (upper 16 bits set for gadgets and attack targets)
    u32 elite; // players: elite specialisation id; others: all bits set
    u32 self;  // players: 1 for the local player's own character
    u16 team;  // characters: the game's team id
    u16 reserved_30;
};
#pragma pack(pop)
static_assert(sizeof(AgentInfo) == 32, "extension interface");

// Fills info from the agent as it is now. The name points into the agent's
// own buffer: whoever keeps the info beyond this moment copies it. A player
// outside the squad is told without a name and with its profession as id.
void agent_fill_info(CombatState* cs, AgentRecord* agent, AgentInfo* info);

enum ExtensionDeliveryKind : u32 { DELIVER_AREA = 0, DELIVER_LOCAL = 1 };

// Null entries deliver nothing. Each builds its records at once, so that
// what extensions see is what was true when the event was processed.
struct ExtensionHandover {
    // One event; src and dst are the event's agents (the none agent for a
    // value side), both null for a copy delivered without agent descriptions.
    void (*event)(CombatState* cs, const QueuedEvent* event, AgentRecord* src, AgentRecord* dst, u32 kind);
    // A player joined or left the squad (its squad fields already updated).
    void (*squad_changed)(CombatState* cs, AgentRecord* agent);
    // A squad member is being removed.
    void (*member_removed)(CombatState* cs, AgentRecord* agent);
};
extern ExtensionHandover extension_handover;

// Whether any loaded extension takes combat events; nothing is built otherwise.
int extensions_want_combat();
