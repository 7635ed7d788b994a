#pragma once
// What ml-inspect prints about a bundle: its kind, each function's features, the maker's
// metadata and the ops it uses, with the disagreements between its files.

#include <filesystem>
#include <string>

namespace platform::mil {

// The report as text. Throws ModelError (damagedBundle, unsupportedBundle) for a bundle
// whose description cannot be read or that is not an ML Program.
std::string bundleReport(const std::filesystem::path& bundle);

}  // namespace platform::mil
