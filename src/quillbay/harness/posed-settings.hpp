#pragma once
// The settings pane of a shot put in its state through what the pane reads: the system's
// facts as a reading of its own, the switches' keys in a defaults domain of the shot's own,
// the library's models through their own setter, the command-line tool as files in a
// folder of its own; a login item or an install that refuses is shown by pressing its
// control. Nothing here registers a login item, links the tool or reads the real models.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillbay/harness/resting-input.hpp"
#include "quillbay/settings/model/settings-rules.hpp"
#include "quillbay/settings/model/system-facts.hpp"

namespace quillbay {
class Library;
}

namespace quillbay::settings {
struct SettingsEffects;
}

namespace quillbay::harness {

// A machine on which everything is in order, unless a field says otherwise.
struct PosedSettings {
    SystemFacts::Reading facts{true, Permissions::Access::granted, true, true};
    bool menuBarVisible = true;
    bool dudidVisible = true;
    bool stealthMode = false;
    // The whole inventory, its check finished.
    std::map<transcription::ModelFeature, transcription::ModelState> models = allDownloaded();
    settings::ToolState tool = settings::ToolState::available;
    // Set: the login item refuses, and Open at login is pressed.
    std::optional<std::string> loginRefusal;
    // Set: the tool's install fails with this message, and Install is pressed.
    std::optional<std::string> installFailure;
    bool operator==(const PosedSettings&) const = default;

    static std::map<transcription::ModelFeature, transcription::ModelState> allDownloaded();
};

// Puts the library's model inventory in the state's.
void putModelsInState(Library& library, const PosedSettings& state);

// The effects that make the pane read the state, given the harness's effects for the rest;
// they hold the facts, already read, and the tool's folder. Any install they are asked for
// fails with the state's message or succeeds without touching a file; the models' check
// finishes at once.
std::shared_ptr<const settings::SettingsEffects> settingsEffectsIn(const PosedSettings& state, settings::SettingsEffects base);

// What a picture of the pane presses to reach the state.
std::vector<InputTarget> settingsPresses(const PosedSettings& state);

}  // namespace quillbay::harness
