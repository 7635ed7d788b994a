#include "tarnwick/ai-folder/ai-folder.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// At most limit + 1 bytes, so that a file that grew past the limit is seen to.
std::optional<std::string> readAtMost(const fs::path& path, std::uintmax_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    char buffer[1 << 16];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0 || bytes.size() > limit) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return bytes;
}

AIFolderManifest::State manifestState(const fs::path& manifest) {
    using Kind = AIFolderManifest::State::Kind;
    struct stat status {};
    if (::lstat(manifest.c_str(), &status) != 0) return {errno == ENOENT ? Kind::absent : Kind::corrupt, std::nullopt};
    if (!S_ISREG(status.st_mode) || std::uintmax_t(status.st_size) > AIFolder::maximumManifestBytes) {
        return {Kind::corrupt, std::nullopt};
    }
    auto bytes = readAtMost(manifest, AIFolder::maximumManifestBytes);
    if (!bytes || bytes->size() > AIFolder::maximumManifestBytes) return {Kind::corrupt, std::nullopt};
    try {
        auto decoded = AIFolderManifest::decode(*bytes);
        if (!decoded.isTrustworthy()) return {Kind::corrupt, std::nullopt};
        return {Kind::trusted, std::move(decoded)};
    } catch (const AIManifestError&) {
        return {Kind::corrupt, std::nullopt};
    }
}

}  // namespace

bool AIFiles::isRealDirectory(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool AIFiles::isRegularFile(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

AIFileStamp AIFiles::write(std::string_view bytes, const fs::path& target) {
    Store::writeAtomically(bytes, target);
    auto stamp = AIFileStamp::of(target, false);
    if (!stamp) throw StoreError(target.string() + " vanished as it was written");
    return *stamp;
}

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
        struct stat status {};
        bool nothing = ::lstat(directory().c_str(), &status) != 0 && errno == ENOENT;
        return {nothing ? Folder::Kind::missing : Folder::Kind::unusable, {}};
    }
    return {Folder::Kind::present, manifestState(manifestPath())};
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
