#include "quillbay/settings/model/settings-rules.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace quillbay::settings {

const SettingsPose& SettingsPose::healthy() {
    static const SettingsPose pose = [] {
        SettingsPose p;
        p.modelStates.emplace();
        for (ModelFeature feature : transcription::allModelFeatures) (*p.modelStates)[feature] = ModelState::downloaded();
        p.microphoneAccess = Access::granted;
        p.screenRecordingGranted = true;
        p.screenRecordingJustPrompted = false;
        p.accessibilityGranted = true;
        p.loginItemEnabled = true;
        p.menuBarVisible = true;
        p.dudidVisible = true;
        p.stealthMode = false;
        p.commandLineTool = CommandLineTool::available;
        return p;
    }();
    return pose;
}

Grants Grants::of(const SettingsPose& pose, const PermissionSources& sources) {
    Grants grants;
    const Access microphone = pose.microphoneAccess.value_or(sources.microphone.value_or(sources.lastKnownMicrophone));
    grants.microphoneBlocked = microphone == Access::denied || microphone == Access::restricted;
    grants.screenRecordingGranted =
        pose.screenRecordingGranted.value_or(sources.screenRecording.value_or(sources.lastKnownScreenRecording.value_or(false)));
    // A grant here takes effect at once: no relaunch to ask for after a prompt.
    if (!grants.screenRecordingGranted) grants.screenRecordingNote = screenRecordingMissingNote;
    grants.accessibilityGranted = pose.accessibilityGranted.value_or(sources.accessibility.value_or(false));
    return grants;
}

int toFix(std::size_t blockers, const Grants& grants, std::size_t missingModels) {
    return static_cast<int>(blockers + missingModels) + (grants.microphoneBlocked ? 1 : 0) +
           (grants.screenRecordingGranted ? 0 : 1);
}

std::string versionLine(const std::optional<std::string>& shortVersion, const std::optional<std::string>& build,
                        const std::string& buildDate) {
    if (shortVersion && build) return fmt::format("Version {} ({}) · Built {}", *shortVersion, *build, buildDate);
    return texts::notAPackagedRelease + buildDate;
}

std::string buildHelp(const std::string& versionLine, const std::optional<std::string>& storeExecutable) {
    if (storeExecutable && !storeExecutable->empty()) return versionLine + "\nReading the store: " + *storeExecutable;
    return versionLine;
}

std::string percentText(double fraction) {
    // std::round takes halves away from zero.
    const double percent = std::round(fraction * 100);
    if (!std::isfinite(percent)) return "–%";
    return fmt::format("{}%", static_cast<long long>(percent));
}

ModelState modelState(const SettingsPose& pose, ModelFeature feature, const std::map<ModelFeature, ModelState>& live) {
    const auto& states = pose.modelStates ? *pose.modelStates : live;
    const auto found = states.find(feature);
    if (found != states.end()) return found->second;
    return pose.modelStates ? ModelState::downloaded() : ModelState::awaiting();
}

std::vector<ModelFeature> modelsNeedingAttention(const SettingsPose& pose, bool modelsChecked,
                                                 const std::map<ModelFeature, ModelState>& live) {
    const bool awaitingCounts = pose.modelStates.has_value() || modelsChecked;
    std::vector<ModelFeature> kept;
    for (ModelFeature feature : transcription::allModelFeatures) {
        if (pose.modelStates && !pose.modelStates->contains(feature)) continue;
        switch (modelState(pose, feature, live).kind) {
        case ModelState::Kind::downloading:
        case ModelState::Kind::failed: kept.push_back(feature); break;
        case ModelState::Kind::awaiting:
            if (awaitingCounts) kept.push_back(feature);
            break;
        case ModelState::Kind::downloaded: break;
        }
    }
    return kept;
}

std::size_t missingModels(const SettingsPose& pose, bool modelsChecked, const std::map<ModelFeature, ModelState>& live) {
    const auto features = modelsNeedingAttention(pose, modelsChecked, live);
    return std::count_if(features.begin(), features.end(), [&](ModelFeature feature) {
        return modelState(pose, feature, live).kind != ModelState::Kind::downloading;
    });
}

SettingsPose::CommandLineTool commandLineToolState(const SettingsPose& pose, bool carried, bool justInstalled,
                                                   bool installed) {
    using Tool = SettingsPose::CommandLineTool;
    if (pose.commandLineTool) return *pose.commandLineTool;
    if (!carried) return Tool::notCarried;
    if (justInstalled || installed) return Tool::installed;
    return Tool::available;
}

std::string notesFolderLine(const std::string& storeRoot, const std::string& home, std::optional<long long> noteCount) {
    std::string line = storeRoot;
    // Only a whole leading folder name is abbreviated: /home/ann2 is not under /home/ann.
    if (!home.empty() && home != "/" && line.rfind(home, 0) == 0 && (line.size() == home.size() || line[home.size()] == '/'))
        line = "~" + line.substr(home.size());
    if (!noteCount) return line;
    return line + (*noteCount == 1 ? " \u00b7 1 note" : fmt::format(" \u00b7 {} notes", *noteCount));
}

VoiceMemosLine voiceMemosLine(const std::string& access) {
    if (access == "ok") return {"Ready to import from the Library tab.", false};
    if (access == "denied") return {"Needs Full Disk Access before it can be imported.", true};
    return {access, true};
}

ToolFailure splitToolFailure(const std::string& text) {
    const auto feed = text.find('\n');
    if (feed == std::string::npos) return {text, std::nullopt};
    return {text.substr(0, feed), text.substr(feed + 1)};
}

}  // namespace quillbay::settings
