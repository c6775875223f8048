#pragma once
// The simulated game's error paths, as the game takes them: its assertion
// handler, an unhandled fault caught by its unhandled-exception filter, and
// its fatal shutdown, each going on to its crash-report generator with a
// context; the generator alone as well. Chosen on the command line:
//
//   --crash assert|fault|fatal|report [--crash-frame N]
//
// taken during frame N (default 10).
#include "foundation/types.h"

// Takes the option at argv[i] when it is one of these: the number of
// arguments used (1 or 2), 0 when it is not one, -1 when its value is wrong.
int sim_error_paths_option(const wchar_t* arg, const wchar_t* value);
// Installs the game's unhandled-exception filter; before the first frame.
void sim_error_paths_install();
// Called after each frame with the number of frames run.
void sim_error_paths_after_frame(u32 frames);
