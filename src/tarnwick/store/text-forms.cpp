/*
 * Turns text into the fixed forms used in messages, terminal output and keys. The functions share
 * no state, so calls need no order. List quoting builds on the quoting of a single text, and the
 * store's trimming on its own white space test; the other trimming and the digest are thin calls
 * into the platform layer.
 */
#include "tarnwick/store/text-forms.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "platform/digest/digest.hpp"
#include "platform/unicode/unicode.hpp"

namespace tarnwick {

// Backslashes are doubled in a first pass, so that the one later put before a single quote is not
// doubled itself. A text with both kinds of quote, a'b"c, becomes 'a\'b"c'. Control characters
// pass through as they are.
std::string pythonRepr(std::string_view text) {
    std::string doubled;
    doubled.reserve(text.size() + 2);
    for (char c : text) {
        if (c == '\\') doubled.push_back('\\');
        doubled.push_back(c);
    }
    bool hasSingle = doubled.find('\'') != std::string::npos;
    bool hasDouble = doubled.find('"') != std::string::npos;
    if (hasSingle && !hasDouble) return "\"" + doubled + "\"";
    std::string out = "'";
    for (char c : doubled) {
        if (c == '\'') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

std::string visibleControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            if ((lead < 0x20 && lead != '\t' && lead != '\n') || lead == 0x7F) {
                out += fmt::format("\\x{:02x}", lead);
            } else {
                out.push_back(static_cast<char>(lead));
            }
            ++i;
            continue;
        }
        const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        const std::string_view sequence = text.substr(i, length);
        // A stray continuation byte gets length 2 and fails here, as does a sequence cut short by
        // the end of the text. Just the lead byte is escaped and the next byte is examined afresh,
        // so a valid character behind a bad byte survives.
        if (sequence.size() < length || !platform::isValidUtf8(sequence)) {
            out += fmt::format("\\x{:02x}", lead);
            ++i;
            continue;
        }
        const char32_t scalar = platform::toScalars(sequence).front();
        // C1 controls, and the bidirectional embeddings, overrides and isolates, which
        // reorder what the terminal shows after them.
        const bool bidirectional = (scalar >= 0x202A && scalar <= 0x202E) || (scalar >= 0x2066 && scalar <= 0x2069);
        if ((scalar >= 0x80 && scalar <= 0x9F) || bidirectional) {
            out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(scalar));
        } else {
            out += sequence;
        }
        i += length;
    }
    return out;
}

std::string pythonListRepr(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += ", ";
        out += pythonRepr(texts[i]);
    }
    return out + "]";
}

bool isStoreWhitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string pythonStrip(std::string_view text) { return platform::trimming(text, isStoreWhitespace); }

std::string trimmingWhitespaceAndNewlines(std::string_view text) { return platform::trimmingWhitespaceAndNewlines(text); }

std::string sha256Hex(std::string_view bytes) { return platform::lowercaseHex(platform::sha256(bytes)); }

}  // namespace tarnwick
