/*
 * Turns each byte list into one array and gathers pointer, length, auxiliary pattern and expected
 * count in a table whose index is the pattern's number. The macros stand before the assembler
 * guard, so both languages expand the same lists, and the C++ lengths come from sizeof, so editing
 * a list resizes its row by itself. Three numbers (23, 48 and 59) repeat the bytes of an earlier
 * one: their macros name that list and their rows point at its array. Everything here is constant,
 * so the scan threads read it without a lock.
 */
#pragma once
// The byte patterns by which the add-on finds its places in the game's code,
// in the order of the hook table, and how often each is meant to occur in the
// simulated game's image. This one file feeds both sides: the simulator's
// assembly lays its code sites down from the PATTERN_nn lists, and the add-on's
// hook table points at the arrays below, so the two cannot drift apart.
//
// Patterns are compared byte for byte: there are no wildcard bytes. Each
// pattern that is ours (not the game's well-known sequences) carries a 32-bit
// or longer immediate of no meaning, so that it cannot turn up by chance in
// compiler output; the simulator's build checks every count.
//
// Usable from C++ and from GNU assembler sources (which see only the macros).
// Keep the shape stable: names, order and meaning of every field.

#define PATTERN_COUNT 71

// Auxiliary patterns: the prologues that function-start searches walk back to,
// and the tail that ends each stored structure offset.
#define PATTERN_AUX_PUSH_RBX 0x40, 0x53, 0x48, 0x83, 0xEC, 0x20 /* push rbx; sub rsp, 0x20 */
// The other prologue, paired with rows 50, 55 and 60. pattern_apply_function_start walks down a
// byte at a time from the site and stops at the first place where the auxiliary bytes lie, so the
// wrong prologue could pass the function's own start and store the address of a lower function.
#define PATTERN_AUX_SAVE_RBX 0x48, 0x89, 0x5C, 0x24, 0x08 /* mov [rsp+8], rbx */
// pattern_collect_struct_offsets walks down through the matches of its auxiliary bytes and reads
// the four bytes below each: a match at 0x2010 gives the value at 0x200C. Slots are filled from 6
// down to 0, so they end up in address order. Each further walk starts one byte below the last
// match, and a walk that finds nothing leaves the remaining slots as they were.
#define PATTERN_AUX_OFFSET_TAIL 0x00, 0x00, 0x00, 0x00, 0x48

