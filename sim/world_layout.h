#pragma once
// The simulated game's object layouts that its code carries in its bytes:
// structure offsets and function-table offsets the add-on copies from the
// game's code by pattern. game_sites.S lays these values into its code and the
// world's objects (world_objects.cpp) are built with the same values, so that
// what the add-on learns by scan is what the objects really hold.
//
// Usable from C++ and from GNU assembler sources (plain defines only).

// Function-table byte offsets.
#define SIM_VT_CHARACTER_GET_PLAYER 0x1A8
#define SIM_VT_CHARACTER_GET_MASTER 0x1B8
#define SIM_VT_ROSTER_FIND_PLAYER 0x2D0
#define SIM_VT_TRANSFORM_READERS 0x148   // velocity; facing at -8, position at +0x38
#define SIM_VT_PLAYER_GET_BUILD 0x3C0
#define SIM_VT_PLAYER_GET_GUILD 0x58     // one byte in the game's code
#define SIM_VT_OBJECT_GET_AGENT 0x10     // fixed, not found by pattern

// The content tables in the game context.
#define SIM_CONTEXT_CONTENT_TABLES 0x98

// Character structure offsets. The link offset's upper three bytes open a
// pattern (01 00 00), so only its low byte may change.
#define SIM_CHARACTER_LINK 0x180
#define SIM_CHARACTER_STATE 0x3B0
#define SIM_CHARACTER_O0 0x1E0
#define SIM_CHARACTER_O1 0x1F8
#define SIM_CHARACTER_O2 0x208
#define SIM_CHARACTER_O3 0x218
#define SIM_CHARACTER_O4 0x228
#define SIM_CHARACTER_O5 0x238
#define SIM_CHARACTER_O6 0x248

// The u16 that the add-on reads at a pattern-found offset of an object.
#define SIM_OBJECT_U16 0x1F4

// Row stride of the game's value rows: the first byte of its pattern.
#define SIM_VALUE_ROW_STRIDE 0x28
