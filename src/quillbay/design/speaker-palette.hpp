#pragma once
// The speaker colours every view shares: the library's speaker chips and the live panel's
// speaker names. Speaker n takes entry (n - 1) mod 5; a number below 1 counts as 1.

#include <array>
#include <optional>
#include <cstdint>
#include <string_view>

#include "platform/ui/color.hpp"
#include "quillbay/design/ink.hpp"

namespace quillbay::SpeakerPalette {

inline constexpr std::array<platform::ui::Color, 5> colors{Ink::coral, Ink::sky, Ink::lilac, Ink::sage, Ink::honey};

platform::ui::Color forNumber(std::int64_t number);

// The speaker number a transcript label ends in ("Speaker 3" is 3): the last word, split
// at spaces, read as a base-10 integer with an optional sign; none when there is none or it
// does not fit 64 bits.
std::optional<std::int64_t> labelNumber(std::string_view label);
// The same, 1 when there is none.
inline std::int64_t number(std::string_view label) { return labelNumber(label).value_or(1); }

inline platform::ui::Color forLabel(std::string_view label) { return forNumber(number(label)); }

}  // namespace quillbay::SpeakerPalette