// Each list is bare bytes with commas and no braces, so that it fits an array initialiser as well
// as an assembler data directive.
#define PATTERN_00 0x44, 0x8B, 0xC6, 0x41, 0x8B, 0xD4, 0xFF, 0x50, 0x40
#define PATTERN_01 0x45, 0x89, 0xD3, 0xB9, 0x15, 0xA2, 0x13, 0xD8
// Shares its first three bytes with PATTERN_01. A match takes the whole length, so lists may begin
// alike, but cutting one down to the shared beginning would make it match the other's place too.
#define PATTERN_02 0x45, 0x89, 0xD3, 0xB8, 0xA7, 0x8E, 0xCA, 0x63
#define PATTERN_03 0x41, 0x81, 0xF2, 0x64, 0x59, 0x9D, 0x14, 0x90
#define PATTERN_04 0x31, 0xC9, 0x41, 0x81, 0xF3, 0x88, 0xB5, 0xC0, 0x9A
#define PATTERN_05 0x41, 0x81, 0xF2, 0x2A, 0x2B, 0x86, 0x30, 0x41, 0x81, 0xF3, 0x80, 0x72, 0x9A, 0x3B
#define PATTERN_06 0x41, 0xBA, 0x16, 0xBC, 0xD4, 0x30, 0x66, 0x90
#define PATTERN_07 0x89, 0xC9, 0xB8, 0x42, 0xE2, 0x23, 0x39
#define PATTERN_08 0x31, 0xC9, 0xB8, 0xBC, 0x3E, 0x8A, 0xDC
#define PATTERN_09 0x45, 0x31, 0xDA, 0x41, 0x81, 0xF3, 0xB3, 0x9B, 0x58, 0x18
#define PATTERN_10 0xB8, 0xEF, 0x7A, 0xA4, 0xBC, 0xB9, 0x31, 0xB2, 0x24, 0x96
#define PATTERN_11 0x45, 0x31, 0xDA, 0x41, 0xBA, 0xC2, 0x8C, 0x2A, 0x21
#define PATTERN_12 0x41, 0xBA, 0x98, 0xCF, 0x94, 0xC4, 0x4D, 0x31, 0xDA
#define PATTERN_13 0x33, 0xB3, 0x1A, 0x2E, 0x4D, 0x31, 0xDA
#define PATTERN_14 0x41, 0xBB, 0xB5, 0x4B, 0xBC, 0x83, 0x66, 0x90
// At five bytes this is one of the shortest lists. The vector search needs at least two, because
// it tests the first, second and last bytes before comparing the whole; a one-byte list would fall
// to the loop that compares position by position.
#define PATTERN_15 0xB8, 0x92, 0x95, 0x39, 0x9E
#define PATTERN_16 0x41, 0x81, 0xF3, 0x23, 0x84, 0x1F, 0xE7, 0x90
#define PATTERN_17 0x41, 0xBB, 0x44, 0x71, 0xA2, 0x32
#define PATTERN_18 0x41, 0x81, 0xF2, 0xDD, 0xB5, 0x60, 0x67, 0x66, 0x90
#define PATTERN_19 0x41, 0xBA, 0x12, 0xD8, 0xB6, 0x6B, 0x41, 0x83, 0xF3, 0x52
#define PATTERN_20 0xB8, 0x84, 0x3C, 0x72, 0x3E, 0x41, 0xBA, 0xDB, 0x96, 0x44, 0x26
#define PATTERN_21 0x41, 0x83, 0xF2, 0x67, 0xB8, 0xD4, 0x28, 0x92, 0x8C
// These bytes occur twice. The scan runs from low to high addresses, so a descriptor with
// skip_count 0 accepts the lower place and one with skip_count 1 passes it and accepts the upper.
#define PATTERN_22 0x48, 0x8B, 0x4B, 0x48, 0x8B, 0x51, 0x10, 0x85, 0xD2
// Naming the other list keeps the two equal. If their bytes differed, a number of matches to skip
// would no longer refer to the same pair of places.
#define PATTERN_23 PATTERN_22
#define PATTERN_24 0x41, 0x81, 0xF3, 0xBD, 0xAB, 0x42, 0xD5
#define PATTERN_25 0xB8, 0x99, 0x38, 0xAA, 0x71, 0x66, 0x90
// The longest list, 16 bytes. Match positions stop 32 bytes before the end of the range, so the
// last one, at length - 33, reads no further than length - 18. A list of more than 33 bytes could
// not be found at the highest positions, as its end would pass the range.
#define PATTERN_26 0xB8, 0x94, 0x60, 0x68, 0x78, 0x41, 0xBA, 0xD2, 0x38, 0xB3, 0xD5, 0xB9, 0x9C, 0x7B, 0xA0, 0x46
#define PATTERN_27 0x41, 0xBA, 0x82, 0x64, 0x76, 0xE2, 0x66, 0x90
#define PATTERN_28 0x41, 0x81, 0xF2, 0xE1, 0x18, 0x1B, 0x11, 0xB8, 0xAB, 0xE1, 0x87, 0x15
#define PATTERN_29 0x41, 0x81, 0xF3, 0x8F, 0x22, 0x5B, 0x2A
#define PATTERN_30 0xB8, 0x8E, 0xE5, 0x18, 0xC2, 0x4D, 0x31, 0xDA, 0x90
#define PATTERN_31 0x41, 0x81, 0xF2, 0x11, 0x23, 0xCA, 0xC9
#define PATTERN_32 0x41, 0xBA, 0x76, 0xB2, 0x68, 0x92, 0x41, 0xBB
#define PATTERN_33 0x41, 0xBA, 0x92, 0x34, 0x22, 0xB9, 0x66, 0x90
#define PATTERN_34 0x41, 0xBB, 0xAD, 0x71, 0x3E, 0x76, 0x66, 0x90
#define PATTERN_35 0x41, 0xBA, 0x28, 0x7C, 0xE2, 0x12
#define PATTERN_36 0xB8, 0x94, 0x3C, 0xAB, 0x78, 0x66, 0x90
#define PATTERN_37 0x41, 0xBB, 0xD7, 0x70, 0x87, 0xC4, 0x66, 0x90
// The first list whose row carries a prologue, which lets a match lie anywhere inside a function:
// a site at 0x5040 with prologues at 0x5000 and 0x4F00 gives 0x5000. The same bytes occurring
// between the true start and the site would be taken instead.
#define PATTERN_38 0x41, 0xBA, 0x3F, 0x7E, 0xEA, 0xA6, 0x4D, 0x31, 0xDA
#define PATTERN_39 0x41, 0xBA, 0x14, 0x2E, 0xD0, 0x6A, 0x41, 0xBB, 0xAD, 0x1E, 0x9F, 0x38
#define PATTERN_40 0x41, 0xBA, 0x13, 0x65, 0x7A, 0x7D
#define PATTERN_41 0xB9, 0x2A, 0xCD, 0x84, 0x96
#define PATTERN_42 0x41, 0x81, 0xF2, 0x8B, 0x85, 0x23, 0xD6, 0x4D, 0x31, 0xDA, 0xE8
#define PATTERN_43 0x41, 0xBA, 0x9E, 0xBE, 0x1C, 0x8C, 0x41, 0xBB, 0xE0, 0x4E, 0x63, 0x26
#define PATTERN_44 0x41, 0x81, 0xF2, 0xEB, 0xA7, 0x91, 0x15
#define PATTERN_45 0x41, 0xBA, 0x2B, 0x9D, 0x1C, 0xDF, 0x41, 0x81, 0xF3, 0xDC, 0xA8, 0xCA, 0x3E
#define PATTERN_46 0x41, 0xBA, 0x51, 0x54, 0x86, 0xED, 0x66, 0x90
#define PATTERN_47 0x41, 0xBB, 0x5A, 0xD6, 0x3F, 0x9C, 0x66, 0x90
// Rows 47 and 48 also share their prologue, so only the descriptor's skip_count or site_offset can
// lead them to different places.
#define PATTERN_48 PATTERN_47
#define PATTERN_49 0x41, 0xBA, 0xBB, 0x47, 0xC8, 0xE2
#define PATTERN_50 0x41, 0x81, 0xF2, 0xB5, 0x6F, 0x8F, 0x36
#define PATTERN_51 0x41, 0xBA, 0x16, 0x81, 0x8E, 0xBE, 0x41, 0xBB, 0x9D, 0x14, 0x89, 0x19, 0xE8
#define PATTERN_52 0x49, 0xBA, 0xBE, 0x74, 0xE0, 0x16, 0x89, 0xCF, 0x33, 0x74
#define PATTERN_53 0x41, 0x81, 0xF2, 0x1E, 0x7D, 0x84, 0x8F, 0x41, 0x83, 0xF3, 0xE7
#define PATTERN_54 0x41, 0xBA, 0x64, 0x8C, 0x26, 0xDD, 0x41, 0x83, 0xF3, 0x97
#define PATTERN_55 0x41, 0xBB, 0x63, 0x65, 0xE3, 0x81, 0xB8, 0x8F, 0xC0, 0xAC, 0xC1
#define PATTERN_56 0x41, 0x81, 0xF3, 0x1B, 0x5B, 0x51, 0x50
#define PATTERN_57 0x41, 0xBA, 0xD0, 0x55, 0xE7, 0xAC, 0x4D, 0x31, 0xDA
#define PATTERN_58 0x41, 0xBB, 0x5C, 0xDA, 0x26, 0xC2, 0x4D, 0x31, 0xDA
// Unlike the other two repeats, this one occurs once, so descriptors 42 and 59 both match at the
// same address and differ only by what they do from there. Neither can hide the bytes from the
// other, because pattern_attach_all waits for every scan to finish before it applies anything.
#define PATTERN_59 PATTERN_42
#define PATTERN_60 0x41, 0xBB, 0x6D, 0x13, 0x1B, 0x99, 0x66, 0x90
// Begins with the six bytes of PATTERN_AUX_PUSH_RBX, so each match is also a place where a walk
// for that prologue would stop. pattern_collect_level_functions compares the image again after the
// scan, so it needs these places still unpatched.
#define PATTERN_61 0x40, 0x53, 0x48, 0x83, 0xEC, 0x20, 0x8B, 0xD9, 0x83, 0xF9, 0x65, 0x72, 0x19
// The scan tries every address, so a list may start anywhere in the code. The descriptor's signed
// site_offset then leads from the match to the site: a match at 0x2000 with offset -3 gives
// 0x1FFD. Adding or dropping leading bytes here therefore means changing that offset by as much.
#define PATTERN_62 0x01, 0x00, 0x00, 0x41, 0xBA, 0x9D, 0xDE, 0xAB, 0x9D
#define PATTERN_63 0x49, 0xBA, 0xB1, 0xEF, 0x8D
#define PATTERN_64 0xB8, 0x8B, 0xC4, 0x1B, 0xD2
#define PATTERN_65 0x41, 0xBB, 0x73, 0x2A, 0xA8, 0x3E, 0x41, 0xBA, 0x2D, 0x2E, 0x8C, 0xAC
#define PATTERN_66 0x41, 0x81, 0xF2, 0xEE, 0xD9, 0x54, 0x3D, 0x41, 0x83, 0xF3, 0xDC
#define PATTERN_67 0x41, 0xBA, 0x7C, 0x2C, 0xDD, 0xA4, 0x4D, 0x31, 0xDA
#define PATTERN_68 0x41, 0xBB, 0xAB, 0x83, 0x83, 0xDB, 0x4D, 0x31, 0xDA
#define PATTERN_69 0x28, 0xB8, 0xC0, 0x47, 0xB2
// Zero pairs like the first two bytes can fill long runs of an image, so here the test of the last
// byte, 0xE8, spares the scan many full compares.
#define PATTERN_70 0x00, 0x00, 0x00, 0xB2, 0x5C, 0x48, 0x8D, 0x4D, 0x40, 0xE8

