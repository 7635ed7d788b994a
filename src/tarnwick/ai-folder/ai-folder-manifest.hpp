#pragma once
// The hidden manifest of the AI folder, for-ai/.quillbay.json: exactly the files the
// system put into the folder, so that nothing else there is ever touched. It is read
// strictly, trusted only by the rules of isTrustworthy, and always replaced whole.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

namespace AIName {
// Not empty, not "." or "..", no leading ".", no "/" or NUL, at most 255 bytes.
bool isPlainComponent(std::string_view name);
}  // namespace AIName

// The identity of a regular file at one moment.
struct AIFileStamp {
    std::int64_t size = 0;      // bytes
    std::int64_t modified = 0;  // nanoseconds since 1970-01-01 00:00 UTC
    std::uint64_t inode = 0;

    // None when the status cannot be taken or the object is not a regular file.
    static std::optional<AIFileStamp> of(const std::filesystem::path& path, bool followLinks);

    bool operator==(const AIFileStamp&) const = default;
};

enum class AIFileRole { note, transcript, audio, video, guide };

struct AIOwnedFile {
    std::string name;  // inside the member's folder, or inside for-ai/ for a guide
    AIFileRole role = AIFileRole::note;
    std::optional<std::string> source;  // absolute path the copy was made from; absent for guides
    std::optional<AIFileStamp> sourceStamp;
    AIFileStamp stamp;  // of the copy as the system left it
    std::optional<std::string> sha256;  // guides only

    bool operator==(const AIOwnedFile&) const = default;
};

// A source whose appearance or change makes a member stale although no copy of it exists.
struct AIWatchedSource {
    std::string path;
    std::optional<AIFileStamp> stamp;  // absent when the path was not a regular file

    bool operator==(const AIWatchedSource&) const = default;
};

struct AIMember {
    std::string id;  // also the name of its folder for-ai/<id>/
    std::string sourceUUID;
    bool includesMedia = false;
    std::vector<AIOwnedFile> files;
    std::vector<AIWatchedSource> watched;
    std::vector<std::string> blocked;  // names where a file of the user's stands in the way

    bool operator==(const AIMember&) const = default;
};

class AIManifestError : public std::exception {
public:
    explicit AIManifestError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

struct AIFolderManifest {
    static constexpr std::string_view newAbout =
        "Written by Quillbay. It lists the files Quillbay put in this folder, so that it never touches anything else "
        "here. Please leave it alone.";

    std::string about = std::string(newAbout);
    std::int64_t format = 1;
    std::vector<AIMember> members;  // in the order they were first added
    std::vector<AIOwnedFile> guides;

    // What reading the manifest file found.
    struct State;

    // Pretty-printed JSON with the keys of every object in byte order, absent optional
    // fields left out, and one line feed after the closing brace.
    std::string encoded() const;
    // The strict reader: every required key present with its type, roles among the five,
    // no negative inode, numbers that fit their fields. Throws AIManifestError.
    static AIFolderManifest decode(std::string_view bytes);
    // Format 1, plain and case-distinct member ids and file names, no guide among a
    // member's files, guides only AGENTS.md and CLAUDE.md, each at most once.
    bool isTrustworthy() const;

    bool operator==(const AIFolderManifest&) const = default;
};

struct AIFolderManifest::State {
    enum class Kind { trusted, absent, corrupt };
    Kind kind = Kind::absent;
    std::optional<AIFolderManifest> manifest;  // when trusted
};

}  // namespace tarnwick
