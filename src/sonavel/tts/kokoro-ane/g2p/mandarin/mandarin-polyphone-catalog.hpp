#pragma once
// The Chinese characters with more than one reading and their candidate readings (Bopomofo
// with a trailing tone mark, none for the first tone), as the polyphone model of the Mandarin
// front end reads them from POLYPHONIC_CHARS.txt: one "<character> <reading>" line per reading.

#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonavel {

struct MandarinPolyphoneCatalog {
    // A line that is not "<character><tab or space><reading>".
    class LoadError : public std::exception {
    public:
        explicit LoadError(std::string detail);
        const std::string& detail() const { return detail_; }
        const std::string& description() const { return description_; }
        const char* what() const noexcept override { return description_.c_str(); }

    private:
        std::string detail_;
        std::string description_;
    };

    // Characters and readings sort by code point (UTF-8 byte order is code-point order).
    std::vector<std::string> chars;
    // A label is a reading's index here.
    std::vector<std::string> labels;
    // The labels of each character's readings in the order they first appear, each once.
    std::map<std::string, std::vector<int>, std::less<>> candidatesByChar;
    std::map<std::string, int, std::less<>> charIndex;

    MandarinPolyphoneCatalog() = default;
    // Throws LoadError at the first malformed line; comments ("#") and blank lines are skipped.
    explicit MandarinPolyphoneCatalog(std::string_view text);
    // Read errors (platform::FileReadError) and text that is not UTF-8 are thrown as they come.
    static MandarinPolyphoneCatalog load(const std::filesystem::path& file);

    const std::vector<int>* candidates(std::string_view character) const;
    std::optional<std::string> bopomofo(int label) const;
    std::optional<std::string> bopomofoDigitForm(int label) const;

    // The reading with its tone as a trailing digit: ˊ 2, ˇ 3, ˋ 4, ˙ 5, no mark 1; a reading
    // that already ends in 1 to 5, and the empty text, come back as they are.
    static std::string toneDigitForm(std::string_view reading);
};

}  // namespace sonavel
