#pragma once
// The process's environment as a map, for code that takes its variables as data.

#include <map>
#include <string>

namespace platform {

// Every NAME=value of the process's environment now.
std::map<std::string, std::string> processEnvironment();

}  // namespace platform
