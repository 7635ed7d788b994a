#include "platform/text/base64.hpp"

#include <cstdint>

namespace platform {

namespace {

int valueOf(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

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
    if (letters == 1) return std::nullopt;
    if (letters == 2) bytes += char((group >> 4) & 0xFF);
    if (letters == 3) {
        bytes += char((group >> 10) & 0xFF);
        bytes += char((group >> 2) & 0xFF);
    }
    return bytes;
}

}  // namespace platform
