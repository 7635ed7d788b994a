#include "platform/audio/ffmpeg-entry-points.hpp"

#include <array>
#include <stdexcept>
#include <string>

#include <dlfcn.h>

extern "C" {
#include <libavutil/macros.h>
}

namespace platform::ffmpeg {
namespace {

// The shared-object names of the major versions the headers belong to.
constexpr std::array libraries{
    "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR),
    "libswscale.so." AV_STRINGIFY(LIBSWSCALE_VERSION_MAJOR),
    "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
    "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR),
};

EntryPoints load() {
    std::array<void*, libraries.size()> handles{};
    for (std::size_t i = 0; i < libraries.size(); ++i) {
        // Never closed: FFmpeg keeps global state for the life of the process.
        handles[i] = ::dlopen(libraries[i], RTLD_NOW | RTLD_LOCAL);
        if (!handles[i]) {
            const char* reason = ::dlerror();
            throw std::runtime_error(std::string("FFmpeg could not be loaded: ") + (reason ? reason : libraries[i]));
        }
    }
    auto find = [&](const char* name) {
        for (void* handle : handles) {
            if (void* address = ::dlsym(handle, name)) return address;
        }
        throw std::runtime_error(std::string("FFmpeg could not be loaded: it has no function ") + name);
    };
    EntryPoints points;
#define QUILLBAY_FFMPEG_RESOLVE(name) points.name = reinterpret_cast<decltype(points.name)>(find(#name));
    QUILLBAY_FFMPEG_FUNCTIONS(QUILLBAY_FFMPEG_RESOLVE)
#undef QUILLBAY_FFMPEG_RESOLVE
    return points;
}

}  // namespace

const EntryPoints& api() {
    static const EntryPoints points = load();
    return points;
}

}  // namespace platform::ffmpeg
