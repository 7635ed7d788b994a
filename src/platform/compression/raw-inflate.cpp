/*
 * Inflates a whole raw DEFLATE stream in one call, passing zlib's output through a fixed 64 KiB
 * buffer into a growing string and throwing InflateError on failure.
 */
#include "platform/compression/raw-inflate.hpp"

#include <algorithm>
#include <array>
#include <climits>

#include <zlib.h>

namespace platform {

std::string inflateRaw(std::string_view compressed) {
    z_stream stream{};
    // Negative window bits: a raw stream without header or trailer.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) throw InflateError(stream.msg ? stream.msg : "cannot initialise the decompressor");
    std::string output;
    std::array<unsigned char, 1 << 16> buffer{};
    std::string_view rest = compressed;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        if (stream.avail_in == 0 && !rest.empty()) {
            // avail_in holds 32 bits, so 5 GiB of input goes in as 4,294,967,295 bytes and then
            // the remaining 1,073,741,825.
            const std::size_t take = std::min<std::size_t>(rest.size(), UINT_MAX);
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest.data()));
            stream.avail_in = static_cast<uInt>(take);
            rest.remove_prefix(take);
        }
        stream.next_out = buffer.data();
        stream.avail_out = static_cast<uInt>(buffer.size());
        status = inflate(&stream, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) {
            // Z_BUF_ERROR: no progress was possible, that is the input ran out.
            const std::string message = status == Z_BUF_ERROR ? "unexpected end of stream" : stream.msg ? stream.msg : zError(status);
            inflateEnd(&stream);
            throw InflateError(message);
        }
        // avail_out is the room left: 65,000 of 65,536 means 536 new bytes.
        output.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - stream.avail_out);
        // A full buffer may hide output zlib still holds, so the loop goes round again; only with
        // room to spare has the input truly run out.
        if (status == Z_OK && stream.avail_in == 0 && rest.empty() && stream.avail_out != 0) {
            inflateEnd(&stream);
            throw InflateError("unexpected end of stream");
        }
    }
    inflateEnd(&stream);
    return output;
}

}  // namespace platform
