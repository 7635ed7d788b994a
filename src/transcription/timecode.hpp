#pragma once
// The written form of a time in a transcript: m:ss below an hour, h:mm:ss from one hour on.

#include <optional>
#include <string>
#include <string_view>

namespace transcription::Timecode {

// Whole seconds rounded down; not-a-number, infinities and negative times give "0:00",
// and times beyond what 64 bits of seconds hold are written as the largest such count.
std::string format(double seconds);

// "m:ss" or "h:mm:ss" in ASCII digits: the first piece of any length, the others of two
// digits below 60. None for anything else, blanks around it included, or a value that
// overflows 64 bits.
std::optional<double> parse(std::string_view text);

}  // namespace transcription::Timecode
