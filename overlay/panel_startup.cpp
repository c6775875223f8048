/*
 * Connects start-up and game exit to the process's one registry: construction comes first, then
 * the window sections, then the appearance, whose switch is read from the options loaded with the
 * windows.
 */
#include "overlay/panel_startup.h"
#include "foundation/main_state.h"
#include "overlay/panel_registry.h"
#include "overlay/panel_settings.h"

void* panel_startup_construct()
{
    PanelRegistry* registry = panel_registry_get();
    panel_registry_construct(registry);
    return registry;
}

void panel_startup_load_panels(const wchar_t* settings_file)
{
    if (settings_file)
        settings_load_panels(panel_registry_get(), settings_file);
}

void panel_startup_load_appearance(int reset)
{
    MainState* ms = main_state_get();
    if (ms->settings_file_path)
        panel_appearance_load(ms->settings_file_path, reset ? 1 : 0);
}

void panel_startup_save(MainState* ms)
{
    // Without a settings path or a constructed panel pool nothing is saved.
    if (ms->settings_file_path && panel_registry_get()->panels)
        settings_save_panels(panel_registry_get(), ms->settings_file_path);
}

u32 panel_startup_window_inactive()
{
    return panel_registry_get()->window_inactive;
}
