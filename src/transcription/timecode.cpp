/*
 * Converts between seconds and the colon form. Writing accepts every double by clamping, while
 * reading is strict and gives nothing for text that does not fit the form exactly. A fraction of a
 * second is lost in writing, so reading back gives whole seconds.
 */
#include "transcription/timecode.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace transcription::Timecode {

std::string format(double seconds) {
    if (!std::isfinite(seconds)) return "0:00";
    const double whole = std::floor(seconds);
    // Clamped before the conversion: casting a double beyond the integer's range is undefined.
    constexpr double limit = 9223372036854774784.0;  // the largest double below 2^63
    const std::int64_t n = whole <= 0 ? 0 : whole >= limit ? static_cast<std::int64_t>(limit) : static_cast<std::int64_t>(whole);
    if (n < 3600) return fmt::format("{}:{:02}", n / 60, n % 60);
    // For example, 3725 gives 1:02:05, the minutes being 62 % 60.
    return fmt::format("{}:{:02}:{:02}", n / 3600, n / 60 % 60, n % 60);
}

std::optional<double> parse(std::string_view text) {
    std::vector<std::int64_t> pieces;
    std::size_t from = 0;
    while (true) {
        const std::size_t colon = text.find(':', from);
        const std::string_view piece = text.substr(from, colon == std::string_view::npos ? colon : colon - from);
        // Rejects empty text, a colon at either end, doubled colons and a fourth piece.
        if (piece.empty() || pieces.size() == 3) return std::nullopt;
        // Needed before from_chars, which would accept a leading minus sign.
        for (char c : piece) {
            if (c < '0' || c > '9') return std::nullopt;
        }
        std::int64_t value = 0;
        auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
        // The first piece is exempt from both limits, so "75:00" is read as 4500 seconds.
        if (!pieces.empty() && (piece.size() != 2 || value >= 60)) return std::nullopt;
        pieces.push_back(value);
        if (colon == std::string_view::npos) break;
        from = colon + 1;
    }
    if (pieces.size() < 2) return std::nullopt;
    const std::int64_t unit = pieces.size() == 3 ? 3600 : 60;
    std::int64_t total = 0;
    // Only the first piece is unbounded, so this product needs the check; the minutes times 60
    // below stay under 3600, and just the sums can overflow.
    if (__builtin_mul_overflow(pieces[0], unit, &total)) return std::nullopt;
    if (pieces.size() == 3 && __builtin_add_overflow(total, pieces[1] * 60, &total)) return std::nullopt;
    if (__builtin_add_overflow(total, pieces.back(), &total)) return std::nullopt;
    return static_cast<double>(total);
}

}  // namespace transcription::Timecode
