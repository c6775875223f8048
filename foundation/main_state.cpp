#include "foundation/main_state.h"

// Zero at module attach; start-up clears it again and fills it.
static MainState main_state;

MainState* main_state_get()
{
    return &main_state;
}
