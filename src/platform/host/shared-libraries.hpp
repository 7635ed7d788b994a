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

    // Sets pointer to the named function, typed as the pointer is.
    template <class Pointer>
    void resolve(Pointer& pointer, const char* name) const {
        pointer = reinterpret_cast<Pointer>(function(name));
    }

private:
    std::string what_;
    std::vector<void*> handles_;
};

}  // namespace platform

// A struct of a library's entry points is a list of names, X(name) each: its members are
// declared with QUILLBAY_ENTRY_POINT, typed from the library's own declarations, so that a
// call checks as a direct one would, and filled in with QUILLBAY_RESOLVE_ENTRY_POINT.
#define QUILLBAY_ENTRY_POINT(name) decltype(&::name) name = nullptr;
#define QUILLBAY_RESOLVE_ENTRY_POINT(name) library.resolve(functions.name, #name);
