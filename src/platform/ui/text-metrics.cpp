/*
 * Measures by laying the text out with tail truncation and copying the layout's figures, so
 * lineCount is the number left after lineLimit applies.
 */
#include "platform/ui/text-metrics.hpp"

#include "platform/ui/detail/text.hpp"

namespace platform::ui {

TextMeasure measureText(const std::string& text, const Font& font, std::optional<double> width, std::optional<int> lineLimit) {
    const detail::TextLayout layout = detail::layoutText(text, font, width, lineLimit, TruncationMode::tail);
    return {layout.width, layout.height, layout.lineHeight, static_cast<int>(layout.lines.size()), layout.ascent};
}

}  // namespace platform::ui
