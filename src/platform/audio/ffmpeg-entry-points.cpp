#include "platform/audio/ffmpeg-entry-points.hpp"

#include "platform/host/shared-libraries.hpp"

extern "C" {
#include <libavutil/macros.h>
}

namespace platform::ffmpeg {
namespace {

// The shared-object names of the major versions the headers belong to.
constexpr const char* libraries[]{
    "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR),
    "libswscale.so." AV_STRINGIFY(LIBSWSCALE_VERSION_MAJOR),
    "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
    "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR),
};

EntryPoints load() {
    const SharedLibraries ffmpeg("FFmpeg", libraries);
    EntryPoints points;
#define QUILLBAY_FFMPEG_RESOLVE(name) points.name = reinterpret_cast<decltype(points.name)>(ffmpeg.function(#name));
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
