#include "platform/host/shared-libraries.hpp"

#include <stdexcept>

#include <dlfcn.h>

namespace platform {

SharedLibraries::SharedLibraries(std::string what, std::span<const char* const> names)
    : what_(std::move(what)) {
    for (const char* name : names) {
        // Never closed: libraries such as FFmpeg keep global state for the life of the process.
        void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* reason = ::dlerror();
            throw std::runtime_error(what_ + " could not be loaded: " + (reason ? reason : name));
        }
        handles_.push_back(handle);
    }
}

void* SharedLibraries::function(const char* name) const {
    for (void* handle : handles_) {
        if (void* address = ::dlsym(handle, name)) return address;
    }
    throw std::runtime_error(what_ + " could not be loaded: it has no function " + name);
}

}  // namespace platform
