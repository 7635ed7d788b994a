#pragma once
// The note store over one plain folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tarnwick/store/store-error.hpp"

namespace tarnwick {

class Store {
public:
    // File primitives every writer of the store goes through.

    // Replaces or creates target so that it holds exactly bytes, or fails with StoreError
    // leaving the previous file untouched. The target's folder must exist.
    static void writeAtomically(std::string_view bytes, const std::filesystem::path& target);
    // Copies source to target atomically, streaming; then, best effort, the source's
    // permissions and modification date. Fails with platform::FileReadError or StoreError.
    static void copyFile(const std::filesystem::path& source, const std::filesystem::path& target);
    // Creates the parent folder of location with every missing ancestor.
    static void ensureParent(const std::filesystem::path& location);
    // The absolute, canonical form of path, symbolic links followed; components that do
    // not exist are kept as plain names. None when the path cannot be resolved within the
    // limits (a link text of 1,024 bytes or more, more than 4,096 components, more than 40
    // links): such a path lies outside every boundary and equals no other.
    static std::optional<std::string> resolve(std::string_view path);
    // "could not <verb> <path>: <error text>".
    static StoreError ioError(std::string_view verb, const std::filesystem::path& location, int errorNumber);
};

}  // namespace tarnwick
