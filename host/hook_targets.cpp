/*
 * Defines the callback table, zeroed at load by static storage.
 */
#include "host/hook_targets.h"

HookCallback volatile hook_targets[HOOK_TARGET_COUNT];
