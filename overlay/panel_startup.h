#pragma once
// What start-up and the game exit call of the window registry and its
// persistence, in the shapes start-up's connection points take. All work on
// the process's registry and the settings file in MainState.
#include "foundation/types.h"

struct MainState;

// Constructs the process's PanelRegistry (the six fixed windows) and returns it.
void* panel_startup_construct();
// The window sections of the settings file, before the pattern scan.
void panel_startup_load_panels(const wchar_t* settings_file);
// The appearance blobs (with the options window's advanced style switch on
// and reset 0), after the session settings.
void panel_startup_load_appearance(int reset);
// At game exit, after the session settings: the appearance blobs, then every
// persisted window's section.
void panel_startup_save(MainState* ms);
// The registry's flag: the game window is inactive or minimised.
u32 panel_startup_window_inactive();
