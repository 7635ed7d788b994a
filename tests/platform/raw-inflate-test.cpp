/*
 * Raw inflation is compared with streams made by Python's zlib, so the expected bytes do not
 * depend on the code under test. Complete streams must give back the text, while cut, empty or
 * zlib-wrapped ones must end in an InflateError.
 */
#include "platform/compression/raw-inflate.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace platform {
namespace {

// Python's zlib as the independent compressor; wbits -15 is a raw stream, 15 a zlib-wrapped one.
std::string pythonDeflated(std::string_view bytes, int wbits) {
    const auto result = testsupport::runCommand(
        {testsupport::systemPython(), "-c",
         "import sys, zlib; c = zlib.compressobj(9, zlib.DEFLATED, int(sys.argv[1])); "
         "sys.stdout.buffer.write(c.compress(sys.stdin.buffer.read()) + c.flush())",
         std::to_string(wbits)},
        bytes);
    EXPECT_EQ(result.status, 0) << result.error;
    return result.output;
}

TEST(RawInflateTest, InflatesWhatZlibDeflatedAndRefusesTheRest) {
    // Several output buffers' worth, little of it repeating.
    std::string text;
    // The 32-bit unsigned arithmetic wraps round, so every run builds the same text.
    for (std::uint32_t i = 0, x = 7; i < 300000; ++i) {
        x = x * 1103515245u + 12345u;
        text.push_back(static_cast<char>('a' + (x >> 16) % 26));
    }
    const std::string raw = pythonDeflated(text, -15);
    EXPECT_EQ(inflateRaw(raw), text);
    // A deflate stream marks its own last block, so bytes after it are ignored, not refused.
    EXPECT_EQ(inflateRaw(raw + "trailing bytes"), text);
    EXPECT_EQ(inflateRaw(pythonDeflated("", -15)), "");

    const auto failure = [](std::string_view bytes) {
        try {
            inflateRaw(bytes);
        } catch (const InflateError& error) {
            return std::string(error.what());
        }
        return std::string("succeeded");
    };
    EXPECT_EQ(failure(raw.substr(0, raw.size() / 2)), "unexpected end of stream");
    EXPECT_EQ(failure(""), "unexpected end of stream");
    const std::string wrapped = failure(pythonDeflated(text, 15));
    // Only a failure with some text is asked for here; which message a wrapped stream gives is
    // left open.
    EXPECT_NE(wrapped, "succeeded");
    EXPECT_FALSE(wrapped.empty());
}

}  // namespace
}  // namespace platform
