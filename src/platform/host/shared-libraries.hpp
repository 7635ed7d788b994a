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

// QUILLBAY_ENTRY_POINTS(Type, accessor, what, LIST, shared-object names...) declares struct
// Type, a member per name of LIST (a list of X(name)), each typed from the library's own
// declaration so that a call checks as a direct one would, and `const Type& accessor()`,
// which opens the libraries and finds the functions on its first call, from any thread; it
// throws std::runtime_error when that fails, and tries again on the next call.
#define QUILLBAY_ENTRY_POINT(name) decltype(&::name) name = nullptr;
#define QUILLBAY_RESOLVE_ENTRY_POINT(name) library.resolve(functions.name, #name);
#define QUILLBAY_ENTRY_POINTS(Type, accessor, what, LIST, ...)          \
    struct Type {                                                       \
        LIST(QUILLBAY_ENTRY_POINT)                                      \
    };                                                                  \
    const Type& accessor() {                                            \
        static const Type loaded = [] {                                 \
            constexpr const char* libraries[]{__VA_ARGS__};             \
            const ::platform::SharedLibraries library(what, libraries); \
            Type functions;                                             \
            LIST(QUILLBAY_RESOLVE_ENTRY_POINT)                          \
            return functions;                                           \
        }();                                                            \
        return loaded;                                                  \
    }
