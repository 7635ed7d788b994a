#pragma once
// The steps between a record click and the first sample kept in the file, with the time
// each was reached. Measuring how long a start takes needs them from a running program,
// so they go to standard error, one line each: "start trace: <step> <seconds since 1970>".

#include <functional>

namespace quillbay {

// Writes the lines while QUILLBAY_START_TRACE is "1" at the call; empty otherwise.
std::function<void(const char* step)> liveStartTrace();

}  // namespace quillbay
