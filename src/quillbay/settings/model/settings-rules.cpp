/*
 * Turns plain facts passed in as arguments into what the pane shows, keeping no state between
 * calls. Permission facts become Grants, and the model inventory goes through modelState and
 * modelsNeedingAttention to the missingModels count; toFix adds both to the store's blockers. The
 * remaining functions each pick or build one text or state.
 */
#include "quillbay/settings/model/settings-rules.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace quillbay::settings {

Grants Grants::of(const PermissionSources& sources) {
    Grants grants;
    // A fact that has been read wins even when it is notDetermined: with denied as the last-known
    // value, the microphone then counts as not blocked.
    const Access microphone = sources.microphone.value_or(sources.lastKnownMicrophone);
    grants.microphoneBlocked = microphone == Access::denied || microphone == Access::restricted;
    // With neither a fact nor a last-known value this is false, so the note shows and toFix counts
    // one.
    grants.screenRecordingGranted = sources.screenRecording.value_or(sources.lastKnownScreenRecording.value_or(false));
    // A grant here takes effect at once: no relaunch to ask for after a prompt.
    if (!grants.screenRecordingGranted) grants.screenRecordingNote = screenRecordingMissingNote;
    // There is no last-known value to fall back on, so this stays false until read; toFix leaves
    // it out.
    grants.accessibilityGranted = sources.accessibility.value_or(false);
    return grants;
}

int toFix(std::size_t blockers, const Grants& grants, std::size_t missingModels) {
    return static_cast<int>(blockers + missingModels) + (grants.microphoneBlocked ? 1 : 0) +
           (grants.screenRecordingGranted ? 0 : 1);
}

std::string versionLine(const std::optional<std::string>& shortVersion, const std::optional<std::string>& build,
                        const std::string& buildDate) {
    // A version without a build number, or the reverse, falls through to the other text and is not
    // shown.
    if (shortVersion && build) return fmt::format("Version {} ({}) · Built {}", *shortVersion, *build, buildDate);
    return texts::notAPackagedRelease + buildDate;
}

std::string buildHelp(const std::string& versionLine, const std::optional<std::string>& storeExecutable) {
    if (storeExecutable && !storeExecutable->empty()) return versionLine + "\nReading the store: " + *storeExecutable;
    return versionLine;
}

ModelState modelState(ModelFeature feature, const std::map<ModelFeature, ModelState>& live) {
    const auto found = live.find(feature);
    return found != live.end() ? found->second : ModelState::awaiting();
}

std::vector<ModelFeature> modelsNeedingAttention(bool modelsChecked, const std::map<ModelFeature, ModelState>& live) {
    std::vector<ModelFeature> kept;
    for (ModelFeature feature : transcription::allModelFeatures) {
        switch (modelState(feature, live).kind) {
        case ModelState::Kind::downloading:
        case ModelState::Kind::failed: kept.push_back(feature); break;
        case ModelState::Kind::awaiting:
            // Before a check finishes, a feature the inventory lacks also reads as awaiting, and
            // that does not yet mean its model is missing.
            if (modelsChecked) kept.push_back(feature);
            break;
        case ModelState::Kind::downloaded: break;
        }
    }
    return kept;
}

std::size_t missingModels(bool modelsChecked, const std::map<ModelFeature, ModelState>& live) {
    // Starting from the card's list keeps the two in step: one downloading, one failed and one
    // awaiting give 2 after a check, 1 before.
    const auto features = modelsNeedingAttention(modelsChecked, live);
    return std::count_if(features.begin(), features.end(), [&](ModelFeature feature) {
        return modelState(feature, live).kind != ModelState::Kind::downloading;
    });
}

ToolState commandLineToolState(bool carried, bool justInstalled, bool installed) {
    // Tested first, so a tool already on disk still reads as notCarried when this build has none.
    if (!carried) return ToolState::notCarried;
    if (justInstalled || installed) return ToolState::installed;
    return ToolState::available;
}

std::string notesFolderLine(const std::string& storeRoot, const std::string& home, std::optional<long long> noteCount) {
    std::string line = storeRoot;
    // Only a whole leading folder name is abbreviated: /home/ann2 is not under /home/ann.
    if (!home.empty() && home != "/" && line.rfind(home, 0) == 0 && (line.size() == home.size() || line[home.size()] == '/'))
        line = "~" + line.substr(home.size());
    // A count not yet loaded differs from zero, which reads " · 0 notes".
    if (!noteCount) return line;
    return line + (*noteCount == 1 ? " \u00b7 1 note" : fmt::format(" \u00b7 {} notes", *noteCount));
}

VoiceMemosLine voiceMemosLine(const std::string& access) {
    if (access == "ok") return {"Ready to import from the Library tab.", false};
    if (access == "denied") return {"Needs Full Disk Access before it can be imported.", true};
    // Any other word becomes the subtitle as it stands.
    return {access, true};
}

ToolFailure splitToolFailure(const std::string& text) {
    const auto feed = text.find('\n');
    if (feed == std::string::npos) return {text, std::nullopt};
    // "a\nb\nc" gives "a" and "b\nc"; a text ending at its first line feed gives an empty command,
    // not none.
    return {text.substr(0, feed), text.substr(feed + 1)};
}

}  // namespace quillbay::settings
