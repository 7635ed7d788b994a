#pragma once
// Raw DEFLATE (RFC 1951: no zlib or gzip header or trailer) decompression over zlib.

#include <stdexcept>
#include <string>
#include <string_view>

namespace platform {

// A stream zlib cannot inflate; what() is zlib's own message ("invalid block type", "incorrect
// header check"), or "unexpected end of stream" for data that stops before its last block.
class InflateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The decompressed bytes of a whole raw DEFLATE stream; bytes after its last block are ignored.
std::string inflateRaw(std::string_view compressed);

}  // namespace platform
