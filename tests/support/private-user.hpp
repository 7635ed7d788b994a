#pragma once
// A user of its own for a program a test or benchmark starts: home, runtime (private),
// configuration, data and cache folders and a note store, all below one folder, and a model
// hub address where nothing listens, so that nothing is downloaded.

#include <filesystem>
#include <map>
#include <string>

namespace testsupport {

// The environment variables naming them; makes the runtime folder.
std::map<std::string, std::string> privateUserEnvironment(const std::filesystem::path& folder);

}  // namespace testsupport
