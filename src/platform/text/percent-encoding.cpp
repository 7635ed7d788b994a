/*
 * Works byte by byte with no notion of characters, so a multi-byte UTF-8 character gets one escape
 * for each of its bytes.
 */
#include "platform/text/percent-encoding.hpp"

namespace platform {

std::string percentEncoded(std::string_view bytes, std::string_view plain) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(bytes.size());
    for (unsigned char byte : bytes) {
        const bool alphanumeric = (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
        if (alphanumeric || plain.find(char(byte)) != std::string_view::npos) {
            encoded += char(byte);
        } else {
            // Byte 0x2F has high half 2 and low half 15, so it becomes "%2F".
            encoded += '%';
            encoded += hex[byte >> 4];
            encoded += hex[byte & 15];
        }
    }
    return encoded;
}

}  // namespace platform
