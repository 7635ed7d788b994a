// The settings pane's rules: the pose's precedence, the permission summary, the count of
// things to fix, the version text, the models that need attention and the tool's state.

#include "quillbay/settings/model/settings-rules.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace quillbay::settings {
namespace {

using Tool = SettingsPose::CommandLineTool;

TEST(SettingsGrants, ThePoseWinsThenTheFactsThenTheLastKnownValues) {
    struct Case {
        const char* what;
        SettingsPose pose;
        PermissionSources sources;
        Grants expected;
    };
    const auto posedMicrophone = [](Access access) {
        SettingsPose pose;
        pose.microphoneAccess = access;
        return pose;
    };
    const auto posedScreen = [](bool granted, bool justPrompted) {
        SettingsPose pose;
        pose.screenRecordingGranted = granted;
        pose.screenRecordingJustPrompted = justPrompted;
        return pose;
    };
    const Grants nothingRead{false, false, screenRecordingMissingNote, false};
    PermissionSources granted;
    granted.microphone = Access::granted;
    granted.screenRecording = true;
    granted.accessibility = true;
    PermissionSources lastKnownOnly;
    lastKnownOnly.lastKnownMicrophone = Access::denied;
    lastKnownOnly.lastKnownScreenRecording = true;
    PermissionSources factsOverLastKnown = lastKnownOnly;
    factsOverLastKnown.microphone = Access::notDetermined;
    factsOverLastKnown.screenRecording = false;
    const Case cases[] = {
        {"nothing read yet: not granted", {}, {}, nothingRead},
        {"every fact granted", {}, granted, {false, true, std::nullopt, true}},
        {"the last-known values stand in", {}, lastKnownOnly, {true, true, std::nullopt, false}},
        {"facts win over the last-known values", {}, factsOverLastKnown, {false, false, screenRecordingMissingNote, false}},
        {"restricted is blocked", posedMicrophone(Access::restricted), granted, {true, true, std::nullopt, true}},
        {"not determined is not", posedMicrophone(Access::notDetermined), lastKnownOnly, {false, true, std::nullopt, false}},
        // A grant takes effect at once here: nothing to relaunch for.
        {"just granted: no note", posedScreen(true, true), granted, {false, true, std::nullopt, true}},
        {"not granted though just prompted", posedScreen(false, true), granted, {false, false, screenRecordingMissingNote, true}},
        {"healthy", SettingsPose::healthy(), lastKnownOnly, {false, true, std::nullopt, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Grants::of(c.pose, c.sources), c.expected);
    }
    // Two blockers, a denied microphone and no screen recording: four things to fix.
    EXPECT_EQ(toFix(2, Grants::of(posedMicrophone(Access::denied), {})), 4);
    EXPECT_EQ(toFix(0, Grants::of(SettingsPose::healthy(), {})), 0);
}

TEST(SettingsVersionLine, NamesTheBuildAndTheStoresReader) {
    EXPECT_EQ(versionLine("1.2", "34", "2025-01-02"), "Version 1.2 (34) · Built 2025-01-02");
    EXPECT_EQ(versionLine("1.2", std::nullopt, "2025-01-02"), "Not a packaged release · Built 2025-01-02");
    EXPECT_EQ(versionLine(std::nullopt, std::nullopt, "2025-01-02"), "Not a packaged release · Built 2025-01-02");
    EXPECT_EQ(buildHelp("V", std::string("/usr/local/bin/quill")), "V\nReading the store: /usr/local/bin/quill");
    for (const auto& none : {std::optional<std::string>(), std::optional<std::string>("")}) EXPECT_EQ(buildHelp("V", none), "V");
    EXPECT_NE(std::string(uninstallLine).find("~/\u2060quill"), std::string::npos);
}

TEST(SettingsModelRow, PercentagesRoundHalvesAwayFromZero) {
    const std::pair<double, const char*> cases[] = {
        {0.004, "0%"}, {0.005, "1%"}, {0.125, "13%"}, {0.995, "100%"}, {1.0, "100%"}, {0.42, "42%"}, {0, "0%"},
    };
    for (const auto& [fraction, text] : cases) EXPECT_EQ(percentText(fraction), text) << fraction;
    EXPECT_EQ(percentText(std::nan("")), "–%");  // no number to show
}

TEST(SettingsModels, WhatNeedsAttentionFollowsThePoseOrTheFirstCheck) {
    using transcription::ModelFeature;
    const std::map<ModelFeature, ModelState> live = {
        {ModelFeature::live, ModelState::downloaded()},
        {ModelFeature::enhanced, ModelState::downloading(0.3)},
        {ModelFeature::speakerLabels, ModelState::failed("offline")},
        // vocabulary and speakerRecognition are unrecorded: awaiting
    };
    const SettingsPose live0;
    EXPECT_EQ(modelsNeedingAttention(live0, false, live),
              (std::vector<ModelFeature>{ModelFeature::enhanced, ModelFeature::speakerLabels}));
    EXPECT_EQ(modelsNeedingAttention(live0, true, live),
              (std::vector<ModelFeature>{ModelFeature::enhanced, ModelFeature::speakerLabels, ModelFeature::vocabulary,
                                         ModelFeature::speakerRecognition}));
    EXPECT_EQ(modelState(live0, ModelFeature::vocabulary, live), ModelState::awaiting());

    // A posed map stands for the inventory and for a finished check.
    SettingsPose empty;
    empty.modelStates.emplace();
    EXPECT_TRUE(modelsNeedingAttention(empty, false, live).empty());
    EXPECT_EQ(modelState(empty, ModelFeature::enhanced, live), ModelState::downloaded());
    SettingsPose oneAwaiting;
    oneAwaiting.modelStates = std::map<ModelFeature, ModelState>{{ModelFeature::vocabulary, ModelState::awaiting()}};
    EXPECT_EQ(modelsNeedingAttention(oneAwaiting, false, live), std::vector<ModelFeature>{ModelFeature::vocabulary});
    EXPECT_TRUE(modelsNeedingAttention(SettingsPose::healthy(), true, live).empty());
}

TEST(SettingsCommandLineTool, APosedStateWinsOverWhatThePaneDid) {
    struct Case {
        std::optional<Tool> posed;
        bool carried, justInstalled, installed;
        Tool expected;
    };
    const Case cases[] = {
        {std::nullopt, false, true, true, Tool::notCarried},
        {std::nullopt, true, true, false, Tool::installed},
        {std::nullopt, true, false, true, Tool::installed},
        {std::nullopt, true, false, false, Tool::available},
        {Tool::available, true, true, true, Tool::available},  // right after the pane installed it
        {Tool::installed, false, false, false, Tool::installed},
    };
    for (const Case& c : cases) {
        SettingsPose pose;
        pose.commandLineTool = c.posed;
        EXPECT_EQ(commandLineToolState(pose, c.carried, c.justInstalled, c.installed), c.expected)
            << c.carried << c.justInstalled << c.installed;
    }
    EXPECT_EQ(SettingsPose::healthy().commandLineTool, Tool::available);
}

TEST(SettingsStorage, TheNotesLineVoiceMemosAndAnInstallFailure) {
    struct Case {
        std::string root, home;
        std::optional<long long> count;
        std::string expected;
    };
    const Case lines[] = {
        {"/home/ann/quill", "/home/ann", std::nullopt, "~/quill"},  // no status yet: no count
        {"/home/ann/quill", "/home/ann", 1, "~/quill \u00b7 1 note"},
        {"/home/ann/quill", "/home/ann", 0, "~/quill \u00b7 0 notes"},
        {"/home/ann/quill", "/home/ann", 12, "~/quill \u00b7 12 notes"},
        {"/srv/notes", "/home/ann", 3, "/srv/notes \u00b7 3 notes"},  // outside the home folder
        {"/home/ann2/quill", "/home/ann", std::nullopt, "/home/ann2/quill"},
    };
    for (const Case& c : lines) EXPECT_EQ(notesFolderLine(c.root, c.home, c.count), c.expected) << c.root;

    EXPECT_EQ(voiceMemosLine("ok"), (VoiceMemosLine{"Ready to import from the Library tab.", false}));
    EXPECT_EQ(voiceMemosLine("denied"), (VoiceMemosLine{"Needs Full Disk Access before it can be imported.", true}));

    EXPECT_EQ(voiceMemosLine("locked"), (VoiceMemosLine{"locked", true}));

    EXPECT_EQ(splitToolFailure("This build does not carry the quill command."),
              (ToolFailure{"This build does not carry the quill command.", std::nullopt}));
    EXPECT_EQ(splitToolFailure("/usr/local/bin isn't writable. Run this in a terminal instead:\nsudo ln -sf \"/a b/quill\" "
                               "/usr/local/bin/quill"),
              (ToolFailure{"/usr/local/bin isn't writable. Run this in a terminal instead:",
                           "sudo ln -sf \"/a b/quill\" /usr/local/bin/quill"}));
    EXPECT_EQ(splitToolFailure("a\nb\nc"), (ToolFailure{"a", "b\nc"}));  // only the first line feed splits
    EXPECT_EQ(splitToolFailure("a\n"), (ToolFailure{"a", ""}));
}

}  // namespace
}  // namespace quillbay::settings
