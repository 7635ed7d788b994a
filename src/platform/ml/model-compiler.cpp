/*
 * Produces a bundle by offering a package to each backend in turn until one writes it into a fresh
 * private folder. From then on the bundle's path stands for ownership of that folder: its parent
 * is the folder, and whoever holds the path must install or discard it. Installing copies first
 * and renames last, so the destination appears in one step. loadModelPackage chains compiling,
 * loading and discarding for a single use.
 */
#include "platform/ml/model-compiler.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <sys/stat.h>

#include "platform/files/files.hpp"
#include "platform/files/temporary-file.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Links makePrivateFolder to discardCompiledModel, which knows a private folder by this prefix
// alone.
constexpr std::string_view temporaryPrefix = "quillbay-compiled-";

bool isCompleteBundle(const fs::path& bundle) {
    std::error_code error;
    return fs::is_directory(bundle, error) && fs::is_regular_file(bundle / Model::completenessMarker, error);
}

// Moves a folder to a path where nothing may be yet. A plain rename serves where the file
// system lacks the no-replace flag: a folder never replaces a non-empty one.
int moveFolderNoReplace(const fs::path& from, const fs::path& to) {
    const int result = renameNoReplace(from, to);
    // EINVAL is taken to mean that the flag is unsupported; any other result, 0 for success
    // included, goes back unchanged.
    if (result != EINVAL) return result;
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

fs::path compiledName(const fs::path& package) {
    // A path with a trailing slash has an empty filename: "models/a.mlpackage/" takes
    // "a.mlpackage" from its parent and becomes "a.mlmodelc".
    fs::path name = package.filename().empty() ? package.parent_path().filename() : package.filename();
    return name.replace_extension(".mlmodelc");
}

// A new folder that only this user can enter.
fs::path makePrivateFolder() {
    const fs::path folder = TemporaryFile::uniquePath(temporaryPrefix, "");
    // mkdir fails on a path that already exists, so a folder made by someone else is never taken
    // over.
    if (::mkdir(folder.c_str(), 0700) != 0) {
        throw fs::filesystem_error("cannot create a folder for a compiled model", folder,
                                   std::error_code(errno, std::system_category()));
    }
    return folder;
}

}  // namespace

fs::path compileModel(const fs::path& package) {
    std::error_code error;
    if (!fs::is_directory(package, error)) throw ModelError(ModelError::Case::bundleNotFound, package.string());
    const fs::path folder = makePrivateFolder();
    const fs::path bundle = folder / compiledName(package);
    try {
        for (const auto& backend : modelBackends()) {
            if (backend->compile(package, bundle)) return bundle;
        }
    } catch (...) {
        // The error_code overload keeps a failed cleanup from replacing the exception being
        // rethrown.
        fs::remove_all(folder, error);
        throw;
    }
    fs::remove_all(folder, error);
    throw ModelError(ModelError::Case::unsupportedBundle, package.string());
}

void installCompiledModel(const fs::path& compiled, const fs::path& destination) {
    const fs::path staging = atomicTemporaryPath(destination);
    std::error_code ignored;
    try {
        fs::copy(compiled, staging, fs::copy_options::recursive);
        for (int attempt = 0;; ++attempt) {
            const int result = moveFolderNoReplace(staging, destination);
            if (result == 0) break;
            // Only an occupied destination earns a second attempt, and only one: a destination
            // filled again after the removal below ends in the exception.
            if ((result != EEXIST && result != ENOTEMPTY) || attempt > 0) {
                throw fs::filesystem_error("cannot install a compiled model", staging, destination,
                                           std::error_code(result, std::system_category()));
            }
            // Another loader was first: its bundle is as good as ours.
            if (isCompleteBundle(destination)) break;
            fs::remove_all(destination);
        }
    } catch (...) {
        fs::remove_all(staging, ignored);
        throw;
    }
    // After a successful rename there is nothing left here to remove; after yielding to another
    // loader this drops our copy.
    fs::remove_all(staging, ignored);
    discardCompiledModel(compiled);
}

void discardCompiledModel(const fs::path& compiled) {
    std::error_code ignored;
    const fs::path folder = compiled.parent_path();
    // A bundle kept anywhere else is removed alone, since its parent may hold other files.
    if (folder.filename().string().starts_with(temporaryPrefix)) {
        fs::remove_all(folder, ignored);
    } else {
        fs::remove_all(compiled, ignored);
    }
}

Model loadModelPackage(const fs::path& package, const ModelConfiguration& configuration) {
    const fs::path compiled = compileModel(package);
    try {
        Model model = Model::load(compiled, configuration);
        // The returned model's bundle() still names the path removed here.
        discardCompiledModel(compiled);
        return model;
    } catch (...) {
        discardCompiledModel(compiled);
        throw;
    }
}

}  // namespace platform
