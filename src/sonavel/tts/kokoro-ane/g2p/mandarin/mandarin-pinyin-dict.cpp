/*
 * Turns the two binary dictionary files into hash maps, testing lengths and UTF-8 on the way. Both
 * parsers walk their records with an offset and share the loop over readings, which leaves that
 * offset just past the last reading, where the next record begins. A record that runs past the end
 * throws, so no partial map is returned. The constructor then derives the longest phrase length
 * from the finished phrase map.
 */
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-pinyin-dict.hpp"

#include <algorithm>

#include "platform/files/files.hpp"
#include "platform/unicode/unicode.hpp"

namespace sonavel {
namespace {

// A little-endian view of bytes it does not own. The accessors do no range checks, so callers must
// compare offsets with size() before they read.
class Reader {
public:
    explicit Reader(std::span<const std::byte> data) : data_(data) {}
    std::size_t size() const { return data_.size(); }
    std::uint32_t byte(std::size_t at) const { return std::to_integer<std::uint32_t>(data_[at]); }
    std::uint32_t u16(std::size_t at) const { return byte(at) | byte(at + 1) << 8; }
    std::uint32_t u32(std::size_t at) const { return u16(at) | u16(at + 2) << 16; }
    std::string_view text(std::size_t at, std::size_t length) const {
        return {reinterpret_cast<const char*>(data_.data()) + at, length};
    }

private:
    std::span<const std::byte> data_;
};

// The reading entries of one record starting at p; p ends after the last one.
std::vector<std::string> readings(const Reader& data, std::size_t& p, std::uint32_t count, const std::string& part) {
    std::vector<std::string> list;
    const std::size_t n = data.size();
    for (std::uint32_t k = 0; k < count; ++k) {
        if (p >= n) throw MandarinPinyinDict::LoadError(part + " pinyin");
        const std::size_t length = data.byte(p);
        // The 1 stands for the length byte itself: with p at 10 and a length of 4, the reading is
        // bytes 11 to 14 and the data must hold at least 15.
        if (n < p + 1 + length) throw MandarinPinyinDict::LoadError(part + " pinyin payload");
        const auto reading = data.text(p + 1, length);
        if (!platform::isValidUtf8(reading)) throw MandarinPinyinDict::LoadError(part + " pinyin utf8");
        list.emplace_back(reading);
        p += 1 + length;
    }
    return list;
}

std::span<const std::byte> bytesOf(const std::string& contents) {
    return {reinterpret_cast<const std::byte*>(contents.data()), contents.size()};
}

}  // namespace

MandarinPinyinDict::LoadError::LoadError(std::string name)
    : name_(std::move(name)), description_("Mandarin G2P dict " + name_ + " is truncated") {}

MandarinPinyinDict::MandarinPinyinDict(Phrases phrasesMap, Singles singlesMap)
    : phrases(std::move(phrasesMap)), singles(std::move(singlesMap)) {
    // Counted in grapheme clusters, not bytes, because segmentation compares the result with
    // positions in a list of characters: 你好 is six bytes long but counts 2.
    for (const auto& [phrase, list] : phrases) {
        maxPhraseCharCount = std::max(maxPhraseCharCount, static_cast<int>(platform::graphemeClusters(phrase).size()));
    }
}

MandarinPinyinDict MandarinPinyinDict::load(const std::filesystem::path& singlesFile, const std::filesystem::path& phrasesFile) {
    // The file contents are a temporary that lives to the end of this statement. That is long
    // enough, because the parser copies the readings into strings.
    auto singlesMap = parseSingles(bytesOf(platform::readFileContents(singlesFile)));
    auto phrasesMap = parsePhrases(bytesOf(platform::readFileContents(phrasesFile)));
    return MandarinPinyinDict(std::move(phrasesMap), std::move(singlesMap));
}

MandarinPinyinDict::Singles MandarinPinyinDict::parseSingles(std::span<const std::byte> bytes) {
    const Reader data(bytes);
    const std::size_t n = data.size();
    Singles map;
    for (std::size_t o = 0; o < n;) {
        // The fixed part is four bytes of scalar and one of count. A count of 0 ends the record
        // there and stores an empty list, so users of the map must not take a first reading for
        // granted.
        if (n < o + 5) throw LoadError("singles");
        const std::uint32_t scalar = data.u32(o);
        const std::uint32_t count = data.byte(o + 4);
        std::size_t p = o + 5;
        map.insert_or_assign(scalar, readings(data, p, count, "singles"));
        o = p;
    }
    return map;
}

MandarinPinyinDict::Phrases MandarinPinyinDict::parsePhrases(std::span<const std::byte> bytes) {
    const Reader data(bytes);
    const std::size_t n = data.size();
    Phrases map;
    for (std::size_t o = 0; o < n;) {
        if (n < o + 3) throw LoadError("phrases");
        const std::size_t length = data.u16(o);
        // The last 1 is the count byte: with o at 0 and a length of 6, the phrase is bytes 2 to 7,
        // the count is byte 8 and the readings start at 9.
        if (n < o + 2 + length + 1) throw LoadError("phrases payload");
        const auto phrase = data.text(o + 2, length);
        if (!platform::isValidUtf8(phrase)) throw LoadError("phrases utf8");
        const std::uint32_t count = data.byte(o + 2 + length);
        std::size_t p = o + 3 + length;
        map.insert_or_assign(std::string(phrase), readings(data, p, count, "phrases"));
        o = p;
    }
    return map;
}

}  // namespace sonavel
