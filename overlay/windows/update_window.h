#pragma once
// The update notice window "vercheck": the server's build and the running
// one, the download of the new build started on its first frame, and the
// button that hands the game over to close-and-update once the download is
// verified and the character is out of combat. What failed is shown in the
// window in place of the button.
#include "foundation/types.h"

struct PanelRecord;

void update_notice_window_draw(PanelRecord* panel, u32 ui_allowed, u32 in_combat);

// What the button checks and starts; tests put their own in place.
struct UpdateWindowPoints {
    // The update file carries the close-and-update entry (read as data).
    int (*has_entry)(const wchar_t* update_path);
    // Starts close-and-update; 0 with the reason in error when it failed.
    int (*close_and_update)(char* error, u32 error_size);
};
extern UpdateWindowPoints update_window_points;

// Sets the window kind's draw callback in the process's registry.
void update_window_connect();
