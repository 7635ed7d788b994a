/*
 * Reads an environment variable at each call and returns either a line printer or an empty
 * std::function, which throws std::bad_function_call if called without a test.
 */
#include "quillbay/recording/model/start-trace.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quillbay {

std::function<void(const char* step)> liveStartTrace() {
    const char* wanted = std::getenv("QUILLBAY_START_TRACE");
    if (!wanted || std::strcmp(wanted, "1") != 0) return {};
    return [](const char* step) {
        const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        std::fprintf(stderr, "start trace: %s %.6f\n", step, now);
    };
}

}  // namespace quillbay
