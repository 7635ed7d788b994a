/*
 * Searches the build script's text for the version and runs git for the revision; a missing
 * version throws, whereas a missing revision gives an empty string.
 */
#include "support/project-version.hpp"

#include <filesystem>
#include <regex>
#include <stdexcept>

#include "support/support.hpp"

namespace testsupport {

std::string projectVersion() {
    // \s+ matches line breaks too, so the declaration may span lines.
    static const std::regex declaration(R"(project\(Quillbay\s+VERSION\s+([0-9.]+))");
    std::smatch match;
    const std::string text = readFile(sourceDirectory() / "CMakeLists.txt");
    if (!std::regex_search(text, match, declaration)) throw std::runtime_error("CMakeLists.txt declares no version");
    return match[1];
}

std::string gitRevision() {
    // In a linked worktree .git is a file, which exists() accepts as well.
    if (!std::filesystem::exists(sourceDirectory() / ".git")) return "";
    CommandResult described =
        runCommand({"git", "-C", sourceDirectory().string(), "describe", "--tags", "--always", "--abbrev=10"});
    if (described.status != 0) return "";
    while (!described.output.empty() && described.output.back() == '\n') described.output.pop_back();
    return described.output;
}

}  // namespace testsupport
