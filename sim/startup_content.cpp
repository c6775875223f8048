#include "sim/startup_content.h"

extern "C" void* sim_impl_get_context();

namespace {

const u32 context_content_tables = 0x98; // the field sim_context_content_tables reads
const u32 check_kind = 311, check_id = 9;
const u32 check_value_offset = 0xA8;

alignas(16) u8 content_tables[64];
alignas(16) u8 check_record[256];

} // namespace

// Plain stores, no runtime-library calls: tests run this in a mapped image
// whose imports are not bound.
void sim_startup_content_set_up(u32 mismatch)
{
    *(u16*)(check_record + check_value_offset) = mismatch ? 3 : 4;
    *(void**)((u8*)sim_impl_get_context() + context_content_tables) = content_tables;
}

// The game looks content up in the tables' lookup part (tables + 8).
void* sim_startup_content_lookup(void* tables, u32 kind, u32 id)
{
    if (tables != content_tables + 8)
        return nullptr;
    if (kind == check_kind && id == check_id)
        return check_record;
    return nullptr;
}