// The scan itself does not use these counts; it stops at the accepted match. A descriptor that
// skips s matches needs at least s + 1 of them: with skip_count 1 and a single match, site is set
// but found stays 0.
#define PATTERN_00_OCCURS 1
#define PATTERN_01_OCCURS 1
#define PATTERN_02_OCCURS 1
#define PATTERN_03_OCCURS 1
#define PATTERN_04_OCCURS 1
#define PATTERN_05_OCCURS 1
#define PATTERN_06_OCCURS 1
#define PATTERN_07_OCCURS 1
#define PATTERN_08_OCCURS 1
#define PATTERN_09_OCCURS 1
#define PATTERN_10_OCCURS 1
#define PATTERN_11_OCCURS 1
#define PATTERN_12_OCCURS 1
#define PATTERN_13_OCCURS 1
#define PATTERN_14_OCCURS 1
#define PATTERN_15_OCCURS 1
#define PATTERN_16_OCCURS 1
#define PATTERN_17_OCCURS 1
#define PATTERN_18_OCCURS 1
#define PATTERN_19_OCCURS 1
#define PATTERN_20_OCCURS 1
#define PATTERN_21_OCCURS 1
// The count belongs to the bytes and not to the row: 22 and 23 both say 2 for the same two places,
// not for four.
#define PATTERN_22_OCCURS 2
#define PATTERN_23_OCCURS 2
#define PATTERN_24_OCCURS 1
#define PATTERN_25_OCCURS 1
#define PATTERN_26_OCCURS 1
#define PATTERN_27_OCCURS 1
#define PATTERN_28_OCCURS 1
#define PATTERN_29_OCCURS 1
#define PATTERN_30_OCCURS 1
#define PATTERN_31_OCCURS 1
#define PATTERN_32_OCCURS 1
#define PATTERN_33_OCCURS 1
#define PATTERN_34_OCCURS 1
#define PATTERN_35_OCCURS 1
#define PATTERN_36_OCCURS 1
#define PATTERN_37_OCCURS 1
#define PATTERN_38_OCCURS 1
#define PATTERN_39_OCCURS 1
#define PATTERN_40_OCCURS 1
#define PATTERN_41_OCCURS 1
#define PATTERN_42_OCCURS 1
#define PATTERN_43_OCCURS 1
#define PATTERN_44_OCCURS 1
#define PATTERN_45_OCCURS 1
#define PATTERN_46_OCCURS 1
// Another site with these bytes means raising both this count and the next, since the two name one
// list.
#define PATTERN_47_OCCURS 2
#define PATTERN_48_OCCURS 2
#define PATTERN_49_OCCURS 1
#define PATTERN_50_OCCURS 1
#define PATTERN_51_OCCURS 1
#define PATTERN_52_OCCURS 1
#define PATTERN_53_OCCURS 1
#define PATTERN_54_OCCURS 1
#define PATTERN_55_OCCURS 1
#define PATTERN_56_OCCURS 1
#define PATTERN_57_OCCURS 1
#define PATTERN_58_OCCURS 1
#define PATTERN_59_OCCURS 1
#define PATTERN_60_OCCURS 1
// Counting the site as match 1, pattern_collect_level_functions looks for matches 2 to 10 and
// stores 7 to 10 in slots 0 to 3. With only eight matches it would fill slots 0 and 1 and return,
// leaving the other two untouched.
#define PATTERN_61_OCCURS 10
#define PATTERN_62_OCCURS 1
#define PATTERN_63_OCCURS 1
#define PATTERN_64_OCCURS 1
#define PATTERN_65_OCCURS 1
#define PATTERN_66_OCCURS 1
#define PATTERN_67_OCCURS 1
#define PATTERN_68_OCCURS 1
#define PATTERN_69_OCCURS 1
#define PATTERN_70_OCCURS 1

