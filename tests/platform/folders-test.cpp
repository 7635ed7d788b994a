#include "platform/folders/folders.hpp"

#include <map>

#include <gtest/gtest.h>

namespace platform {
namespace {

FolderEnvironment environment(std::map<std::string, std::string> variables) {
    return FolderEnvironment{
        .variable = [variables](const std::string& name) -> std::optional<std::string> {
            auto found = variables.find(name);
            if (found == variables.end()) return std::nullopt;
            return found->second;
        },
        .home = [] { return std::filesystem::path("/home/ada"); },
    };
}

TEST(FoldersTest, AbsoluteVariablesWinAndEverythingElseFallsBackUnderHome) {
    struct Case {
        std::map<std::string, std::string> variables;
        std::filesystem::path support, caches, config;
    };
    const Case cases[] = {
        {{}, "/home/ada/.local/share", "/home/ada/.cache", "/home/ada/.config"},
        {{{"XDG_DATA_HOME", "/data"}, {"XDG_CACHE_HOME", "/fast/cache"}, {"XDG_CONFIG_HOME", "/etc/ada"}},
         "/data", "/fast/cache", "/etc/ada"},
        // Empty and relative values are invalid by the base directory rules.
        {{{"XDG_DATA_HOME", ""}, {"XDG_CACHE_HOME", "cache"}, {"XDG_CONFIG_HOME", "./config"}},
         "/home/ada/.local/share", "/home/ada/.cache", "/home/ada/.config"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.variables));
        auto folders = environment(c.variables);
        EXPECT_EQ(applicationSupportFolder(folders), c.support);
        EXPECT_EQ(cachesFolder(folders), c.caches);
        EXPECT_EQ(configFolder(folders), c.config);
    }
}

}  // namespace
}  // namespace platform
