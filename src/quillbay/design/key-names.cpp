/*
 * Scans the text byte by byte, writing "Ctrl" for each complete Command sign and copying other
 * bytes unchanged, so "⌘C" becomes "CtrlC".
 */
#include "quillbay/design/key-names.hpp"

namespace quillbay {

std::string withKeyNames(std::string_view text) {
    static constexpr std::string_view command = "\u2318";
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        if (text.substr(at, command.size()) == command) {
            out += "Ctrl";
            at += command.size();
        } else {
            out += text[at++];
        }
    }
    return out;
}

}  // namespace quillbay
