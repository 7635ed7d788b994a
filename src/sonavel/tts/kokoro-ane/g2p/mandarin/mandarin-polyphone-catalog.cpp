/*
 * Parses lines of characters and readings into tables that link characters, numeric labels and
 * reading texts. The constructor first gathers the readings of each character and one sorted set
 * over the whole text; labels are positions in that set, so they are not known until the last line
 * is read. A second pass then turns the gathered readings into labels. Lookups go from a character
 * to its labels, and from a label to its reading or digit form.
 */
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-polyphone-catalog.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/files/files.hpp"
#include "platform/unicode/unicode.hpp"

namespace sonavel {
namespace {

// Lines end at line feeds or carriage returns; empty pieces are dropped.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // After a final line feed, start equals the size. substr accepts that and gives an empty
    // piece, and the loop ends because no further line end is found.
    while (start <= text.size()) {
        const auto end = text.find_first_of("\r\n", start);
        const auto piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!piece.empty()) out.push_back(piece);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

}  // namespace

MandarinPolyphoneCatalog::LoadError::LoadError(std::string detail)
    : detail_(std::move(detail)), description_("POLYPHONIC_CHARS.txt parse error: " + detail_) {}

MandarinPolyphoneCatalog::MandarinPolyphoneCatalog(std::string_view text) {
    std::vector<std::string> characterOrder;
    std::map<std::string, std::vector<std::string>, std::less<>> readingsByChar;
    std::set<std::string> readings;
    for (const auto rawLine : lines(text)) {
        const std::string line = platform::trimmingSpacesAndTabs(rawLine);
        if (line.empty() || line.front() == '#') continue;
        // The line is already trimmed, so the first tab or space comes after the character.
        // Further separators are removed when the reading is trimmed.
        const auto separator = line.find_first_of("\t ");
        if (separator == std::string::npos || separator + 1 == line.size()) {
            throw LoadError(fmt::format("expected '<hanzi><sep><bopomofo>', got '{}'", line));
        }
        const std::string character = line.substr(0, separator);
        // Counted in grapheme clusters, so a character followed by a variation selector still
        // passes as one.
        if (platform::graphemeClusters(character).size() != 1) {
            throw LoadError(fmt::format("expected single hanzi in column 1, got '{}'", character));
        }
        std::string reading = platform::trimmingSpacesAndTabs(std::string_view(line).substr(separator + 1));
        if (reading.empty()) throw LoadError(fmt::format("empty bopomofo for '{}'", character));
        auto [entry, isNew] = readingsByChar.try_emplace(character);
        if (isNew) characterOrder.push_back(character);
        readings.insert(reading);
        entry->second.push_back(std::move(reading));
    }
    // The set makes the labels sorted and unique, as the binary search below needs. If the text
    // lists 行 with ㄒㄧㄥˊ, then 行 with ㄏㄤˊ, and nothing else, ㄏㄤˊ is label 0, ㄒㄧㄥˊ is label 1, and
    // the candidates of 行 are 1, 0. A new reading in the text shifts the labels of those that sort
    // after it.
    labels.assign(readings.begin(), readings.end());
    for (const auto& [character, characterReadings] : readingsByChar) {
        std::vector<int> indexes;
        for (const auto& reading : characterReadings) {
            const int label = static_cast<int>(std::lower_bound(labels.begin(), labels.end(), reading) - labels.begin());
            if (std::find(indexes.begin(), indexes.end(), label) == indexes.end()) indexes.push_back(label);
        }
        candidatesByChar.emplace(character, std::move(indexes));
    }
    chars = std::move(characterOrder);
    std::sort(chars.begin(), chars.end());
    for (std::size_t i = 0; i < chars.size(); ++i) charIndex.emplace(chars[i], static_cast<int>(i));
}

MandarinPolyphoneCatalog MandarinPolyphoneCatalog::load(const std::filesystem::path& file) {
    const std::string text = platform::readFileContents(file);
    // The constructor does not check the encoding itself, so the test has to come before it.
    if (!platform::isValidUtf8(text)) throw std::runtime_error(fmt::format("{} is not UTF-8 text", file.string()));
    return MandarinPolyphoneCatalog(text);
}

// Null means that the character is not in the catalog. Otherwise the pointer leads into
// candidatesByChar and is valid only as long as that entry exists.
const std::vector<int>* MandarinPolyphoneCatalog::candidates(std::string_view character) const {
    const auto found = candidatesByChar.find(character);
    return found == candidatesByChar.end() ? nullptr : &found->second;
}

std::optional<std::string> MandarinPolyphoneCatalog::bopomofo(int label) const {
    // Negative labels must be caught before the cast to an unsigned index below.
    if (label < 0 || label >= static_cast<int>(labels.size())) return std::nullopt;
    return labels[static_cast<std::size_t>(label)];
}

std::optional<std::string> MandarinPolyphoneCatalog::bopomofoDigitForm(int label) const {
    const auto reading = bopomofo(label);
    if (!reading) return std::nullopt;
    return toneDigitForm(*reading);
}

std::string MandarinPolyphoneCatalog::toneDigitForm(std::string_view reading) {
    if (reading.empty()) return std::string(reading);
    const auto clusters = platform::graphemeClusters(reading);
    // The mark is cut off as a whole cluster, since it takes two bytes in UTF-8: ㄏㄤˊ becomes ㄏㄤ2.
    // ㄇㄚ ends in no mark and becomes ㄇㄚ1.
    const std::string_view last = clusters.back();
    if (last.size() == 1 && last[0] >= '1' && last[0] <= '5') return std::string(reading);
    const std::string_view head = reading.substr(0, reading.size() - last.size());
    if (last == "\u02CA") return std::string(head) + "2";
    if (last == "\u02C7") return std::string(head) + "3";
    if (last == "\u02CB") return std::string(head) + "4";
    if (last == "\u02D9") return std::string(head) + "5";
    return std::string(reading) + "1";
}

}  // namespace sonavel
