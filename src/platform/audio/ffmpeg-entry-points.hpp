#pragma once
// The FFmpeg functions the audio and capture layers call, resolved from FFmpeg's shared
// libraries the first time one is needed instead of at program start: libavformat and
// libavcodec bring in over a hundred shared objects, which every command that never
// touches media would otherwise load and relocate. Included only by the platform sources
// that call FFmpeg; each call goes through api().

#include "platform/host/shared-libraries.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#define QUILLBAY_FFMPEG_FUNCTIONS(X)                                                                               \
    X(av_channel_layout_copy) X(av_channel_layout_default) X(av_dict_free) X(av_dict_set) X(av_dict_set_int) X(av_display_rotation_get) \
    X(av_find_best_stream) X(av_frame_alloc) X(av_frame_free) X(av_frame_get_buffer) X(av_frame_make_writable)    \
    X(av_frame_unref) X(av_free) X(av_malloc) X(av_get_packed_sample_fmt) X(av_get_sample_fmt_name) X(av_log_set_level) X(av_opt_set)     \
    X(av_opt_set_int) X(av_packet_alloc) X(av_packet_free) X(av_packet_move_ref) X(av_packet_rescale_ts) X(av_packet_unref)             \
    X(av_read_frame) X(av_rescale_q) X(av_seek_frame) X(av_stream_get_side_data) X(avcodec_flush_buffers) X(av_sample_fmt_is_planar) X(av_strerror) X(av_write_frame)                  \
    X(av_write_trailer) X(avcodec_alloc_context3) X(avcodec_descriptor_get) X(avcodec_find_decoder)               \
    X(avcodec_find_encoder_by_name) X(avcodec_free_context) X(avcodec_get_name) X(avcodec_open2)                  \
    X(avcodec_parameters_from_context) X(avcodec_parameters_to_context) X(avcodec_receive_frame)                  \
    X(avcodec_receive_packet) X(avcodec_send_frame) X(avcodec_send_packet) X(avformat_alloc_output_context2)      \
    X(avformat_close_input) X(avformat_find_stream_info) X(avformat_free_context) X(avformat_new_stream)          \
    X(avformat_open_input) X(avformat_write_header) X(avio_alloc_context) X(avio_closep) X(avio_context_free) X(avio_flush) X(avio_open) X(sws_freeContext)  \
    X(sws_getCachedContext) X(sws_scale)

namespace platform::ffmpeg {

struct EntryPoints {
    QUILLBAY_FFMPEG_FUNCTIONS(QUILLBAY_ENTRY_POINT)
};

// Loads the libraries (the versions built against) on the first call, from any thread;
// throws std::runtime_error saying what is missing when they cannot be loaded, and tries
// again on the next call.
const EntryPoints& api();

}  // namespace platform::ffmpeg
