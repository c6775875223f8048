#pragma once
// The handlers of the eight game messages that carry combat facts. Each
// checks the message's field count first, then decodes the fields it needs
// and calls the event producers. A field or sub-record that cannot be read
// drops the message.
#include "foundation/types.h"

struct MainState;

// Index into MainState::layout_mismatch_reported.
enum LayoutMismatchFlag : u32 {
    MISMATCH_ANY = 0,
    MISMATCH_HANDLER_FIRST = 1, // one per handler, in message-id order
    MISMATCH_MAP_LOAD = 9,
};

void message_handler_33(void* message, void* fields);
void message_handler_35(void* message, void* fields);
void message_handler_57(void* message, void* fields);
void message_handler_62(void* message, void* fields);
void message_handler_67(void* message, void* fields);
void message_handler_71(void* message, void* fields);
void message_handler_76(void* message, void* fields);
void message_handler_84(void* message, void* fields);

// Puts the eight handlers into the content set-up's table (message ids 33,
// 35, 57, 62, 67, 71, 76, 84), which the first game frame installs.
void message_handlers_connect();

// Marks a layout mismatch of its flag, with the any-mismatch flag and
// degraded mode; 1 only for the first call of that flag, which reports it.
int layout_mismatch_claim(MainState* ms, u32 flag);
