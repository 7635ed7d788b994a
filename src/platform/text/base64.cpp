/*
 * Converts between bytes and Base64 by packing three bytes into 24 bits and cutting them into four
 * 6-bit letters, or the reverse. The strict decoder checks length and padding group by group,
 * while the lenient one gathers letters across whatever it skips and settles the remainder at the
 * end. Both look letters up with valueOf, which mirrors the order of alphabet.
 */
#include "platform/text/base64.hpp"

#include <algorithm>
#include <cstdint>

namespace platform {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int valueOf(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string encodeBase64(std::string_view bytes) {
    std::string out;
    // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t bits = 0;
        // Missing bytes count as zero. "M" is 77, giving letters 19 and 16, so the output is
        // "TQ==".
        for (std::size_t k = 0; k < 3; ++k) bits = (bits << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        out.push_back(alphabet[(bits >> 18) & 63]);
        out.push_back(alphabet[(bits >> 12) & 63]);
        out.push_back(n > 1 ? alphabet[(bits >> 6) & 63] : '=');
        out.push_back(n > 2 ? alphabet[bits & 63] : '=');
    }
    return out;
}

std::optional<std::string> decodeBase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int quad[4];
        int padding = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // Padding is accepted only in the last two places of the last group; elsewhere "=" has
            // no value and is refused below.
            if (c == '=' && last && k >= 2) {
                quad[k] = 0;
                ++padding;
                continue;
            }
            if (padding > 0) return std::nullopt;  // nothing may follow padding
            quad[k] = valueOf(c);
            if (quad[k] < 0) return std::nullopt;
        }
        const std::uint32_t bits = (std::uint32_t(quad[0]) << 18) | (std::uint32_t(quad[1]) << 12) |
                                   (std::uint32_t(quad[2]) << 6) | std::uint32_t(quad[3]);
        out.push_back(static_cast<char>(bits >> 16));
        // Each "=" takes away one byte: "TQ==" yields just "M". The unused low bits are not
        // checked, so "TR==" yields "M" too.
        if (padding < 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
        if (padding < 1) out.push_back(static_cast<char>(bits & 0xFF));
    }
    return out;
}

std::optional<std::string> decodeBase64IgnoringUnknownCharacters(std::string_view text) {
    std::string bytes;
    std::uint32_t group = 0;
    int letters = 0;
    for (char c : text) {
        const int value = valueOf(c);
        if (value < 0) continue;
        group = (group << 6) | std::uint32_t(value);
        if (++letters == 4) {
            bytes += char((group >> 16) & 0xFF);
            bytes += char((group >> 8) & 0xFF);
            bytes += char(group & 0xFF);
            group = 0;
            letters = 0;
        }
    }
    // A single letter carries 6 bits, too few for a byte.
    if (letters == 1) return std::nullopt;
    // Two letters hold 12 bits, of which the low 4 are dropped: (19 << 6 | 16) >> 4 = 77. Three
    // hold 18 and drop 2.
    if (letters == 2) bytes += char((group >> 4) & 0xFF);
    if (letters == 3) {
        bytes += char((group >> 10) & 0xFF);
        bytes += char((group >> 2) & 0xFF);
    }
    return bytes;
}

}  // namespace platform
