/*
 * Reads a movie's facts and single frames with FFmpeg. Both facts() and frame() open the file
 * through the same helper, pick the best video stream and take the rotation from that stream's
 * display matrix. For a frame, the path runs from seeking through decoding and scaling to turning,
 * with the decoder working forward from the seek point until it meets the wanted time. Failures
 * come back as an empty optional, and FFmpeg's objects are released when their owners leave scope.
 */
#include "platform/audio/video-file.hpp"

#include <cmath>
#include <memory>
#include <stdexcept>

#include "platform/audio/ffmpeg-entry-points.hpp"

namespace platform::VideoFile {

namespace {

struct Input {
    AVFormatContext* context = nullptr;
    // The context is null when opening failed, since FFmpeg frees it itself then. When only
    // reading the stream info failed, it is still open and gets closed here.
    ~Input() {
        if (context) ffmpeg::api().avformat_close_input(&context);
    }
};

// Opens and reads the stream headers; none when it is not media.
bool open(Input& input, const std::filesystem::path& file) {
    try {
        const auto& api = ffmpeg::api();
        // The "file:" prefix keeps FFmpeg from reading a name with a colon in it as a protocol.
        if (api.avformat_open_input(&input.context, ("file:" + file.string()).c_str(), nullptr, nullptr) < 0) return false;
        return api.avformat_find_stream_info(input.context, nullptr) >= 0;
    } catch (const std::runtime_error&) {
        // api() throws when the FFmpeg libraries cannot be loaded; callers see that just like a
        // file that is not media.
        return false;
    }
}

// The clockwise turn, in quarter turns, that shows the stored picture upright.
int quarterTurns(AVStream* stream) {
    std::size_t size = 0;
    const auto* matrix = reinterpret_cast<const int32_t*>(
        ffmpeg::api().av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size));
    // A display matrix is nine 32-bit integers; with no matrix, or a shorter one, the picture
    // counts as upright.
    if (!matrix || size < 9 * sizeof(int32_t)) return 0;
    const double counterClockwise = ffmpeg::api().av_display_rotation_get(matrix);
    // The angle is NaN for a matrix that cannot be inverted, and rounding that would give no
    // usable number.
    if (!std::isfinite(counterClockwise)) return 0;
    // FFmpeg's angle is counterclockwise, hence the sign. An angle of 90 gives -1, which the next
    // line brings into 0 to 3 as 3 clockwise turns; -90 gives 1.
    const long turns = std::lround(-counterClockwise / 90.0);
    return static_cast<int>(((turns % 4) + 4) % 4);
}

// Each pass swaps width and height. In a picture 3 wide and 2 high, the top left pixel moves to
// row 0, column 1 of one 2 wide and 3 high.
Frame turned(Frame source, int turns) {
    for (int t = 0; t < turns; ++t) {
        Frame out{source.height, source.width, std::vector<std::uint32_t>(source.pixels.size())};
        // A quarter turn clockwise: row y of the source becomes column (height - 1 - y).
        for (int y = 0; y < source.height; ++y)
            for (int x = 0; x < source.width; ++x)
                out.pixels[static_cast<std::size_t>(x) * out.width + (source.height - 1 - y)] =
                    source.pixels[static_cast<std::size_t>(y) * source.width + x];
        source = std::move(out);
    }
    return source;
}

}  // namespace

std::optional<Facts> facts(const std::filesystem::path& file) {
    Input input;
    if (!open(input, file)) return std::nullopt;
    Facts found;
    // The container's duration counts in units of 1 / AV_TIME_BASE second, so 2500000 becomes 2.5
    // seconds.
    if (input.context->duration != AV_NOPTS_VALUE && input.context->duration >= 0)
        found.duration = static_cast<double>(input.context->duration) / AV_TIME_BASE;
    const int index = ffmpeg::api().av_find_best_stream(input.context, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index >= 0) {
        AVStream* stream = input.context->streams[index];
        double width = stream->codecpar->width, height = stream->codecpar->height;
        // An odd number of quarter turns lays the picture on its side: a stored 1920 by 1080 with
        // one turn is shown as 1080 by 1920.
        if (quarterTurns(stream) % 2 == 1) std::swap(width, height);
        found.displaySize = std::make_pair(std::fabs(width), std::fabs(height));
    }
    return found;
}

