/*
 * Builds the table of FFmpeg functions on the first api() call, taking the library file names from
 * the major versions in the headers, and hands out that same table afterwards.
 */
#include "platform/audio/ffmpeg-entry-points.hpp"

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
    const SharedLibraries library("FFmpeg", libraries);
    EntryPoints functions;
    // The list that declares the struct's members is expanded again here, so the two cannot drift
    // apart.
    QUILLBAY_FFMPEG_FUNCTIONS(QUILLBAY_RESOLVE_ENTRY_POINT)
    return functions;
}

}  // namespace

const EntryPoints& api() {
    static const EntryPoints points = load();
    return points;
}

}  // namespace platform::ffmpeg
