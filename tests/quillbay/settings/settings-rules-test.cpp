// The settings pane's rules: the facts' precedence, the permission summary, the count of
// things to fix, the version text, the models that need attention and the tool's state.

#include "quillbay/settings/model/settings-rules.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "quillbay/design/settings-blocks.hpp"

namespace quillbay::settings {
namespace {

using Tool = ToolState;

// Calls the pane's rule functions directly, without a view or a host, and compares each answer
// with a written-out value. Most tests walk a table of inputs and trace the failing row by name or
// by its values. The permission cases build on one another: a few base sources are set up first,
// and small lambdas take a copy and change a single fact in it.
TEST(SettingsGrants, TheFactsWinOverTheLastKnownValues) {
    struct Case {
        const char* what;
        PermissionSources sources;
        Grants expected;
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
    const auto withMicrophone = [](PermissionSources sources, Access access) {
        sources.microphone = access;
        return sources;
    };
    const auto withScreen = [](PermissionSources sources, bool held) {
        sources.screenRecording = held;
        return sources;
    };
    PermissionSources healthy = granted;
    healthy.lastKnownMicrophone = Access::denied;
    healthy.lastKnownScreenRecording = false;
    const Case cases[] = {
        {"nothing read yet: not granted", {}, nothingRead},
        {"every fact granted", granted, {false, true, std::nullopt, true}},
        {"the last-known values stand in", lastKnownOnly, {true, true, std::nullopt, false}},
        {"facts win over the last-known values", factsOverLastKnown, {false, false, screenRecordingMissingNote, false}},
        {"restricted is blocked", withMicrophone(granted, Access::restricted), {true, true, std::nullopt, true}},
        {"not determined is not", withMicrophone(lastKnownOnly, Access::notDetermined), {false, true, std::nullopt, false}},
        // Not held, the note shows; held (every fact granted) there is none: a grant takes effect at once.
        {"screen recording not held: its note", withScreen(granted, false), {false, false, screenRecordingMissingNote, true}},
        {"healthy facts over denied last-known values", healthy, {false, true, std::nullopt, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Grants::of(c.sources), c.expected);
    }
    // Two blockers, a denied microphone and no screen recording: four things to fix.
    EXPECT_EQ(toFix(2, Grants::of(withMicrophone({}, Access::denied))), 4);
    EXPECT_EQ(toFix(0, Grants::of(granted)), 0);
}

// A build number is needed before the line names a version: with "1.2" but no build it reads the
// same as with neither.
TEST(SettingsVersionLine, NamesTheBuildAndTheStoresReader) {
    EXPECT_EQ(versionLine("1.2", "34", "2025-01-02"), "Version 1.2 (34) · Built 2025-01-02");
    EXPECT_EQ(versionLine("1.2", std::nullopt, "2025-01-02"), "Not a packaged release · Built 2025-01-02");
    EXPECT_EQ(versionLine(std::nullopt, std::nullopt, "2025-01-02"), "Not a packaged release · Built 2025-01-02");
    EXPECT_EQ(buildHelp("V", std::string("/usr/local/bin/quill")), "V\nReading the store: /usr/local/bin/quill");
    // An empty path counts as no path, so the help keeps to one line instead of ending in a bare
    // label.
    for (const auto& none : {std::optional<std::string>(), std::optional<std::string>("")}) EXPECT_EQ(buildHelp("V", none), "V");
    // The word joiner U+2060 between the slash and the name is invisible on screen but part of the
    // string, so a search for the plain "~/quill" would not match here.
    EXPECT_NE(std::string(uninstallLine).find("~/\u2060quill"), std::string::npos);
}

// The fraction is multiplied by 100 and rounded to a whole number: 0.004 gives 0.4 and shows 0%,
// 0.005 gives 0.5 and shows 1%, and 0.995 gives 99.5 and shows 100% although it is short of the
// end.
TEST(SettingsModelRow, PercentagesRoundHalvesAwayFromZero) {
    const std::pair<double, const char*> cases[] = {
        {0.004, "0%"}, {0.005, "1%"}, {0.125, "13%"}, {0.995, "100%"}, {1.0, "100%"}, {0.42, "42%"}, {0, "0%"},
    };
    for (const auto& [fraction, text] : cases) EXPECT_EQ(percentText(fraction), text) << fraction;
    EXPECT_EQ(percentText(std::nan("")), "–%");  // no number to show
}

// The first argument says whether the first check has ended. Until then an unrecorded model is
// left out of the list; afterwards it counts as awaiting and is listed.
TEST(SettingsModels, WhatNeedsAttentionFollowsTheFirstCheck) {
    using transcription::ModelFeature;
    const std::map<ModelFeature, ModelState> live = {
        {ModelFeature::live, ModelState::downloaded()},
        {ModelFeature::enhanced, ModelState::downloading(0.3)},
        {ModelFeature::speakerLabels, ModelState::failed("offline")},
        // vocabulary and speakerRecognition are unrecorded: awaiting
    };
    EXPECT_EQ(modelsNeedingAttention(false, live), (std::vector<ModelFeature>{ModelFeature::enhanced, ModelFeature::speakerLabels}));
    EXPECT_EQ(modelsNeedingAttention(true, live),
              (std::vector<ModelFeature>{ModelFeature::enhanced, ModelFeature::speakerLabels, ModelFeature::vocabulary,
                                         ModelFeature::speakerRecognition}));
    EXPECT_EQ(modelState(ModelFeature::vocabulary, live), ModelState::awaiting());
    // The one downloading is under way, not missing.
    EXPECT_EQ(missingModels(false, live), 1u);
    // After the check the failed speaker labels and the two unrecorded models count, which makes
    // 3; before it only the failed one does, which makes 1.
    EXPECT_EQ(missingModels(true, live), 3u);

    // Every model on disk: nothing to list, checked or not.
    std::map<ModelFeature, ModelState> downloaded;
    for (ModelFeature feature : transcription::allModelFeatures) downloaded[feature] = ModelState::downloaded();
    for (bool checked : {false, true}) {
        EXPECT_TRUE(modelsNeedingAttention(checked, downloaded).empty());
        EXPECT_EQ(missingModels(checked, downloaded), 0u);
    }
}

// A build that does not carry the tool wins over both other flags. When it is carried, either flag
// alone is enough for installed, so the card can change straight after an install without waiting
// for a new look at the disk.
TEST(SettingsCommandLineTool, NotCarriedThenInstalledByThePaneOrOnDisk) {
    struct Case {
        bool carried, justInstalled, installed;
        Tool expected;
    };
    const Case cases[] = {
        {false, true, true, Tool::notCarried},
        {false, false, false, Tool::notCarried},
        {true, true, false, Tool::installed},
        {true, false, true, Tool::installed},
        {true, false, false, Tool::available},
    };
    for (const Case& c : cases)
        EXPECT_EQ(commandLineToolState(c.carried, c.justInstalled, c.installed), c.expected)
            << c.carried << c.justInstalled << c.installed;
}

TEST(SettingsStorage, TheNotesLineVoiceMemosAndAnInstallFailure) {
    struct Case {
        std::string root, home;
        std::optional<long long> count;
        std::string expected;
    };
    // The home folder is shortened to a tilde only at a whole path component: "/home/ann2/quill"
    // begins with the letters of "/home/ann" but lies outside it and stays as it is. A count of 0
    // is still shown, unlike a missing one, and only 1 takes the singular.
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

    // A word the rule has no sentence for is shown as it came and flagged like a denial.
    EXPECT_EQ(voiceMemosLine("locked"), (VoiceMemosLine{"locked", true}));

    EXPECT_EQ(splitToolFailure("This build does not carry the quill command."),
              (ToolFailure{"This build does not carry the quill command.", std::nullopt}));
    EXPECT_EQ(splitToolFailure("/usr/local/bin isn't writable. Run this in a terminal instead:\nsudo ln -sf \"/a b/quill\" "
                               "/usr/local/bin/quill"),
              (ToolFailure{"/usr/local/bin isn't writable. Run this in a terminal instead:",
                           "sudo ln -sf \"/a b/quill\" /usr/local/bin/quill"}));
    EXPECT_EQ(splitToolFailure("a\nb\nc"), (ToolFailure{"a", "b\nc"}));  // only the first line feed splits
    // A trailing line feed still splits, so the command is present but empty, which is different
    // from the nullopt of a message without any line feed.
    EXPECT_EQ(splitToolFailure("a\n"), (ToolFailure{"a", ""}));
}

}  // namespace
}  // namespace quillbay::settings
