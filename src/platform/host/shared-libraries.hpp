#pragma once
// Shared libraries opened when a program first needs them instead of at its start: what a
// program links directly, the dynamic loader maps and relocates at every start, whether or
// not the command run ever calls it.

#include <span>
#include <string>
#include <vector>

namespace platform {

class SharedLibraries {
public:
    // Opens each library by its shared-object name; they stay loaded for the life of the
    // process. Throws std::runtime_error "<what> could not be loaded: <reason>".
    SharedLibraries(std::string what, std::span<const char* const> names);

    // The address of the named function in the first library that has it; throws
    // std::runtime_error "<what> could not be loaded: it has no function <name>".
    void* function(const char* name) const;

private:
    std::string what_;
    std::vector<void*> handles_;
};

}  // namespace platform
