#pragma once
// A model package made safe to compile: one without symbolic links is used where it is;
// one with links is copied, every link replaced by what it points to, into a temporary
// folder that only the user can enter, and cleanup() removes that copy.

#include <filesystem>
#include <optional>
#include <set>

namespace sonavel {

struct CuaS1FormsPackage {
    std::filesystem::path url;  // the package to compile: the caller's (links in its path resolved) or the copy
    std::optional<std::filesystem::path> temporaryDirectory;  // holds the copy; none when no copy was made

    // Throws CuaS1FormsError invalidModel for a link that leads back to a folder above it,
    // and the file system's errors; a failed copy leaves no temporary folder behind.
    static CuaS1FormsPackage prepare(const std::filesystem::path& package);
    // Removes the temporary folder, if any; never fails.
    void cleanup() const;

private:
    static void copyResolvingLinks(const std::filesystem::path& from, const std::filesystem::path& to,
                                   const std::set<std::filesystem::path>& ancestors);
};

}  // namespace sonavel
