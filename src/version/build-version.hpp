#pragma once
// The one version of this build: the project's version from the top-level CMakeLists.txt,
// and, for a build made in a clone, what `git describe` said of the commit it was made from.

#include <optional>
#include <string>
#include <string_view>

namespace version {

// Dotted numbers, "0.9.0": what the update check compares and the windows show.
std::string_view shortVersion();
// The commit, as `git describe --tags --always` names it; none outside a clone.
std::optional<std::string_view> revision();
// "VERSION REVISION": what a part of the program that is loaded or started apart from it
// (the grammar engine, the HTTP helper) must carry to be used by it.
std::string buildStamp();
// The short version, then the revision in brackets when there is one: "0.9.0 (v0.9.0-3-gab12cd34ef)".
std::string fullVersion();
// What --version prints: the program's name and the full version.
std::string versionLine(std::string_view program);

}  // namespace version
