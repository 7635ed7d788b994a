/*
 * Gives the caller a package folder without symbolic links, ready to compile. prepare() resolves
 * the path, scans the tree and returns the folder itself when it holds no link; otherwise it
 * builds a private copy through copyResolvingLinks(). The caller runs cleanup() on the result once
 * the copy is no longer needed, which does nothing when no copy was made.
 */
#include "sonavel/decision/cua-s1-forms/cua-s1-forms-package.hpp"

#include "platform/random/uuid.hpp"
#include "sonavel/decision/cua-s1-forms/cua-s1-forms-types.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;

bool containsLink(const fs::path& folder) {
    std::error_code error;
    fs::recursive_directory_iterator entries(folder, error);
    if (error) return false;  // a folder that cannot be listed has no entries
    // The iterator does not descend into linked folders by default, so a link cycle cannot trap
    // this scan.
    for (const auto& entry : entries) {
        if (entry.is_symlink()) return true;  // throws when the property cannot be read
    }
    return false;
}

}  // namespace

CuaS1FormsPackage CuaS1FormsPackage::prepare(const fs::path& package) {
    const fs::path resolved = fs::canonical(package);
    if (!containsLink(resolved)) return {resolved, std::nullopt};

    // The copy holds whatever the links point to, so only the user may read it.
    const fs::path temporary = fs::temp_directory_path() / platform::Uuid::random().text();
    fs::create_directories(temporary);
    try {
        fs::permissions(temporary, fs::perms::owner_all, fs::perm_options::replace);
        // The copy keeps the name the caller gave, not that of a link's target.
        const fs::path copy = temporary / package.filename();
        copyResolvingLinks(resolved, copy, {});
        return {copy, temporary};
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(temporary, ignored);
        throw;
    }
}

void CuaS1FormsPackage::cleanup() const {
    if (!temporaryDirectory) return;
    std::error_code ignored;
    fs::remove_all(*temporaryDirectory, ignored);
}

void CuaS1FormsPackage::copyResolvingLinks(const fs::path& from, const fs::path& to, const std::set<fs::path>& ancestors) {
    const fs::path real = fs::canonical(from);
    if (!fs::is_directory(real)) {
        fs::copy_file(real, to, fs::copy_options::none);
        return;
    }
    // The set holds the folders on the current path, not those already copied: two sibling links
    // to one folder give two copies, while a link back to a parent throws.
    if (ancestors.contains(real)) throw CuaS1FormsError::invalidModel("Package contains a symbolic-link cycle");
    auto below = ancestors;
    below.insert(real);
    if (!fs::create_directory(to)) {
        throw fs::filesystem_error("destination already exists", to, std::make_error_code(std::errc::file_exists));
    }
    for (const auto& child : fs::directory_iterator(real)) copyResolvingLinks(child.path(), to / child.path().filename(), below);
}

}  // namespace sonavel
