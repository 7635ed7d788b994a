/*
 * Turns the relative paths a note carries into locations below the store root, and loads the
 * transcript from one of them. Each lookup ends in resolve, which works on the text of the path
 * alone, so a result may name a file that does not exist. An absent path, a refused one and a
 * failed read all come back as nothing, which readTranscript turns into an empty string.
 */
#include "quillbay/note/model/note-files.hpp"

#include "platform/files/files.hpp"
#include "platform/unicode/unicode.hpp"

namespace quillbay {

namespace {

// The lexically normal form without a trailing separator ("/r/" and "/r/." are "/r").
std::string standardised(const std::filesystem::path& path) {
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

std::optional<std::filesystem::path> resolveOptional(const std::optional<std::string>& relative, const std::filesystem::path& root) {
    if (!relative) return std::nullopt;
    return NoteFiles::resolve(*relative, root);
}

}  // namespace

std::optional<std::filesystem::path> NoteFiles::resolve(const std::string& relative, const std::filesystem::path& root) {
    if (relative.empty() || relative.front() == '/') return std::nullopt;
    const std::string base = standardised(root);
    const std::string candidate = standardised(std::filesystem::path(base) / relative);
    // A root of "/" already ends in the separator; a second one would make "//", which no
    // normalised candidate begins with.
    const std::string prefix = base == "/" ? base : base + "/";
    // With root "/s", "a/../b" becomes "/s/b" and passes, while "../s-old/a" becomes "/s-old/a"
    // and fails against "/s/". The path "." becomes "/s", which is shorter than the prefix.
    if (candidate.size() <= prefix.size() || candidate.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    return std::filesystem::path(candidate);
}

std::optional<std::string> NoteFiles::readRawTranscript(const NoteSummary& note, const std::filesystem::path& root) {
    const auto file = resolveOptional(note.transcript, root);
    if (!file) return std::nullopt;
    std::string text;
    try {
        text = platform::readFileContents(*file);
    } catch (const platform::FileReadError&) {
        return std::nullopt;
    }
    if (!platform::isValidUtf8(text)) return std::nullopt;
    return text;
}

std::string NoteFiles::readTranscript(const NoteSummary& note, const std::filesystem::path& root) {
    const auto raw = readRawTranscript(note, root);
    return raw ? platform::trimmingWhitespaceAndNewlines(*raw) : std::string();
}

std::optional<std::filesystem::path> NoteFiles::video(const NoteSummary& note, const std::filesystem::path& storeRoot) {
    return resolveOptional(note.video, storeRoot);
}

std::optional<std::filesystem::path> NoteFiles::media(const NoteSummary& note, const std::filesystem::path& storeRoot) {
    return resolveOptional(note.media, storeRoot);
}

}  // namespace quillbay
