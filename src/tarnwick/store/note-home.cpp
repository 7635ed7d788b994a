/*
 * Builds note ids and works out where a note's files lie in either layout. makeId joins a date
 * part to the slug of the title, and slugify limits that slug so that it fits a file name. resolve
 * and of look at the disk to choose the layout; the path methods only combine layout, id and root,
 * so they say nothing about whether a file exists.
 */
#include "tarnwick/store/note-home.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "platform/unicode/unicode.hpp"
#include "tarnwick/store/store.hpp"
#include "tarnwick/store/text-forms.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

bool isUnsafe(char32_t c) {
    switch (c) {
        case U'/': case U'\\': case U':': case U'*': case U'?': case U'"': case U'<': case U'>': case U'|':
            return true;
        default:
            return c < 0x20;
    }
}

// The back is trimmed in each case, the front only on request: after a cut only the back can have
// changed.
void trimHyphensAndDots(std::u32string& s, bool front) {
    auto isTrimmed = [](char32_t c) { return c == U'-' || c == U'.'; };
    if (front) {
        std::size_t n = 0;
        while (n < s.size() && isTrimmed(s[n])) ++n;
        s.erase(0, n);
    }
    while (!s.empty() && isTrimmed(s.back())) s.pop_back();
}

}  // namespace

std::string slugify(std::string_view text) {
    std::u32string scalars = platform::toScalars(platform::normalizedNfkd(text));
    // Unsafe characters become spaces before the folding, so they join the white space around
    // them: "Q1: Plan/Review" ends as "q1-plan-review".
    for (char32_t& c : scalars) {
        if (isUnsafe(c)) c = U' ';
    }
    std::u32string slug;
    bool inWhitespace = false;
    for (char32_t c : scalars) {
        if (isStoreWhitespace(c)) {
            inWhitespace = true;
            continue;
        }
        // A run of white space between kept scalars becomes one hyphen; runs at either end vanish.
        if (inWhitespace && !slug.empty()) slug.push_back(U'-');
        inWhitespace = false;
        slug.push_back(c);
    }
    trimHyphensAndDots(slug, true);
    if (slug.size() > slugMax) {
        slug.resize(slugMax);
        trimHyphensAndDots(slug, false);
    }
    // Lowercasing can change how many bytes a scalar takes, so the byte limit is applied after it.
    std::u32string lowered = platform::toScalars(platform::lowercased(platform::fromScalars(slug)));
    // Sixty scalars of a wide script can exceed a file name's bytes: cut at a scalar.
    std::size_t bytes = 0;
    std::size_t kept = 0;
    // Sixty scalars of three bytes fill the 180 bytes exactly; of four bytes, 45 fit.
    for (; kept < lowered.size(); ++kept) {
        std::string encoded;
        platform::appendUtf8(encoded, lowered[kept]);
        if (bytes + encoded.size() > slugMaxBytes) break;
        bytes += encoded.size();
    }
    if (kept < lowered.size()) {
        lowered.resize(kept);
        trimHyphensAndDots(lowered, false);
    }
    return platform::fromScalars(lowered);
}

std::string makeId(const std::optional<NoteTimestamp>& captured, std::string_view title, const platform::TimeZone& zone) {
    std::string datePart = "undated";
    if (captured) {
        Instant instant = captured->instant(zone);
        // Adding the offset first makes the UTC fields read as the zone's clock: 12:30 UTC with an
        // offset of 3600 gives 1330. The id stops at minutes, so equal titles in one minute give
        // equal ids.
        NoteTimestamp wall = NoteTimestamp::fromUTC(instant.seconds + zone.offsetAt(instant.seconds), instant.microsecond);
        datePart = fmt::format("{:04}-{:02}-{:02}-{:02}{:02}", wall.year, wall.month, wall.day, wall.hour, wall.minute);
    }
    std::string slug = slugify(title);
    return slug.empty() ? datePart : datePart + "-" + slug;
}

NoteHome NoteHome::resolve(const std::string& id, const fs::path& root) {
    struct stat info {};
    fs::path legacyNote = root / "notes" / (id + ".md");
    bool legacy = ::stat(legacyNote.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
    return {legacy ? Layout::legacy : Layout::nested, id, root};
}

NoteHome NoteHome::of(const fs::path& notePath, const std::string& id, const fs::path& root) {
    fs::path folder = notePath.parent_path();
    auto resolvedFolder = Store::resolve(folder.string());
    auto resolvedNotes = Store::resolve((root / "notes").string());
    // Both sides are resolved, so notes/ reached through a link still matches. If either cannot be
    // resolved, the home is nested.
    if (resolvedFolder && resolvedNotes && *resolvedFolder == *resolvedNotes) return {Layout::legacy, id, root};
    return {Layout::nested, folder.filename().string(), root};
}

std::optional<fs::path> NoteHome::directory() const {
    if (layout == Layout::legacy) return std::nullopt;
    return root / "notes" / id;
}

fs::path NoteHome::notePath() const { return root / noteRelative(); }

std::string NoteHome::noteRelative() const {
    return layout == Layout::nested ? "notes/" + id + "/" + id + ".md" : "notes/" + id + ".md";
}

fs::path NoteHome::transcriptPath() const { return root / transcriptRelative(); }

// Migration writes this form into the note's key, so it is stored data and not only a path.
std::string NoteHome::transcriptRelative() const {
    return layout == Layout::nested ? "notes/" + id + "/" + id + ".txt" : "raw/" + id + ".txt";
}

fs::path NoteHome::mediaPath(std::string_view ext) const { return root / mediaRelative(ext); }

std::string NoteHome::mediaRelative(std::string_view ext) const {
    std::string name = id + "." + std::string(ext);
    return layout == Layout::nested ? "notes/" + id + "/" + name : "media/" + name;
}

// The folder a companion must lie in: planMove refuses a legacy note whose key leads out of it.
fs::path NoteHome::transcriptBoundary() const { return layout == Layout::nested ? root / "notes" / id : root / "raw"; }

fs::path NoteHome::mediaBoundary() const { return layout == Layout::nested ? root / "notes" / id : root / "media"; }

}  // namespace tarnwick
