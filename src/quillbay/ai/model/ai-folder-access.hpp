#pragma once
// The library's way into the store's AI folder. Called off the main thread.

#include <filesystem>
#include <set>
#include <string>

namespace quillbay::AIFolderAccess {

// Whether <root>/for-ai is a folder, a link to one included.
bool exists(const std::filesystem::path& root);

// The ids of the folder's members; with syncing, the folder is brought up to date first
// (a failure is one line on standard error, and the members are read all the same).
std::set<std::string> members(const std::filesystem::path& root, bool syncing, bool includeMedia);

}  // namespace quillbay::AIFolderAccess
