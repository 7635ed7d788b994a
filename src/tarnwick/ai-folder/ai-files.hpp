#pragma once
// The file helpers every AI folder operation creates folders, copies, writes and deletes
// files with. They keep no state and tolerate another process working in the folder: a
// folder someone else just made counts as made, a file already gone as deleted, and copies
// and writes go through a hidden temporary and a rename. Errors are StoreError sentences.

#include <filesystem>
#include <string_view>

#include "tarnwick/ai-folder/ai-folder-manifest.hpp"

namespace tarnwick::AIFiles {

// A folder itself, not a symbolic link to one.
bool isRealDirectory(const std::filesystem::path& path);
// A regular file itself, not a symbolic link to one.
bool isRegularFile(const std::filesystem::path& path);
// Whether anything at all stands at path, a broken link included. A look-up that fails
// for another reason than there being nothing counts as something: it is never replaced.
bool anythingAt(const std::filesystem::path& path);

// Done when path is a real folder; else creates it (0755) where nothing stands.
void ensureDirectory(const std::filesystem::path& path);
// Clones or copies the regular file source (never a link) into a hidden temporary beside
// target, then renames that over target; returns the copy's stamp. Nothing is flushed:
// a copy lost in a crash is made again at the next refresh.
AIFileStamp copy(const std::filesystem::path& source, const std::filesystem::path& target);
// The store's atomic write; returns the written file's stamp.
AIFileStamp write(std::string_view bytes, const std::filesystem::path& target);
// Unlinks path only when it is a regular file; nothing there, a folder or a link is left
// alone without error.
void removeFile(const std::filesystem::path& path);

}  // namespace tarnwick::AIFiles