#ifndef __ASSEMBLER__
#include "foundation/types.h"

// One row of the table. It owns nothing: both pointers lead to arrays that live as long as the
// program, so they stay valid for scans on other threads.
struct PatternBytes {
    const u8* bytes;
    // Size in bytes, with no terminator. A length of 0 makes pattern_scan_range return at once,
    // with found left at 0.
    u32 length;
    const u8* aux;      // auxiliary pattern of a function-start or offset walk, or null
    // Goes with aux: 0 where that is null. As a descriptor's code_length, 0 makes
    // pattern_apply_function_start store the site itself without a walk.
    u32 aux_length;
    u32 occurs;         // how often the pattern occurs in the simulated game's image
};

// Function-start walks read the image while the table is being applied in order. A prologue that
// an earlier row has already overwritten would no longer match, and the walk would go on below it.
inline constexpr u8 pattern_aux_push_rbx[] = {PATTERN_AUX_PUSH_RBX};
inline constexpr u8 pattern_aux_save_rbx[] = {PATTERN_AUX_SAVE_RBX};
inline constexpr u8 pattern_aux_offset_tail[] = {PATTERN_AUX_OFFSET_TAIL};

// Being inline, each array is one object shared by all sources that include this header, and
// constexpr makes it ready before any start-up code runs.
inline constexpr u8 pattern_00[] = {PATTERN_00};
inline constexpr u8 pattern_01[] = {PATTERN_01};
inline constexpr u8 pattern_02[] = {PATTERN_02};
inline constexpr u8 pattern_03[] = {PATTERN_03};
inline constexpr u8 pattern_04[] = {PATTERN_04};
inline constexpr u8 pattern_05[] = {PATTERN_05};
inline constexpr u8 pattern_06[] = {PATTERN_06};
inline constexpr u8 pattern_07[] = {PATTERN_07};
inline constexpr u8 pattern_08[] = {PATTERN_08};
inline constexpr u8 pattern_09[] = {PATTERN_09};
inline constexpr u8 pattern_10[] = {PATTERN_10};
inline constexpr u8 pattern_11[] = {PATTERN_11};
inline constexpr u8 pattern_12[] = {PATTERN_12};
inline constexpr u8 pattern_13[] = {PATTERN_13};
inline constexpr u8 pattern_14[] = {PATTERN_14};
inline constexpr u8 pattern_15[] = {PATTERN_15};
inline constexpr u8 pattern_16[] = {PATTERN_16};
inline constexpr u8 pattern_17[] = {PATTERN_17};
inline constexpr u8 pattern_18[] = {PATTERN_18};
inline constexpr u8 pattern_19[] = {PATTERN_19};
inline constexpr u8 pattern_20[] = {PATTERN_20};
inline constexpr u8 pattern_21[] = {PATTERN_21};
inline constexpr u8 pattern_22[] = {PATTERN_22};
// There is no pattern_23 array, since row 23 points at pattern_22.
inline constexpr u8 pattern_24[] = {PATTERN_24};
inline constexpr u8 pattern_25[] = {PATTERN_25};
inline constexpr u8 pattern_26[] = {PATTERN_26};
inline constexpr u8 pattern_27[] = {PATTERN_27};
inline constexpr u8 pattern_28[] = {PATTERN_28};
inline constexpr u8 pattern_29[] = {PATTERN_29};
inline constexpr u8 pattern_30[] = {PATTERN_30};
inline constexpr u8 pattern_31[] = {PATTERN_31};
inline constexpr u8 pattern_32[] = {PATTERN_32};
inline constexpr u8 pattern_33[] = {PATTERN_33};
inline constexpr u8 pattern_34[] = {PATTERN_34};
inline constexpr u8 pattern_35[] = {PATTERN_35};
inline constexpr u8 pattern_36[] = {PATTERN_36};
inline constexpr u8 pattern_37[] = {PATTERN_37};
inline constexpr u8 pattern_38[] = {PATTERN_38};
inline constexpr u8 pattern_39[] = {PATTERN_39};
inline constexpr u8 pattern_40[] = {PATTERN_40};
inline constexpr u8 pattern_41[] = {PATTERN_41};
inline constexpr u8 pattern_42[] = {PATTERN_42};
inline constexpr u8 pattern_43[] = {PATTERN_43};
inline constexpr u8 pattern_44[] = {PATTERN_44};
inline constexpr u8 pattern_45[] = {PATTERN_45};
inline constexpr u8 pattern_46[] = {PATTERN_46};
inline constexpr u8 pattern_47[] = {PATTERN_47};
// Serves rows 47 and 48.
inline constexpr u8 pattern_49[] = {PATTERN_49};
inline constexpr u8 pattern_50[] = {PATTERN_50};
inline constexpr u8 pattern_51[] = {PATTERN_51};
inline constexpr u8 pattern_52[] = {PATTERN_52};
inline constexpr u8 pattern_53[] = {PATTERN_53};
inline constexpr u8 pattern_54[] = {PATTERN_54};
inline constexpr u8 pattern_55[] = {PATTERN_55};
inline constexpr u8 pattern_56[] = {PATTERN_56};
inline constexpr u8 pattern_57[] = {PATTERN_57};
inline constexpr u8 pattern_58[] = {PATTERN_58};
inline constexpr u8 pattern_60[] = {PATTERN_60};
inline constexpr u8 pattern_61[] = {PATTERN_61};
inline constexpr u8 pattern_62[] = {PATTERN_62};
inline constexpr u8 pattern_63[] = {PATTERN_63};
inline constexpr u8 pattern_64[] = {PATTERN_64};
inline constexpr u8 pattern_65[] = {PATTERN_65};
inline constexpr u8 pattern_66[] = {PATTERN_66};
inline constexpr u8 pattern_67[] = {PATTERN_67};
inline constexpr u8 pattern_68[] = {PATTERN_68};
inline constexpr u8 pattern_69[] = {PATTERN_69};
inline constexpr u8 pattern_70[] = {PATTERN_70};