std::optional<Frame> frame(const std::filesystem::path& file, double seconds, int maxSide) {
    Input input;
    if (!open(input, file)) return std::nullopt;
    const auto& api = ffmpeg::api();
    const AVCodec* codec = nullptr;
    const int index = api.av_find_best_stream(input.context, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (index < 0 || !codec) return std::nullopt;
    AVStream* stream = input.context->streams[index];
    std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> decoder(api.avcodec_alloc_context3(codec), [](AVCodecContext* c) {
        ffmpeg::api().avcodec_free_context(&c);
    });
    if (!decoder || api.avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0 ||
        api.avcodec_open2(decoder.get(), codec, nullptr) < 0)
        return std::nullopt;

    const double base = av_q2d(stream->time_base);
    // Timestamps count in the stream's time base: with 1/90000, 2 seconds is 180000.
    const std::int64_t target = base > 0 ? static_cast<std::int64_t>(std::llround(seconds / base)) : 0;
    // Seeking backward lands on a keyframe at or before the target, from which decoding can start,
    // and the flush drops what the decoder held from before the jump. If seeking fails, decoding
    // simply runs from the file's start.
    if (seconds > 0 && api.av_seek_frame(input.context, index, target, AVSEEK_FLAG_BACKWARD) >= 0)
        api.avcodec_flush_buffers(decoder.get());

    std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(api.av_packet_alloc(), [](AVPacket* p) { ffmpeg::api().av_packet_free(&p); });
    std::unique_ptr<AVFrame, void (*)(AVFrame*)> picture(api.av_frame_alloc(), [](AVFrame* f) { ffmpeg::api().av_frame_free(&f); });
    if (!packet || !picture) return std::nullopt;

    // The last frame decoded, kept in case the file ends before the target.
    bool have = false;
    const auto receive = [&]() {
        while (api.avcodec_receive_frame(decoder.get(), picture.get()) >= 0) {
            have = true;
            const std::int64_t pts = picture->best_effort_timestamp;
            // A picture without a timestamp cannot be compared with the target, so it is accepted
            // at once.
            if (pts == AV_NOPTS_VALUE || pts >= target) return true;
        }
        return false;
    };
    bool reached = false;
    while (!reached && api.av_read_frame(input.context, packet.get()) >= 0) {
        if (packet->stream_index == index && api.avcodec_send_packet(decoder.get(), packet.get()) >= 0) reached = receive();
        // Each read fills the packet with a new reference, so the old one is released even when
        // the packet belongs to another stream.
        api.av_packet_unref(packet.get());
    }
    if (!reached) {
        // A null packet tells the decoder that the input has ended, so that it gives out the
        // pictures it still holds back.
        api.avcodec_send_packet(decoder.get(), nullptr);
        reached = receive();
    }
    if (!have || picture->width <= 0 || picture->height <= 0) return std::nullopt;

    // Capped at 1, so small pictures are not enlarged. With maxSide 480, 1920 by 1080 scales by
    // 0.25 to 480 by 270.
    const double scale = std::min(1.0, static_cast<double>(maxSide) / std::max(picture->width, picture->height));
    Frame out;
    // At least one pixel, as a very narrow picture could otherwise round to zero.
    out.width = std::max(1, static_cast<int>(std::lround(picture->width * scale)));
    out.height = std::max(1, static_cast<int>(std::lround(picture->height * scale)));
    out.pixels.assign(static_cast<std::size_t>(out.width) * out.height, 0);
    SwsContext* sws = api.sws_getCachedContext(nullptr, picture->width, picture->height, static_cast<AVPixelFormat>(picture->format),
                                               out.width, out.height, AV_PIX_FMT_BGRA, SWS_AREA, nullptr, nullptr, nullptr);
    if (!sws) return std::nullopt;
    // BGRA is packed, so only the first plane is used, at four bytes a pixel. On a little-endian
    // machine those bytes read as 0xAARRGGBB words.
    uint8_t* planes[4] = {reinterpret_cast<uint8_t*>(out.pixels.data()), nullptr, nullptr, nullptr};
    int strides[4] = {out.width * 4, 0, 0, 0};
    const int rows = api.sws_scale(sws, picture->data, picture->linesize, 0, picture->height, planes, strides);
    api.sws_freeContext(sws);
    if (rows <= 0) return std::nullopt;
    // Turning comes after scaling, so fewer pixels are moved; swapping the sides keeps both within
    // the limit.
    return turned(std::move(out), quarterTurns(stream));
}

}  // namespace platform::VideoFile
