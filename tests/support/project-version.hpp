#pragma once
// The oracle of the version the programs report: what the top-level CMakeLists.txt declares,
// read from the file itself, and what `git describe` names the source tree's commit.

#include <string>

namespace testsupport {

std::string projectVersion();
// Empty outside a clone.
std::string gitRevision();

}  // namespace testsupport
