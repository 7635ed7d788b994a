/*
 * Reads the vocabulary file and turns its text into terms with their misheard spellings. load()
 * chains the two steps: read() classifies the file as text, missing or unreadable, and only text
 * goes on to parse(). The parser walks the lines once, carrying the fence state and the set of
 * terms already seen. writeTarget() stands apart and picks the path for saving an edit.
 */
#include "tarnwick/vocabulary/vocabulary.hpp"

#include <cerrno>
#include <set>
#include <sys/stat.h>

#include "platform/files/regular-file.hpp"
#include "platform/unicode/unicode.hpp"

namespace tarnwick {
namespace {

// A vocabulary is a short text file; anything larger is not one.
constexpr std::size_t maxVocabularyBytes = std::size_t{16} << 20;

bool isLineBreak(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

// The loop runs one step past the end to close the last line. In CR LF the line feed closes an
// empty piece, which is dropped, so "a\r\nb" gives "a" and "b".
std::vector<std::string> nonEmptyLines(std::string_view text) {
    std::vector<std::string> lines;
    std::u32string scalars = platform::toScalars(text);
    std::size_t start = 0;
    for (std::size_t i = 0; i <= scalars.size(); ++i) {
        if (i < scalars.size() && !isLineBreak(scalars[i])) continue;
        if (i > start) lines.push_back(platform::fromScalars(std::u32string_view(scalars).substr(start, i - start)));
        start = i + 1;
    }
    return lines;
}

std::string trimmed(std::string_view text) { return platform::trimmingSpacesAndTabs(text); }

}  // namespace

std::vector<VocabularyTerm> Vocabulary::parse(std::string_view text, int minimumLength) {
    std::vector<VocabularyTerm> terms;
    std::set<std::string> seen;
    bool inFence = false;
    for (const std::string& raw : nonEmptyLines(text)) {
        const std::string line = trimmed(raw);
        if (line.starts_with("```") || line.starts_with("~~~")) {
            inFence = !inFence;
            continue;
        }
        if (inFence || !(line.starts_with("- ") || line.starts_with("* "))) continue;
        const std::string body = trimmed(std::string_view(line).substr(2));
        if (body.empty()) continue;
        VocabularyTerm term;
        // The first colon divides the item, so "- a: b:c" gives the term "a" with the spelling
        // "b:c".
        const std::size_t colon = body.find(':');
        if (colon == std::string::npos) {
            term.text = body;
        } else {
            term.text = trimmed(std::string_view(body).substr(0, colon));
            std::string_view rest = std::string_view(body).substr(colon + 1);
            std::size_t start = 0;
            // Empty pieces are skipped: " x,, y" gives "x" and "y", and nothing after the colon
            // gives no spellings.
            while (start <= rest.size()) {
                std::size_t comma = rest.find(',', start);
                if (comma == std::string_view::npos) comma = rest.size();
                std::string piece = trimmed(rest.substr(start, comma - start));
                if (!piece.empty()) term.aliases.push_back(std::move(piece));
                start = comma + 1;
            }
        }
        // Length counts grapheme clusters, so a letter with a combining accent is one character.
        if (term.text.empty() || static_cast<long>(platform::graphemeClusters(term.text).size()) < minimumLength) continue;
        // A later item of the same term is dropped whole; its spellings are not merged into the
        // first.
        if (!seen.insert(platform::lowercased(term.text)).second) continue;
        terms.push_back(std::move(term));
    }
    return terms;
}

Vocabulary::ReadResult Vocabulary::read(const std::filesystem::path& path) {
    std::string bytes;
    try {
        bytes = platform::readRegularFile(path, maxVocabularyBytes);
    } catch (const platform::FileReadError& error) {
        struct stat status {};
        // lstat does not follow links, so a link whose target is gone still counts as something
        // there and is reported unreadable. Both checks must say ENOENT before the file is called
        // missing.
        const bool nothingThere = ::lstat(path.c_str(), &status) != 0 && errno == ENOENT;
        if (nothingThere && error.errorNumber() == ENOENT) return {ReadResult::Kind::missing, {}};
        return {ReadResult::Kind::unreadable, {}};
    }
    if (!platform::isValidUtf8(bytes)) return {ReadResult::Kind::unreadable, {}};
    return {ReadResult::Kind::text, std::move(bytes)};
}

std::vector<VocabularyTerm> Vocabulary::load(const std::filesystem::path& storeRoot, int minimumLength) {
    ReadResult result = read(storeRoot / fileName);
    if (result.kind != ReadResult::Kind::text) return {};
    return parse(result.text, minimumLength);
}

std::filesystem::path Vocabulary::writeTarget(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, error))) return path;
    // canonical() needs an existing target; for a dangling link it sets error, and the link's own
    // path is returned.
    std::filesystem::path resolved = std::filesystem::canonical(path, error);
    return error ? path : resolved;
}

}  // namespace tarnwick
