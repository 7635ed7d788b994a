/*
 * Turns a manifest into JSON text and back, and judges whether a decoded one may be acted on.
 * Reading runs from decode down through readMember, readOwnedFile and readStamp to the small typed
 * readers, and what these refuse surfaces as AIManifestError. Writing runs through memberValue,
 * ownedFileValue and stampValue, so a key renamed on one side has to be renamed on the other.
 * decode checks shape and types, isTrustworthy checks names and roles afterwards; both must pass
 * before a name from the file is joined to a path.
 */
#include "tarnwick/ai-folder/ai-folder-manifest.hpp"

#include <set>

#include <sys/stat.h>

#include "platform/json/json-value.hpp"
#include "platform/unicode/unicode.hpp"

namespace tarnwick {
namespace {

using platform::JsonValue;

// Indexed by the numeric value of AIFileRole, so the order has to match the enum: "audio" at index
// 2 is AIFileRole::audio. These words also stand in saved manifests, and changing one makes
// readRole refuse files that hold the old word.
constexpr std::string_view roleNames[] = {"note", "transcript", "audio", "video", "guide"};

// The reader's steps: each throws AIManifestError for what it does not accept.
const JsonValue& member(const JsonValue& object, std::string_view key) {
    if (object.kind() != JsonValue::Kind::object) throw AIManifestError("expected an object");
    const JsonValue* value = object.find(key);
    if (!value) throw AIManifestError("the key \"" + std::string(key) + "\" is missing");
    return *value;
}

// An optional field: missing or null.
const JsonValue* optionalMember(const JsonValue& object, std::string_view key) { return object.findPresent(key); }

// Runs one accessor and rethrows its JsonError as AIManifestError. decltype(auto) passes a
// reference through as a reference: with plain auto, array() would return a reference to a copy
// that is already gone.
template <class Read>
decltype(auto) typed(const JsonValue& value, Read read) {
    try {
        return read(value);
    } catch (const platform::JsonError& error) {
        throw AIManifestError(error.what());
    }
}

std::string text(const JsonValue& value) {
    return typed(value, [](const JsonValue& v) { return v.asString(); });
}

std::int64_t integer(const JsonValue& value) {
    // Refused by kind, so true cannot pass as 1 whatever asInt64 accepts.
    if (value.kind() == JsonValue::Kind::boolean) throw AIManifestError("expected an integer");
    return typed(value, [](const JsonValue& v) { return v.asInt64(); });
}

bool boolean(const JsonValue& value) {
    return typed(value, [](const JsonValue& v) { return v.asBool(); });
}

const JsonValue::Array& array(const JsonValue& value) {
    return typed(value, [](const JsonValue& v) -> const JsonValue::Array& { return v.asArray(); });
}

AIFileStamp readStamp(const JsonValue& value) {
    std::int64_t inode = integer(member(value, "inode"));
    // Checked before the cast to unsigned, which would turn -1 into 18446744073709551615.
    if (inode < 0) throw AIManifestError("an inode is negative");
    return AIFileStamp{integer(member(value, "size")), integer(member(value, "modified")), static_cast<std::uint64_t>(inode)};
}

// The position of the matching word is the role: "video" at index 3 gives AIFileRole::video. The
// match is exact, so "Video" throws.
AIFileRole readRole(const JsonValue& value) {
    std::string name = text(value);
    for (std::size_t i = 0; i < std::size(roleNames); ++i) {
        if (name == roleNames[i]) return static_cast<AIFileRole>(i);
    }
    throw AIManifestError("unknown role \"" + name + "\"");
}

AIOwnedFile readOwnedFile(const JsonValue& value) {
    AIOwnedFile file;
    file.name = text(member(value, "name"));
    file.role = readRole(member(value, "role"));
    file.stamp = readStamp(member(value, "stamp"));
    if (auto* source = optionalMember(value, "source")) file.source = text(*source);
    if (auto* stamp = optionalMember(value, "sourceStamp")) file.sourceStamp = readStamp(*stamp);
    if (auto* digest = optionalMember(value, "sha256")) file.sha256 = text(*digest);
    return file;
}

AIMember readMember(const JsonValue& value) {
    AIMember entry;
    entry.id = text(member(value, "id"));
    entry.sourceUUID = text(member(value, "sourceUUID"));
    entry.includesMedia = boolean(member(value, "includesMedia"));
    for (const auto& file : array(member(value, "files"))) entry.files.push_back(readOwnedFile(file));
    for (const auto& watched : array(member(value, "watched"))) {
        AIWatchedSource source{text(member(watched, "path")), std::nullopt};
        // Left empty, the stamp means there was no regular file; isUpToDate compares it with a new
        // AIFileStamp::of, so empty equals empty while the file stays away.
        if (auto* stamp = optionalMember(watched, "stamp")) source.stamp = readStamp(*stamp);
        entry.watched.push_back(std::move(source));
    }
    for (const auto& name : array(member(value, "blocked"))) entry.blocked.push_back(text(name));
    return entry;
}

JsonValue stampValue(const AIFileStamp& stamp) {
    return JsonValue::object({{"size", JsonValue::integer(stamp.size)},
                              {"modified", JsonValue::integer(stamp.modified)},
                              {"inode", JsonValue::integer(static_cast<std::int64_t>(stamp.inode))}});
}

JsonValue ownedFileValue(const AIOwnedFile& file) {
    JsonValue::Object members = {{"name", JsonValue::string(file.name)},
                                 {"role", JsonValue::string(std::string(roleNames[static_cast<int>(file.role)]))},
                                 {"stamp", stampValue(file.stamp)}};
    if (file.source) members.emplace_back("source", JsonValue::string(*file.source));
    if (file.sourceStamp) members.emplace_back("sourceStamp", stampValue(*file.sourceStamp));
    if (file.sha256) members.emplace_back("sha256", JsonValue::string(*file.sha256));
    return JsonValue::object(std::move(members));
}

JsonValue memberValue(const AIMember& entry) {
    // An empty list is still written as a key with an empty array, because readMember requires
    // files, watched and blocked.
    JsonValue::Array files, watched, blocked;
    for (const auto& file : entry.files) files.push_back(ownedFileValue(file));
    for (const auto& source : entry.watched) {
        JsonValue::Object members = {{"path", JsonValue::string(source.path)}};
        if (source.stamp) members.emplace_back("stamp", stampValue(*source.stamp));
        watched.push_back(JsonValue::object(std::move(members)));
    }
    for (const auto& name : entry.blocked) blocked.push_back(JsonValue::string(name));
    return JsonValue::object({{"id", JsonValue::string(entry.id)},
                              {"sourceUUID", JsonValue::string(entry.sourceUUID)},
                              {"includesMedia", JsonValue::boolean(entry.includesMedia)},
                              {"files", JsonValue::array(std::move(files))},
                              {"watched", JsonValue::array(std::move(watched))},
                              {"blocked", JsonValue::array(std::move(blocked))}});
}

// True when every text is new after lower-casing.
bool distinctIgnoringCase(const std::vector<std::string>& texts) {
    std::set<std::string> seen;
    for (const auto& text : texts) {
        // insert reports false for a text already present: "Talk.md" after "talk.md" ends the
        // check. An empty list passes.
        if (!seen.insert(platform::lowercased(text)).second) return false;
    }
    return true;
}

}  // namespace

// Guards names that get joined to a folder path, where a slash or ".." would lead elsewhere. The
// limit counts bytes, not characters: 128 letters of two bytes each make 256 and are refused.
bool AIName::isPlainComponent(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && !name.starts_with('.') &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos && name.size() <= 255;
}

std::optional<AIFileStamp> AIFileStamp::of(const std::filesystem::path& path, bool followLinks) {
    struct stat status {};
    // Without followLinks a symbolic link is seen as itself, is no regular file and gives nullopt.
    // Sources are stamped with links followed and copies without, so a link put in place of a copy
    // no longer matches its stamp.
    int result = followLinks ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status);
    if (result != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    // Seconds are widened to 64 bits before the multiplication: 5 s and 250 ns become 5000000250.
    return AIFileStamp{status.st_size, std::int64_t(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec,
                       std::uint64_t(status.st_ino)};
}

std::string AIFolderManifest::encoded() const {
    JsonValue::Array memberValues, guideValues;
    for (const auto& entry : members) memberValues.push_back(memberValue(entry));
    for (const auto& guide : guides) guideValues.push_back(ownedFileValue(guide));
    JsonValue manifest = JsonValue::object({{"about", JsonValue::string(about)},
                                            {"format", JsonValue::integer(format)},
                                            {"members", JsonValue::array(std::move(memberValues))},
                                            {"guides", JsonValue::array(std::move(guideValues))}});
    return manifest.dumpPrettySorted() + "\n";
}

AIFolderManifest AIFolderManifest::decode(std::string_view bytes) {
    JsonValue root;
    try {
        root = JsonValue::parse(bytes);
    } catch (const platform::JsonError& error) {
        throw AIManifestError(error.what());
    }
    AIFolderManifest manifest;
    manifest.about = text(member(root, "about"));
    // Any integer that fits is accepted here; a format of 2 decodes and is turned down by
    // isTrustworthy.
    manifest.format = integer(member(root, "format"));
    for (const auto& entry : array(member(root, "members"))) manifest.members.push_back(readMember(entry));
    for (const auto& guide : array(member(root, "guides"))) manifest.guides.push_back(readOwnedFile(guide));
    return manifest;
}

// Decides whether deleting and overwriting by this manifest is allowed, since removeOwnedFiles and
// bringUpToDate join its ids and file names to paths. One bad entry rejects the whole manifest.
bool AIFolderManifest::isTrustworthy() const {
    if (format != 1) return false;
    std::vector<std::string> ids;
    for (const auto& entry : members) {
        if (!AIName::isPlainComponent(entry.id)) return false;
        ids.push_back(entry.id);
        std::vector<std::string> names;
        for (const auto& file : entry.files) {
            if (!AIName::isPlainComponent(file.name) || file.role == AIFileRole::guide) return false;
            names.push_back(file.name);
        }
        // Names have to differ within one member; two members may hold the same name, as each has
        // its own folder.
        if (!distinctIgnoringCase(names)) return false;
        for (const auto& name : entry.blocked) {
            if (!AIName::isPlainComponent(name)) return false;
        }
    }
    if (!distinctIgnoringCase(ids)) return false;
    std::set<std::string> guideNames;
    for (const auto& guide : guides) {
        if ((guide.name != "AGENTS.md" && guide.name != "CLAUDE.md") || guide.role != AIFileRole::guide) return false;
        if (!guideNames.insert(guide.name).second) return false;
    }
    return true;
}

}  // namespace tarnwick
