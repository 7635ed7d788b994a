#pragma once
// The desktop's file manager over the session bus (org.freedesktop.FileManager1).

#include <filesystem>
#include <string>
#include <vector>

namespace platform {

// "file://" and the absolute path with every byte but letters, digits, "-._~" and "/"
// percent-encoded.
std::string fileUri(const std::filesystem::path& path);

// Asks the file manager to show each item (a file: URI) selected in its folder. False when
// none answered: no session bus, no such service, or an error reply.
bool showItemsInFileManager(const std::vector<std::string>& uris);

}  // namespace platform
