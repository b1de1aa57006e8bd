#pragma once
// Each subsystem's command registrations (src/lib/commands/*.cpp). They are called in the order the
// commands stand in the table, so a subsystem whose commands are not side by side has several.
#include "lib/dispatch.hpp"

namespace vessa::lib {

void add_update_commands(CommandTable& table);              // files.cpp
void add_app_version_command(CommandTable& table);          // shell.cpp
void add_scheduler_commands(CommandTable& table);           // scheduler.cpp
void add_reading_commands(CommandTable& table);             // library.cpp
void add_search_commands(CommandTable& table);              // search.cpp
void add_clip_and_flashcard_commands(CommandTable& table);  // library.cpp
void add_research_commands(CommandTable& table);            // research.cpp
void add_intelligence_commands(CommandTable& table);        // intelligence.cpp
void add_workspace_commands(CommandTable& table);           // workspaces.cpp
void add_library_record_commands(CommandTable& table);      // library.cpp
void add_bridge_commands(CommandTable& table);              // extension_bridge.cpp
void add_files_commands(CommandTable& table);               // files.cpp
void add_note_export_commands(CommandTable& table);         // note_export.cpp
void add_model_asset_commands(CommandTable& table);         // model_assets.cpp
void add_shell_commands(CommandTable& table);               // shell.cpp
void add_paper_commands(CommandTable& table);               // paper.cpp
void add_shell_state_loader(CommandTable& table);           // shell.cpp
// The window's own commands, beyond the specified ones (listed in the README).
void add_window_library_commands(CommandTable& table);  // window_library.cpp
void add_window_commands(CommandTable& table);          // window.cpp

}  // namespace vessa::lib
