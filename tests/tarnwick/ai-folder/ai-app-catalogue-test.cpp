/*
 * Pins the fixed table of AI apps and their modes, and the two lookups that go with it: a mode by
 * its id, and an access value by its raw string. The tests walk the table in order, check that a
 * lookup refers into that same table, and compare modes by value. Apps, modes and steps are picked
 * by position, so reordering the table breaks these tests even when its content stays the same.
 */
#include "tarnwick/ai-folder/ai-app-catalogue.hpp"

#include <set>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(AIAppCatalogue, HoldsFourAppsAndEightModesInOrder) {
    const auto& apps = AIApp::catalogue();
    std::vector<std::string> appIds, modeIds;
    // If two modes shared an id, even under different apps, the set would end up smaller than
    // modeIds.
    std::set<std::string> unique;
    for (const auto& app : apps) {
        appIds.push_back(app.id);
        for (const auto& mode : app.modes) {
            modeIds.push_back(mode.id);
            unique.insert(mode.id);
            EXPECT_EQ(mode.guideAnchor, mode.id);
            EXPECT_EQ(mode.steps.size(), 3u) << mode.id;
        }
    }
    EXPECT_EQ(appIds, (std::vector<std::string>{"claude", "chatgpt", "cursor", "other"}));
    EXPECT_EQ(modeIds, (std::vector<std::string>{"claude-code", "claude-cowork", "claude-chat", "codex", "chatgpt-work",
                                                 "chatgpt-chat", "cursor", "other"}));
    EXPECT_EQ(unique.size(), modeIds.size());
    EXPECT_EQ(&apps, &AIApp::catalogue());  // built once

    EXPECT_EQ(apps[1].bundleIdentifiers, (std::vector<std::string>{"com.openai.chat", "com.openai.codex"}));
    EXPECT_EQ(apps[1].applicationNames, (std::vector<std::string>{"ChatGPT.app", "Codex.app"}));
    EXPECT_EQ(apps[2].bundleIdentifiers, std::vector<std::string>{"com.todesktop.230313mzl4w4u92"});
    EXPECT_TRUE(apps[3].bundleIdentifiers.empty());
    EXPECT_TRUE(apps[3].applicationNames.empty());
    EXPECT_EQ(apps[3].name, "Something else");
}

TEST(AIAppCatalogue, FindsModesByExactId) {
    struct Case {
        std::string id;
        std::optional<std::string> app;
        std::string name;
        AIAccess access = AIAccess::pasteOnly;
    };
    // The last four rows must find nothing: the lookup minds case, does not trim, and takes
    // neither an empty id nor an unlisted one.
    const std::vector<Case> cases = {
        {"codex", "chatgpt", "Codex", AIAccess::localFolder},
        {"cursor", "cursor", "Cursor", AIAccess::localFolder},
        {"claude-chat", "claude", "Claude Chat", AIAccess::pasteOnly},
        {"other", "other", "Another AI app", AIAccess::pasteOnly},
        {"Claude-code", std::nullopt, {}},
        {"", std::nullopt, {}},
        {" codex", std::nullopt, {}},
        {"claude-projects", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto match = AIApp::mode(c.id);
        // ASSERT, because going on after a mismatch would read *c.app from an empty optional.
        ASSERT_EQ(match.has_value(), c.app.has_value());
        if (!match) continue;
        EXPECT_EQ(match->app.id, *c.app);
        EXPECT_EQ(match->mode.name, c.name);
        EXPECT_EQ(match->mode.access, c.access);
    }
    auto codex = AIApp::mode("codex");
    // Compares addresses, so the match has to refer to the table's own entry; a copy with equal
    // fields would fail.
    EXPECT_EQ(&codex->mode, &AIApp::catalogue()[1].modes[0]);
    EXPECT_EQ(codex->mode.summary, "Codex in the ChatGPT app works in a local project. It can read a folder on this computer.");
    EXPECT_EQ(codex->mode.steps[1],
              "In the project menu, choose Edit project, then Add folder, and pick the folder Quillbay showed you.");
    EXPECT_EQ(AIApp::mode("cursor")->mode.steps[1],
              "Open Agent with Ctrl-I, type @, and pick the note and transcript files.");
}

TEST(AIAppCatalogue, AccessRawValuesAndModeEquality) {
    EXPECT_EQ(aiAccessFromRawValue("localFolder"), AIAccess::localFolder);
    EXPECT_EQ(aiAccessFromRawValue("pasteOnly"), AIAccess::pasteOnly);
    EXPECT_EQ(aiAccessFromRawValue("LocalFolder"), std::nullopt);
    EXPECT_EQ(aiAccessFromRawValue(""), std::nullopt);
    for (AIAccess access : allAIAccesses) EXPECT_EQ(aiAccessFromRawValue(rawValue(access)), access);

    AIMode mode = AIApp::catalogue()[0].modes[0];
    AIMode changed = mode;
    // A single trailing space in the last step must be enough to make two modes differ, so
    // equality has to reach into the steps.
    changed.steps[2] += " ";
    EXPECT_NE(mode, changed);
    EXPECT_EQ(mode, AIApp::catalogue()[0].modes[0]);
}

}  // namespace
}  // namespace tarnwick
