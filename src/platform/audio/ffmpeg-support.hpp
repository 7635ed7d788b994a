#pragma once
// What this folder's FFmpeg code shares. FFmpeg's types are only named here; its
// headers stay in the sources.

#include <string>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace platform::ffmpeg {

// FFmpeg's text for an error code.
std::string errorText(int code);

// Failures reach callers as exceptions or results; FFmpeg's own messages would only
// clutter standard error of the tools that print documents there. Once per process.
void silenceLogging();

struct CodecContextDeleter {
    void operator()(AVCodecContext* context) const;
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const;
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const;
};

}  // namespace platform::ffmpeg
