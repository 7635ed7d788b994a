#pragma once
// The platform's file copy in clone mode: a copy-on-write clone where the file system can
// make one, else a full copy of the data, with the permission bits and extended attributes.

#include <filesystem>

namespace platform {

// Copies the open regular file source into a new file at target, which must not exist
// yet (it is created exclusively, so nothing is ever replaced). Returns 0, or the error
// number of the step that failed; a target this call created is removed again on failure.
// Extended attributes are skipped where a file system has none.
int cloneIntoNewFile(int sourceDescriptor, const std::filesystem::path& target);

}  // namespace platform
