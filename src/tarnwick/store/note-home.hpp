#pragma once
// Note ids and where the files of a note lie: the nested layout (notes/<id>/) of new
// notes, or the legacy layout (notes/<id>.md, raw/, media/) of older stores.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/time/time-zone.hpp"
#include "tarnwick/store/note-timestamp.hpp"

namespace tarnwick {

// The most Unicode scalars slugify keeps.
constexpr std::size_t slugMax = 60;
// The most UTF-8 bytes slugify keeps: with the date part, a clash number and the longest
// name the store derives from an id (".<id>.md.broken-<stamp>-<n>"), a note's file names
// stay within the 255 bytes a file name may have.
constexpr std::size_t slugMaxBytes = 180;

// A title as it appears in an id: NFKD, unsafe characters and white space folded to
// single hyphens, trimmed of "-" and ".", at most slugMax scalars, lowercased, at most
// slugMaxBytes bytes.
std::string slugify(std::string_view text);

// The id of a note: the capture time as wall-clock time in zone ("2024-03-05-1330", or
// "undated" without one), then "-" and the slug of the title when that is not empty.
std::string makeId(const std::optional<NoteTimestamp>& captured, std::string_view title, const platform::TimeZone& zone);

struct NoteHome {
    enum class Layout { nested, legacy };

    Layout layout = Layout::nested;
    std::string id;
    std::filesystem::path root;

    // Legacy when notes/<id>.md exists (following links) and is not a folder; else nested,
    // so a note that does not exist yet is nested.
    static NoteHome resolve(const std::string& id, const std::filesystem::path& root);
    // The home of a note file found on disk: legacy when its folder resolves to notes/,
    // else nested with the id taken from the name of its folder.
    static NoteHome of(const std::filesystem::path& notePath, const std::string& id, const std::filesystem::path& root);

    std::optional<std::filesystem::path> directory() const;
    std::filesystem::path notePath() const;
    std::string noteRelative() const;
    std::filesystem::path transcriptPath() const;
    std::string transcriptRelative() const;
    // The extension is used exactly as given, without a dot.
    std::filesystem::path mediaPath(std::string_view ext) const;
    std::string mediaRelative(std::string_view ext) const;
    std::filesystem::path transcriptBoundary() const;
    std::filesystem::path mediaBoundary() const;

    bool operator==(const NoteHome&) const = default;
};

}  // namespace tarnwick
