/*
 * Checks path text piece by piece without touching the file system.
 */
#include "platform/files/relative-path.hpp"

namespace platform {

bool isPlainName(std::string_view text) {
    return !text.empty() && text != "." && text != ".." && text.find('/') == std::string_view::npos &&
           text.find('\0') == std::string_view::npos;
}

bool isPlainRelativePath(std::string_view text) {
    while (true) {
        std::size_t slash = text.find('/');
        // A leading, doubled or trailing slash yields an empty piece, so "a//b" fails at its
        // second.
        if (!isPlainName(text.substr(0, slash))) return false;
        if (slash == std::string_view::npos) return true;
        text.remove_prefix(slash + 1);
    }
}

}  // namespace platform
