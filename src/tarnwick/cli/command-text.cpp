/*
 * Formats sizes and paths for the terminal and builds from them the list a user sees before a
 * deletion. deletionPreview only reads the plans it is given: it sums their sizes with humanBytes
 * and shortens their paths with storeRelative, and it changes nothing on disk.
 */
#include <fmt/format.h>

#include "tarnwick/cli/quill-command.hpp"
#include "tarnwick/status/status.hpp"
#include "tarnwick/store/store.hpp"
#include "tarnwick/voice-memos/store-probe.hpp"

namespace tarnwick {

std::string humanBytes(std::int64_t bytes) {
    if (bytes == 1) return "1 byte";
    // The units are powers of 1024: 1536 bytes is shown in KB without decimals, 1572864 as "1.5
    // MB".
    if (bytes < 1024) return fmt::format("{} bytes", bytes);
    if (bytes < 1048576) return pythonFormat(static_cast<double>(bytes) / 1024, 0) + " KB";
    return pythonFormat(static_cast<double>(bytes) / 1048576, 1) + " MB";
}

std::string storeRelative(const std::filesystem::path& file, const std::filesystem::path& root) {
    // The closing slash keeps a sibling from matching: with root /s/quill, the file /s/quill-old/a
    // must not count as inside it.
    auto withSlash = [](std::string path) { return path.ends_with('/') ? path : path + "/"; };
    std::vector<std::string> files{file.string()};
    if (auto resolved = Store::resolve(file.string())) files.push_back(*resolved);
    std::vector<std::string> prefixes{withSlash(root.string())};
    if (auto resolved = Store::resolve(root.string())) prefixes.push_back(withSlash(*resolved));
    // Tries the path as written before the resolved one, each against both forms of the root, so a
    // link in only one of the two still finds a match.
    for (const auto& path : files) {
        for (const auto& prefix : prefixes) {
            if (path.starts_with(prefix)) return path.substr(prefix.size());
        }
    }
    return file.string();
}

std::vector<std::string> deletionPreview(const std::vector<Deletion>& plans, const std::filesystem::path& root) {
    std::int64_t total = 0;
    for (const auto& plan : plans) total += plan.bytesFreed;
    // The line break ends the first line inside it, so that an empty line follows it.
    std::vector<std::string> lines{
        fmt::format("About to delete {} note(s) from {} ({}):\n", plans.size(), Status::pathText(root), humanBytes(total))};
    for (const auto& plan : plans) {
        lines.push_back("  " + plan.noteId + "  " + plan.title);
        for (const auto& path : plan.paths()) lines.push_back("      " + storeRelative(path, root));
        // Kept entries are listed beside the removed files so that the user sees what stays before
        // agreeing.
        for (const auto& entry : plan.shared) lines.push_back("      kept, another note uses it — " + entry);
        for (const auto& entry : plan.refused) lines.push_back("      kept, outside this note's files — " + entry);
    }
    lines.push_back("");
    return lines;
}

}  // namespace tarnwick