// A row's position is its number; the trailing comments do not enforce it, so a row inserted in
// the middle shifts all later ones. Too many rows fail to compile, but a missing one leaves a
// zeroed last row, with a null pattern of length 0 that is never found. Rows 23, 48 and 59 reuse
// an earlier array yet name their own count.
inline constexpr PatternBytes pattern_bytes_table[PATTERN_COUNT] = {
    {pattern_00, sizeof(pattern_00), nullptr, 0, PATTERN_00_OCCURS}, // 0
    {pattern_01, sizeof(pattern_01), nullptr, 0, PATTERN_01_OCCURS}, // 1
    {pattern_02, sizeof(pattern_02), nullptr, 0, PATTERN_02_OCCURS}, // 2
    {pattern_03, sizeof(pattern_03), nullptr, 0, PATTERN_03_OCCURS}, // 3
    {pattern_04, sizeof(pattern_04), nullptr, 0, PATTERN_04_OCCURS}, // 4
    {pattern_05, sizeof(pattern_05), nullptr, 0, PATTERN_05_OCCURS}, // 5
    {pattern_06, sizeof(pattern_06), nullptr, 0, PATTERN_06_OCCURS}, // 6
    {pattern_07, sizeof(pattern_07), nullptr, 0, PATTERN_07_OCCURS}, // 7
    {pattern_08, sizeof(pattern_08), nullptr, 0, PATTERN_08_OCCURS}, // 8
    {pattern_09, sizeof(pattern_09), nullptr, 0, PATTERN_09_OCCURS}, // 9
    {pattern_10, sizeof(pattern_10), nullptr, 0, PATTERN_10_OCCURS}, // 10
    {pattern_11, sizeof(pattern_11), nullptr, 0, PATTERN_11_OCCURS}, // 11
    {pattern_12, sizeof(pattern_12), nullptr, 0, PATTERN_12_OCCURS}, // 12
    {pattern_13, sizeof(pattern_13), nullptr, 0, PATTERN_13_OCCURS}, // 13
    {pattern_14, sizeof(pattern_14), nullptr, 0, PATTERN_14_OCCURS}, // 14
    {pattern_15, sizeof(pattern_15), nullptr, 0, PATTERN_15_OCCURS}, // 15
    {pattern_16, sizeof(pattern_16), nullptr, 0, PATTERN_16_OCCURS}, // 16
    {pattern_17, sizeof(pattern_17), nullptr, 0, PATTERN_17_OCCURS}, // 17
    {pattern_18, sizeof(pattern_18), nullptr, 0, PATTERN_18_OCCURS}, // 18
    {pattern_19, sizeof(pattern_19), nullptr, 0, PATTERN_19_OCCURS}, // 19
    {pattern_20, sizeof(pattern_20), nullptr, 0, PATTERN_20_OCCURS}, // 20
    {pattern_21, sizeof(pattern_21), nullptr, 0, PATTERN_21_OCCURS}, // 21
    {pattern_22, sizeof(pattern_22), nullptr, 0, PATTERN_22_OCCURS}, // 22
    {pattern_22, sizeof(pattern_22), nullptr, 0, PATTERN_23_OCCURS}, // 23
    {pattern_24, sizeof(pattern_24), nullptr, 0, PATTERN_24_OCCURS}, // 24
    {pattern_25, sizeof(pattern_25), nullptr, 0, PATTERN_25_OCCURS}, // 25
    {pattern_26, sizeof(pattern_26), nullptr, 0, PATTERN_26_OCCURS}, // 26
    {pattern_27, sizeof(pattern_27), nullptr, 0, PATTERN_27_OCCURS}, // 27
    {pattern_28, sizeof(pattern_28), nullptr, 0, PATTERN_28_OCCURS}, // 28
    {pattern_29, sizeof(pattern_29), nullptr, 0, PATTERN_29_OCCURS}, // 29
    {pattern_30, sizeof(pattern_30), nullptr, 0, PATTERN_30_OCCURS}, // 30
    {pattern_31, sizeof(pattern_31), nullptr, 0, PATTERN_31_OCCURS}, // 31
    {pattern_32, sizeof(pattern_32), nullptr, 0, PATTERN_32_OCCURS}, // 32
    {pattern_33, sizeof(pattern_33), nullptr, 0, PATTERN_33_OCCURS}, // 33
    {pattern_34, sizeof(pattern_34), nullptr, 0, PATTERN_34_OCCURS}, // 34
    {pattern_35, sizeof(pattern_35), nullptr, 0, PATTERN_35_OCCURS}, // 35
    {pattern_36, sizeof(pattern_36), nullptr, 0, PATTERN_36_OCCURS}, // 36
    {pattern_37, sizeof(pattern_37), nullptr, 0, PATTERN_37_OCCURS}, // 37
    {pattern_38, sizeof(pattern_38), pattern_aux_push_rbx, sizeof(pattern_aux_push_rbx), PATTERN_38_OCCURS}, // 38
    {pattern_39, sizeof(pattern_39), nullptr, 0, PATTERN_39_OCCURS}, // 39
    {pattern_40, sizeof(pattern_40), nullptr, 0, PATTERN_40_OCCURS}, // 40
    {pattern_41, sizeof(pattern_41), nullptr, 0, PATTERN_41_OCCURS}, // 41
    {pattern_42, sizeof(pattern_42), nullptr, 0, PATTERN_42_OCCURS}, // 42
    {pattern_43, sizeof(pattern_43), pattern_aux_push_rbx, sizeof(pattern_aux_push_rbx), PATTERN_43_OCCURS}, // 43
    {pattern_44, sizeof(pattern_44), nullptr, 0, PATTERN_44_OCCURS}, // 44
    {pattern_45, sizeof(pattern_45), pattern_aux_push_rbx, sizeof(pattern_aux_push_rbx), PATTERN_45_OCCURS}, // 45
    {pattern_46, sizeof(pattern_46), pattern_aux_push_rbx, sizeof(pattern_aux_push_rbx), PATTERN_46_OCCURS}, // 46
    {pattern_47, sizeof(pattern_47), pattern_aux_push_rbx, sizeof(pattern_aux_push_rbx), PATTERN_47_OCCURS}, // 47
    {pattern_47, sizeof(pattern_47), pattern_aux_push_rbx, sizeof(pattern_aux_push_rbx), PATTERN_48_OCCURS}, // 48
    {pattern_49, sizeof(pattern_49), pattern_aux_push_rbx, sizeof(pattern_aux_push_rbx), PATTERN_49_OCCURS}, // 49
    {pattern_50, sizeof(pattern_50), pattern_aux_save_rbx, sizeof(pattern_aux_save_rbx), PATTERN_50_OCCURS}, // 50
    {pattern_51, sizeof(pattern_51), nullptr, 0, PATTERN_51_OCCURS}, // 51
    {pattern_52, sizeof(pattern_52), pattern_aux_push_rbx, sizeof(pattern_aux_push_rbx), PATTERN_52_OCCURS}, // 52
    {pattern_53, sizeof(pattern_53), pattern_aux_push_rbx, sizeof(pattern_aux_push_rbx), PATTERN_53_OCCURS}, // 53
    {pattern_54, sizeof(pattern_54), nullptr, 0, PATTERN_54_OCCURS}, // 54
    {pattern_55, sizeof(pattern_55), pattern_aux_save_rbx, sizeof(pattern_aux_save_rbx), PATTERN_55_OCCURS}, // 55
    {pattern_56, sizeof(pattern_56), pattern_aux_push_rbx, sizeof(pattern_aux_push_rbx), PATTERN_56_OCCURS}, // 56
    {pattern_57, sizeof(pattern_57), nullptr, 0, PATTERN_57_OCCURS}, // 57
    {pattern_58, sizeof(pattern_58), nullptr, 0, PATTERN_58_OCCURS}, // 58
    {pattern_42, sizeof(pattern_42), nullptr, 0, PATTERN_59_OCCURS}, // 59
    {pattern_60, sizeof(pattern_60), pattern_aux_save_rbx, sizeof(pattern_aux_save_rbx), PATTERN_60_OCCURS}, // 60
    {pattern_61, sizeof(pattern_61), nullptr, 0, PATTERN_61_OCCURS}, // 61
    {pattern_62, sizeof(pattern_62), nullptr, 0, PATTERN_62_OCCURS}, // 62
    {pattern_63, sizeof(pattern_63), nullptr, 0, PATTERN_63_OCCURS}, // 63
    {pattern_64, sizeof(pattern_64), pattern_aux_offset_tail, sizeof(pattern_aux_offset_tail), PATTERN_64_OCCURS}, // 64
    {pattern_65, sizeof(pattern_65), nullptr, 0, PATTERN_65_OCCURS}, // 65
    {pattern_66, sizeof(pattern_66), nullptr, 0, PATTERN_66_OCCURS}, // 66
    {pattern_67, sizeof(pattern_67), nullptr, 0, PATTERN_67_OCCURS}, // 67
    {pattern_68, sizeof(pattern_68), nullptr, 0, PATTERN_68_OCCURS}, // 68
    {pattern_69, sizeof(pattern_69), nullptr, 0, PATTERN_69_OCCURS}, // 69
    {pattern_70, sizeof(pattern_70), nullptr, 0, PATTERN_70_OCCURS}, // 70
};
#endif
