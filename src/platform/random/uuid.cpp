/*
 * Makes, reads, prints and hashes 128-bit identifiers held as 16 bytes. Random ones come from
 * fillRandomBytes with the version and variant bits set afterwards; parsing and printing are
 * inverses, except that printing gives upper case whatever case was read.
 */
#include "platform/random/uuid.hpp"

#include <span>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "platform/random/random-bytes.hpp"

namespace platform {

namespace {

constexpr bool isHyphenPosition(std::size_t index) { return index == 8 || index == 13 || index == 18 || index == 23; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

Uuid Uuid::random() {
    Bytes bytes{};
    try {
        fillRandomBytes(std::as_writable_bytes(std::span(bytes)));
    } catch (const std::system_error&) {
        throw std::runtime_error("no random bytes for an identifier");
    }
    // Version 4 goes in the high half of byte 6 and the variant in the top two bits of byte 8:
    // 0xFF becomes 0x4F and 0xBF.
    bytes[6] = (bytes[6] & 0x0F) | 0x40;
    bytes[8] = (bytes[8] & 0x3F) | 0x80;
    return Uuid(bytes);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    Bytes bytes{};
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (isHyphenPosition(i)) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        const int value = hexValue(text[i]);
        if (value < 0) return std::nullopt;
        // The high digit comes first: "4" stores 0x40, then "1" makes 0x41. Without the four
        // hyphens, 36 characters leave 32 digits, exactly filling the 16 bytes.
        bytes[nibble / 2] = static_cast<std::uint8_t>(bytes[nibble / 2] | (nibble % 2 == 0 ? value << 4 : value));
        ++nibble;
    }
    return Uuid(bytes);
}

std::string Uuid::text() const {
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        // Two digits a byte put these hyphens at text positions 8, 13, 18 and 23, where parse
        // expects them.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += fmt::format("{:02X}", bytes_[i]);
    }
    return text;
}

std::size_t UuidHash::operator()(const Uuid& uuid) const noexcept {
    // FNV-1a over the bytes.
    std::uint64_t hash = 14695981039346656037ULL;
    for (std::uint8_t byte : uuid.bytes()) {
        hash ^= byte;
        hash *= 1099511628211ULL;
    }
    return static_cast<std::size_t>(hash);
}

std::string randomUuid() { return Uuid::random().text(); }

}  // namespace platform
