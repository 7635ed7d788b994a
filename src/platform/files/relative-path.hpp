#pragma once
// Checks for text that becomes part of a path below a folder of ours, so that it can
// never reach outside that folder.

#include <string_view>

namespace platform {

// One file or folder name: not empty, not "." or "..", no "/" and no NUL.
bool isPlainName(std::string_view text);

// Plain names joined by single "/": relative, with no empty, "." or ".." component.
bool isPlainRelativePath(std::string_view text);

}  // namespace platform
