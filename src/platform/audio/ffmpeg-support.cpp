/*
 * Wraps a few FFmpeg calls, each made through api(), so the first use of any of them may load the
 * libraries.
 */
#include "platform/audio/ffmpeg-support.hpp"

#include <mutex>

#include "platform/audio/ffmpeg-entry-points.hpp"

namespace platform::ffmpeg {

std::string errorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    api().av_strerror(code, text, sizeof text);
    return text;
}

void silenceLogging() {
    static std::once_flag quiet;
    std::call_once(quiet, [] { api().av_log_set_level(AV_LOG_QUIET); });
}

// FFmpeg nulls the pointer whose address it gets; here that is the by-value parameter, not the
// owner's pointer.
void CodecContextDeleter::operator()(AVCodecContext* context) const { api().avcodec_free_context(&context); }
void PacketDeleter::operator()(AVPacket* packet) const { api().av_packet_free(&packet); }
void FrameDeleter::operator()(AVFrame* frame) const { api().av_frame_free(&frame); }

}  // namespace platform::ffmpeg
