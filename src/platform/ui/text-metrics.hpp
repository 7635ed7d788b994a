#pragma once
// How much room text set in the layer's fonts takes, as a Text view lays it out: wrapped
// at words within a width (none: only its own line breaks), at most lineLimit lines.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/font.hpp"

namespace platform::ui {

struct TextMeasure {
    double width = 0;       // of the widest line, rounded up
    double height = 0;      // of all lines, rounded up
    double lineHeight = 0;  // from one baseline to the next
    int lineCount = 0;
    double ascent = 0;      // from the top of the first line to its baseline
};

TextMeasure measureText(const std::string& text, const Font& font, std::optional<double> width,
                        std::optional<int> lineLimit = std::nullopt);

// Loads the faces text in fonts is measured with, and the symbols' table, on the painting
// thread while the GUI thread goes on; ready runs on the GUI thread once they are loaded. A
// window about to lay out text for the first time is then not held up by the loading. In
// place, ready included, off the GUI thread or without a painting thread.
void prepareFonts(std::vector<Font> fonts, std::function<void()> ready);

}  // namespace platform::ui
