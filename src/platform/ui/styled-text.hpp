#pragma once
// Text made of runs that differ in font, colour or background, some of them links and some
// marked for a decoration the caller draws behind their glyphs (a capsule behind a name).
// Set with Qt's text layout: wrapped at word boundaries within the width offered (a word
// longer than the line breaks anywhere), "\n" starting a new line, the environment's line
// spacing between lines, leading-aligned. Read out as its runs' text joined.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/canvas.hpp"
#include "platform/ui/color.hpp"
#include "platform/ui/font.hpp"
#include "platform/ui/geometry.hpp"
#include "platform/ui/view.hpp"

namespace platform::ui {

struct TextRun {
    std::string text;
    std::optional<Font> font;  // none: the environment's
    std::optional<Color> color;  // none: the environment's foreground
    std::optional<Color> background;  // filled behind the run's glyphs, line by line
    std::string link;  // a click on the run hands it to the text's onLink; empty: none
    bool marked = false;  // the text's decoration is drawn behind each of its line pieces
    bool operator==(const TextRun&) const = default;
};

// The piece of a run on one line, in the text's coordinates (its frame's top-left at 0, 0):
// x where the run's glyphs start on the line, y the line's baseline less the run font's
// ascent, the width of the glyphs, ascent plus descent high.
struct RunPiece {
    std::size_t run = 0;  // index in the runs
    Rect bounds;
    double baseline = 0;
    bool operator==(const RunPiece&) const = default;
};

struct StyledTextOptions {
    // A press and release on the same link run; links without it are not clickable.
    std::function<void(const std::string& link)> onLink;
    // Drawn behind the glyphs for every piece of a marked run, in the text's coordinates.
    std::function<void(GraphicsContext&, const RunPiece&)> decoration;
};

View StyledText(std::vector<TextRun> runs, StyledTextOptions options = {});

// The pieces of the runs as a text laid out within width (none: unbounded) in font with
// lineSpacing sets them: what decorations and link clicks see. For tests and measuring.
std::vector<RunPiece> styledTextPieces(const std::vector<TextRun>& runs, const Font& font, std::optional<double> width,
                                       double lineSpacing = 0);

}  // namespace platform::ui
