#include <gtest/gtest.h>

#include "quill-runner.hpp"
#include "support/support.hpp"

namespace tarnwick {
namespace {

// The libraries opened on first use (FFmpeg, libsoxr, libcurl, libsqlite3, libcrypto and
// what they bring) would cost every start of the tool their load and relocation: commands
// that need none of them never load them.
TEST(QuillStartup, HelpAndStatusOfAnEmptyStoreLoadNoLibraryTheyDoNotNeed) {
    testsupport::TemporaryFolder home;
    for (const auto& arguments : {std::vector<std::string>{"--help"}, std::vector<std::string>{"status"}}) {
        SCOPED_TRACE(arguments[0]);
        auto result = testing::runQuill(arguments, home.path(), home.path() / "quill", "", {"env", "LD_DEBUG=libs"});
        EXPECT_EQ(result.status, 0) << result.err;
        // The loader's trace names every object it opens.
        EXPECT_NE(result.err.find("libstdc++"), std::string::npos) << result.err;
        for (const char* library : {"libsoxr", "libgomp", "libavformat", "libavcodec", "libavutil", "libcurl", "libsqlite3",
                                    "libcrypto"}) {
            EXPECT_EQ(result.err.find(library), std::string::npos) << library << " was loaded";
        }
    }
}

}  // namespace
}  // namespace tarnwick
