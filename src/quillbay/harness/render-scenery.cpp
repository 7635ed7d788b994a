/*
 * Builds the scene behind the panel in two separate layers. ScreenContent picks a page, the grey
 * ramp or the desktop for the backdrop, and MenuBar lays a strip with one group of items on either
 * side of the camera housing. Both choose by the same Backdrop value, so a new backdrop has to be
 * considered in each. The desktop branch is the one that draws the wallpaper and the Dock. Its
 * picture depends on shared state: the first wallpaper() call reads wallpaperPath() and fixes the
 * result for the process, so the path must be set before a desktop is built.
 */
#include "quillbay/harness/render-scenery.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <utility>
#include <vector>

#include "platform/ui/canvas.hpp"
#include "quillbay/program/build-settings.hpp"

namespace quillbay::harness {

namespace ui = platform::ui;
using ui::Color;
using ui::View;

namespace {

Color grey(double g, double opacity = 1) { return Color::srgb(g, g, g, opacity); }

View bar(double width, double height, Color colour) {
    return ui::Fill(ui::Shape::roundedRectangle(2), colour).frame(width, height);
}

// A linear gradient from top to bottom over whatever it is offered.
View verticalGradient(Color top, Color bottom) {
    // The bottom colour fills the whole area; the top colour lies over it under a mask that falls
    // from 1 at the top edge to 0 at the bottom, so halfway down it covers by half.
    return ui::ZStack({ui::ColorFill(bottom), ui::ColorFill(top).gradientMask({0.5, 0}, {0.5, 1}, {{0, 1}, {1, 0}})});
}

View lightPage() {
    std::vector<View> column = {bar(340, 15, grey(0.35))};
    // Of the 14 lines, i = 4 and i = 9 are short, which reads as paragraphs of five lines with the
    // last one broken off after four.
    for (int i = 0; i < 14; ++i) column.push_back(bar(i % 5 == 4 ? 300 : 700, 8, grey(0.78)));
    return ui::ZStack({ui::ColorFill(Color::white()),
                       ui::VStack(std::move(column), ui::HorizontalAlignment::leading, 11).padding({60, 0, 0, 0})},
                      ui::Alignment::top());
}

View darkPage() {
    std::vector<View> column;
    // Width and shade follow separate cycles: bars 4 and 9 are short, bars 0, 4 and 8 are
    // brighter, so bar 4 is both.
    for (int i = 0; i < 12; ++i) column.push_back(bar(i % 5 == 4 ? 260 : 640, 8, grey(i % 4 == 0 ? 0.34 : 0.22)));
    return ui::ZStack({ui::ColorFill(grey(0.13)),
                       ui::VStack(std::move(column), ui::HorizontalAlignment::leading, 12).padding({66, 60, 0, 0})},
                      ui::Alignment::topLeading());
}

// Seven greys from black to white side by side; the spacing of 0 keeps gaps from opening between
// the bands.
View ramp() {
    std::vector<View> bands;
    for (double g : {0.0, 0.18, 0.36, 0.54, 0.72, 0.88, 1.0}) bands.push_back(ui::ColorFill(grey(g)));
    return ui::HStack(std::move(bands), ui::VerticalAlignment::center, 0);
}

View desktop(ui::Size display) {
    const auto& paper = wallpaper();
    // Without a wallpaper the desktop is still drawn, as a grey gradient with the same Dock, so a
    // missing picture changes the look but does not fail the shot.
    if (!paper) return ui::ZStack({verticalGradient(grey(0.86), grey(0.70)), Dock()}, ui::Alignment::bottom()).clipped();
    // Filled with its aspect kept: the stack grows with the picture, the Dock stays at its
    // bottom centre and the display's clip cuts off the overflow.
    const double s = std::max(display.width / paper->width(), display.height / paper->height());
    // The larger ratio wins, so neither side falls short. A 3000 x 1500 picture on a 1500 x 1000
    // display gives ratios 0.5 and 0.667, hence 2000 x 1000: the height fits and 500 points of
    // width overflow. The smaller ratio would leave a bare strip.
    const ui::Size filled{s * paper->width(), s * paper->height()};
    // The drawing ignores the size the canvas is given and always uses filled, so the frame must
    // carry the same numbers. The lambda holds its own image value instead of a reference to
    // paper.
    View picture = ui::Canvas([image = *paper, filled](ui::GraphicsContext& context, ui::Size) {
                       context.draw(image, {0, 0, filled.width, filled.height});
                   }).frame(filled.width, filled.height);
    return ui::ZStack({std::move(picture), Dock()}, ui::Alignment::bottom()).frame(filled.width, filled.height).clipped();
}

struct Tint {
    Color top, bottom;
};

const std::array<Tint, 9>& dockTints() {
    static const std::array<Tint, 9> tints = {{
        {Color::srgb(0.38, 0.66, 0.98), Color::srgb(0.16, 0.42, 0.92)},
        {Color::srgb(0.99, 0.80, 0.36), Color::srgb(0.96, 0.58, 0.19)},
        {Color::srgb(0.45, 0.83, 0.53), Color::srgb(0.20, 0.64, 0.36)},
        {Color::srgb(0.98, 0.52, 0.55), Color::srgb(0.90, 0.26, 0.35)},
        {Color::srgb(0.66, 0.60, 0.95), Color::srgb(0.42, 0.34, 0.86)},
        {Color::srgb(0.55, 0.79, 0.95), Color::srgb(0.24, 0.56, 0.85)},
        {Color::srgb(0.96, 0.96, 0.97), Color::srgb(0.80, 0.81, 0.84)},
        {Color::srgb(0.99, 0.71, 0.42), Color::srgb(0.93, 0.45, 0.22)},
        {Color::srgb(0.52, 0.85, 0.80), Color::srgb(0.20, 0.64, 0.62)},
    }};
    return tints;
}

View dockTile(Color top, Color bottom) {
    return verticalGradient(top, bottom).frame(46, 46).clipShape(ui::Shape::roundedRectangle(11));
}

View symbol(const char* name, double size) { return ui::SymbolImage(name).font(ui::Font::system(size)); }
View label(const char* text, ui::FontWeight weight = ui::FontWeight::regular) {
    return ui::Text(text).font(ui::Font::system(13, weight)).fixedSize();
}

std::pair<View, View> desktopGroups() {
    // A Linux desktop's top bar, the file manager in front.
    View left = ui::HStack({label("Activities", ui::FontWeight::semibold), label("Files"), label("File"), label("Edit"),
                            label("View"), label("Go"), label("Help")},
                           ui::VerticalAlignment::center, 18);
    View right = ui::HStack({symbol("shield.lefthalf.filled", 13), symbol("battery.75", 14), symbol("wifi", 13),
                             symbol("magnifyingglass", 13), symbol("switch.2", 13), label("Sun 17 Aug  9:41")},
                            ui::VerticalAlignment::center, 15);
    // The colour is set once on each whole group, so the labels and symbols above name none of
    // their own.
    const Color ink = Color::black(0.82);
    return {left.foregroundColor(ink), right.foregroundColor(ink)};
}

std::pair<View, View> placeholderGroups(Backdrop backdrop) {
    const Color ink = backdrop == Backdrop::dark ? Color::white(0.72) : Color::black(0.62);
    Color threeQuarter = ink;
    // Scales the ink's own opacity, so the lesser bars stay a fixed step behind the leading ones
    // on either ink: 0.72 becomes 0.54 on dark, 0.62 becomes 0.465 elsewhere.
    threeQuarter.alpha *= 0.75;
    std::vector<View> left = {ui::Fill(ui::Shape::circle(), ink).frame(11, 11), bar(52, 9, ink)};
    for (double w : {30, 34, 26, 40, 28}) left.push_back(bar(w, 8, threeQuarter));
    std::vector<View> right;
    for (double w : {13, 13, 16, 15, 15, 16, 78}) right.push_back(bar(w, 8, threeQuarter));
    return {ui::HStack(std::move(left), ui::VerticalAlignment::center, 15),
            ui::HStack(std::move(right), ui::VerticalAlignment::center, 14)};
}

}  // namespace

View ScreenContent(Backdrop backdrop, ui::Size display) {
    switch (backdrop) {
    case Backdrop::light:
    case Backdrop::display: return lightPage();
    case Backdrop::dark: return darkPage();
    case Backdrop::ramp: return ramp();
    case Backdrop::desktop: return desktop(display);
    }
    // Reached only by a value outside the cases above; it falls back to the light page, so the
    // function returns a view on every path.
    return lightPage();
}

View MenuBar(Backdrop backdrop, const std::optional<ui::Rect>& dudidRect, const ui::Rect& screenFrame) {
    const double h = dudidRect ? dudidRect->height : 24;
    const double W = screenFrame.width;
    // L and R are the free widths left and right of the housing, measured from the screen's own
    // edges; subtracting minX keeps them right for a screen that does not start at 0. Without a
    // housing the two halves meet in the middle.
    const double L = dudidRect ? dudidRect->minX() - screenFrame.minX() : W / 2;
    const double R = dudidRect ? screenFrame.maxX() - dudidRect->maxX() : W / 2;
    const Color fill = backdrop == Backdrop::desktop ? Color::white(0.18)
                       : backdrop == Backdrop::dark  ? Color::black(0.30)
                                                     : Color::white(0.55);
    auto [left, right] = backdrop == Backdrop::desktop ? desktopGroups() : placeholderGroups(backdrop);
    // Example: a 1512 wide screen with a housing from 663 to 849 gives L = R = 663. The left group
    // spans 14 to 663; the right one starts at 863 and is 635 wide, ending at 1498. So 14 points
    // stay free at both screen edges and after the housing. Changing one of the 14s means changing
    // the 28 too.
    const double rightStart = dudidRect ? L + dudidRect->width + 14 : W / 2 + 14;
    return ui::ZStack({ui::ColorFill(fill),
                       left.frame(L - 14, h, ui::Alignment::leading()).padding({0, 14, 0, 0}),
                       right.frame(R - 28, h, ui::Alignment::trailing()).padding({0, rightStart, 0, 0})},
                      ui::Alignment::topLeading())
        .frame(std::nullopt, h, ui::Alignment::topLeading());
}

View Dock() {
    std::vector<View> row;
    for (const Tint& tint : dockTints()) row.push_back(dockTile(tint.top, tint.bottom));
    // A thin divider before the last, grey tile. The row comes to 547 points: ten tiles of 46, the
    // divider's 7 with its padding, and ten gaps of 8.
    row.push_back(ui::ColorFill(Color::black(0.16)).frame(1, 38).padding({0, 3, 0, 3}));
    row.push_back(dockTile(grey(0.92), grey(0.76)));
    const ui::Shape plate = ui::Shape::roundedRectangle(22);
    // The order of modifiers matters: the inner padding comes before the background, so the plate
    // reaches past the tiles, while the last padding comes after it and lifts the plate 9 points
    // off the bottom edge.
    return ui::HStack(std::move(row), ui::VerticalAlignment::center, 8)
        .padding(ui::EdgeInsets::symmetric(12, 7))
        .background(ui::ZStack({ui::Fill(plate, Color::white(0.42)), ui::StrokeBorder(plate, Color::white(0.55), 1)})
                        .shadow(Color::black(0.18), 14, 0, 5))
        .padding({0, 0, 9, 0});
}

// Hands out the stored string itself, so callers assign through the reference. An assignment after
// the first wallpaper() call has no effect on the picture.
std::string& wallpaperPath() {
    static std::string path = "resources/desktop-wallpaper.jpg";
    return path;
}

const std::optional<ui::Image>& wallpaper() {
    // A failed search is kept as well: once this holds none, a file that appears later is not
    // picked up. Relative candidates resolve against the working folder at the time of the first
    // call.
    static const std::optional<ui::Image> image = []() -> std::optional<ui::Image> {
        const std::filesystem::path installed =
            std::filesystem::path(program::buildSettings().bundlePath) / "share" / "quillbay" / "desktop-wallpaper.jpg";
        for (const std::filesystem::path& candidate :
             {std::filesystem::path(wallpaperPath()), std::filesystem::path("resources/desktop-wallpaper.jpg"), installed}) {
            if (candidate.empty()) continue;
            std::error_code error;
            // The error_code overload reports an unreadable or absent path as false instead of
            // throwing, so the search moves on to the next candidate.
            if (!std::filesystem::is_regular_file(candidate, error)) continue;
            try {
                // The first candidate that loads ends the search; one that exists but throws a
                // standard exception while loading is passed over like a missing one.
                return ui::Image::load(candidate);
            } catch (const std::exception&) {
            }
        }
        return std::nullopt;
    }();
    return image;
}

}  // namespace quillbay::harness
