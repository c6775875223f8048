/*
 * Adds one amount to the same counter in a block's three sets, and turns kind bits into the part
 * of a statistic.
 */
#include "combat/stat_block.h"
#include <cstring>

void statset_clear(StatSet* set)
{
    memset(set, 0, sizeof(*set));
}

void statblock_add(StatBlock* block, u32 index, f32 amount)
{
    block->own_fight.v[index] += amount;
    block->squad_fight.v[index] += amount;
    block->normalized.v[index] += amount;
}

static int first_part(u8 bits, u8 players, u8 npcs, u8 gadgets)
{
    if (bits & players)
        return 0;
    if (bits & npcs)
        return 1;
    if (bits & gadgets)
        return 2;
    return -1;
}

int stat_part_outgoing(u8 kind_bits)
{
    return first_part(kind_bits, 1, 2, 4);
}

// Uses the upper bits: kind bits 10 give 0 here, 1 outgoing.
int stat_part_incoming(u8 kind_bits)
{
    return first_part(kind_bits, 8, 16, 32);
}
