#include "quillbay/design/waveform.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/ui/canvas.hpp"
#include "platform/unicode/unicode.hpp"
#include "tarnwick/waveform/waveform.hpp"

namespace quillbay {

using namespace platform::ui;

double Waveform::height(Style style) {
    switch (style) {
    case Style::live: return 28;
    case Style::lane: return 40;
    case Style::compact: return 12;
    case Style::still: return 16;
    }
    return 28;
}

int Waveform::barCount(double width) { return std::max(1, static_cast<int>((width + 2) * 0.25)); }

std::vector<float> Waveform::decode(std::optional<std::string_view> text) {
    if (!text) return {};
    // The store's reader works on bytes; a digit that a following mark turns into another
    // character is foreign here, so it reads only the leading run of plain digits.
    std::string digits;
    for (std::string_view character : platform::graphemeClusters(*text)) {
        if (character.size() != 1 || tarnwick::Waveform::digits.find(character[0]) == std::string_view::npos) break;
        digits += character;
    }
    std::vector<float> levels;
    for (int bar : tarnwick::Waveform::decode(digits)) levels.push_back(static_cast<float>(bar) / 100.0f);
    return levels;
}

std::vector<float> Waveform::fit(const std::vector<float>& values, int count) {
    if (count <= 0) return {};
    const auto n = static_cast<std::size_t>(count);
    const std::size_t m = values.size();
    if (m == 0) return std::vector<float>(n, 0.0f);
    if (m == n) return values;
    std::vector<float> fitted(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t start = m * i / n;
        const std::size_t end = std::min(m, std::max(start + 1, m * (i + 1) / n));
        fitted[i] = *std::max_element(values.begin() + static_cast<long>(start), values.begin() + static_cast<long>(end));
    }
    return fitted;
}

View Waveform::body() const {
    // A canvas has no animatable properties: new levels are drawn as they are. A stored
    // waveform keeps its picture: its bars are the same every frame a list or a note shows it.
    return (style == Style::still ? KeptCanvas : Canvas)([values = values, style = style, tint = tint](GraphicsContext& context, Size size) {
               const int count = barCount(size.width);
               const std::vector<float> bars = fit(values, count);
               const bool fades = style != Style::still && count > 1;
               for (int i = 0; i < static_cast<int>(bars.size()); ++i) {
                   const double h = std::max(size.height * static_cast<double>(bars[static_cast<std::size_t>(i)]), shortestBar);
                   Path bar;
                   bar.addRoundedRect(Rect(pitch * i, (size.height - h) / 2, barWidth, h), cornerRadius, CornerStyle::continuous);
                   const double opacity = fades ? double(i) / double(count - 1) * (1 - oldestOpacity) + oldestOpacity : 1.0;
                   context.fill(bar, tint.opacity(opacity));
               }
           })
        .frame(std::nullopt, height(style));
}

}  // namespace quillbay
