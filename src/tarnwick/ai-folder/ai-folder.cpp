#include "tarnwick/ai-folder/ai-folder.hpp"

#include <algorithm>
#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/regular-file.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

AIFolderManifest::State manifestState(const fs::path& manifest) {
    using Kind = AIFolderManifest::State::Kind;
    struct stat status {};
    if (::lstat(manifest.c_str(), &status) != 0) return {errno == ENOENT ? Kind::absent : Kind::corrupt, std::nullopt};
    if (!S_ISREG(status.st_mode) || std::uintmax_t(status.st_size) > AIFolder::maximumManifestBytes) {
        return {Kind::corrupt, std::nullopt};
    }
    std::string bytes;
    try {
        bytes = platform::readRegularFile(manifest, AIFolder::maximumManifestBytes, platform::RegularFile::Links::refuse);
    } catch (const platform::FileReadError&) {
        return {Kind::corrupt, std::nullopt};
    }
    try {
        auto decoded = AIFolderManifest::decode(bytes);
        if (!decoded.isTrustworthy()) return {Kind::corrupt, std::nullopt};
        return {Kind::trusted, std::move(decoded)};
    } catch (const AIManifestError&) {
        return {Kind::corrupt, std::nullopt};
    }
}

}  // namespace

const AIFolderManifest* AIFolder::Folder::trusted() const {
    if (kind != Kind::present || manifest.kind != AIFolderManifest::State::Kind::trusted || !manifest.manifest) return nullptr;
    return &*manifest.manifest;
}

std::recursive_mutex& AIFolder::lock() {
    static std::recursive_mutex shared;
    return shared;
}

AIFolder::Folder AIFolder::inspect() const {
    std::lock_guard guard(lock());
    if (!AIFiles::isRealDirectory(directory())) {
        return {AIFiles::anythingAt(directory()) ? Folder::Kind::unusable : Folder::Kind::missing, {}};
    }
    return {Folder::Kind::present, manifestState(manifestPath())};
}

std::optional<fs::path> AIFolder::setAsideUntrustedManifest() const { return setAsideUntrustedManifest(Store::localStamp()); }

std::optional<fs::path> AIFolder::setAsideUntrustedManifest(std::string_view stamp) const {
    std::lock_guard guard(lock());
    if (!AIFiles::anythingAt(manifestPath())) return std::nullopt;
    return Store::renameAside(manifestPath(), std::string(manifestName) + ".corrupt-" + std::string(stamp));
}

AIFolder::DeletionTargets AIFolder::deletionTargets(const std::string& id) const {
    std::lock_guard guard(lock());
    Folder folder = inspect();
    const AIFolderManifest* manifest = folder.trusted();
    if (!manifest) return {};
    auto entry = std::find_if(manifest->members.begin(), manifest->members.end(),
                              [&](const AIMember& candidate) { return candidate.id == id; });
    if (entry == manifest->members.end()) return {};
    DeletionTargets targets{{}, directory() / id};
    if (!AIFiles::isRealDirectory(*targets.directory)) return targets;
    for (const auto& file : entry->files) {
        fs::path path = *targets.directory / file.name;
        if (AIFiles::isRegularFile(path)) targets.files.push_back(path);
    }
    return targets;
}

void AIFolder::forget(const std::string& id) const {
    std::lock_guard guard(lock());
    Folder folder = inspect();
    const AIFolderManifest* trusted = folder.trusted();
    if (!trusted) return;
    AIFolderManifest manifest = *trusted;
    auto entry = std::find_if(manifest.members.begin(), manifest.members.end(),
                              [&](const AIMember& candidate) { return candidate.id == id; });
    if (entry == manifest.members.end()) return;
    manifest.members.erase(entry);
    AIFiles::write(manifest.encoded(), manifestPath());
}

}  // namespace tarnwick
