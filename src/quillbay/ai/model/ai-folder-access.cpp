/*
 * Answers whether a store root has an AI folder and which ids it holds, as a sorted set without
 * duplicates.
 */
#include "quillbay/ai/model/ai-folder-access.hpp"

#include <cstdio>
#include <system_error>

#include "tarnwick/ai-folder/ai-folder.hpp"

namespace quillbay::AIFolderAccess {

bool exists(const std::filesystem::path& root) {
    std::error_code error;
    // With the error_code overload, a missing path gives false instead of an exception.
    return std::filesystem::is_directory(root / tarnwick::AIFolder::directoryName, error);
}

std::set<std::string> members(const std::filesystem::path& root, bool syncing, bool includeMedia) {
    if (!AIFolderAccess::exists(root)) return {};
    const tarnwick::AIFolder folder{tarnwick::Store(root)};
    if (syncing) {
        try {
            // Only a StoreError is caught here; other exceptions reach the caller.
            folder.sync(includeMedia);
        } catch (const tarnwick::StoreError& error) {
            std::fprintf(stderr, "Quillbay: the AI folder could not be brought up to date: %s\n", error.what());
        }
    }
    const auto ids = folder.members();
    return {ids.begin(), ids.end()};
}

}  // namespace quillbay::AIFolderAccess
