#pragma once
// The root under which every synthesis engine keeps its model folders: ~/.cache/sonavel,
// under the user's home folder whatever XDG_CACHE_HOME says, the place the engines' caches
// have always had.

#include <filesystem>
#include <optional>

#include "platform/folders/folders.hpp"

namespace sonavel::TtsCacheDirectory {

// The root, created with its missing parents when nothing is there; anything already at the
// path is left as it is. Throws std::filesystem::filesystem_error when it cannot be created.
std::filesystem::path ensure(const platform::FolderEnvironment& environment = platform::FolderEnvironment::live());

// The folder an engine keeps its repository folders in: the given one as it is, else the
// root's "Models", created with its parents when nothing is there. Throws what ensure throws.
std::filesystem::path modelsRoot(const std::optional<std::filesystem::path>& directory,
                                 const platform::FolderEnvironment& environment = platform::FolderEnvironment::live());

}  // namespace sonavel::TtsCacheDirectory
