#pragma once
// The settings pane's rules, apart from its views: the permission summary the sections
// share, the count of things to fix, the version text, which models need attention and the
// command-line tool's state.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillbay/settings/model/settings-texts.hpp"
#include "quillbay/program/permissions.hpp"
#include "transcription/model-catalogue.hpp"

namespace quillbay::settings {

using Permissions::Access;
using transcription::ModelFeature;
using transcription::ModelState;

// What the pane knows of the permissions: the system facts (none until read) and the
// recording side's last-known values.
struct PermissionSources {
    std::optional<Access> microphone;
    Access lastKnownMicrophone = Access::notDetermined;
    std::optional<bool> screenRecording;
    std::optional<bool> lastKnownScreenRecording;
    std::optional<bool> accessibility;
};

struct Grants {
    bool microphoneBlocked = false;
    bool screenRecordingGranted = false;
    std::optional<std::string> screenRecordingNote;
    bool accessibilityGranted = false;

    // Each permission from the facts, else the last-known value.
    static Grants of(const PermissionSources& sources);
    bool operator==(const Grants&) const = default;
};

inline constexpr const char* screenRecordingMissingNote = texts::screenRecordingMissingNote;
inline constexpr const char* uninstallLine = texts::uninstallLine;

// The identity header's count: the store's blockers, a blocked microphone, missing screen
// recording, and models that are missing or failed (one downloading is under way, not to fix).
int toFix(std::size_t blockers, const Grants& grants, std::size_t missingModels = 0);

// "Version 1.2 (34) · Built 2025-01-02", or "Not a packaged release · Built …" without
// both numbers.
std::string versionLine(const std::optional<std::string>& shortVersion, const std::optional<std::string>& build,
                        const std::string& buildDate);
// The version line, and the executable reading the store when the status names one.
std::string buildHelp(const std::string& versionLine, const std::optional<std::string>& storeExecutable);

// A feature's state as the pane shows it: the inventory's, awaiting when it has none.
ModelState modelState(ModelFeature feature, const std::map<ModelFeature, ModelState>& live);
// The features the models card lists, in feature order: downloading or failed ones, and
// awaiting ones once a check has finished.
std::vector<ModelFeature> modelsNeedingAttention(bool modelsChecked, const std::map<ModelFeature, ModelState>& live);
// Of those, the ones awaiting a download or failed.
std::size_t missingModels(bool modelsChecked, const std::map<ModelFeature, ModelState>& live);

enum class ToolState { notCarried, available, installed };
// The tool as the storage section shows it: not carried, else installed (just now by the
// pane, or on disk), else available.
ToolState commandLineToolState(bool carried, bool justInstalled, bool installed);

// The notes folder card's subtitle: the store's root with the home folder as "~", and once
// the status is loaded " · 1 note" or " · N notes".
std::string notesFolderLine(const std::string& storeRoot, const std::string& home, std::optional<long long> noteCount);

// The Voice Memos card's subtitle by the library's access word ("ok", "denied"; the card is
// not shown without a library), and whether its tone is dim.
struct VoiceMemosLine {
    std::string subtitle;
    bool dim = true;
    bool operator==(const VoiceMemosLine&) const = default;
};
VoiceMemosLine voiceMemosLine(const std::string& access);

// An install failure as the card shows it: the explanation, and the command to paste when
// the text has a line feed (everything after the first one).
struct ToolFailure {
    std::string explanation;
    std::optional<std::string> command;
    bool operator==(const ToolFailure&) const = default;
};
ToolFailure splitToolFailure(const std::string& text);

}  // namespace quillbay::settings
