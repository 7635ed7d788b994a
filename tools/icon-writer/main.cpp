// Writes the application's icons into a hicolor theme tree from the logo the program itself
// draws: the tile of the identity header as PNG files at the theme's usual sizes and as
// scalable SVG, and the bare mark as the one-colour symbolic icon the tray shows.
//   icon-writer FOLDER   writes FOLDER/hicolor/...

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "platform/ui/canvas.hpp"
#include "quillbay/design/logo-mark.hpp"
#include "quillbay/design/logo-tile.hpp"

namespace fs = std::filesystem;
using namespace platform::ui;
using quillbay::LogoMark;
using quillbay::LogoTile;

namespace {

// Each size becomes its own folder in the theme, such as 48x48/apps, so adding a number here is
// enough to write another PNG.
constexpr int pixelSizes[] = {16, 22, 24, 32, 48, 64, 128, 256, 512};
constexpr double box = 1024;  // the mark's own units
// The symbolic icon's ink: the desktop recolours it to the panel's text colour.
constexpr const char* symbolicInk = "#2e3436";

// Channels are expected between 0 and 1, which keeps each at two hex digits. Adding 0.5 before the
// cast rounds to the nearest step: 0.5 gives 127.5, then 128, written as 80.
std::string hex(const Color& color) {
    auto channel = [](double value) { return static_cast<int>(value * 255 + 0.5); };
    return fmt::format("#{:02x}{:02x}{:02x}", channel(color.red), channel(color.green), channel(color.blue));
}

// Capital letters make the coordinates absolute, as the path's points are. For curves the control
// points are written first and the end point last, the order SVG expects.
std::string svgPathData(const Path& path) {
    std::string data;
    auto point = [](const Point& p) { return fmt::format("{:.2f} {:.2f}", p.x, p.y); };
    for (const Path::Element& element : path.elements()) {
        switch (element.kind) {
        case Path::Kind::move: data += "M" + point(element.points[0]); break;
        case Path::Kind::line: data += "L" + point(element.points[0]); break;
        case Path::Kind::quad: data += "Q" + point(element.points[0]) + " " + point(element.points[1]); break;
        case Path::Kind::cubic:
            data += "C" + point(element.points[0]) + " " + point(element.points[1]) + " " + point(element.points[2]);
            break;
        case Path::Kind::close: data += "Z"; break;
        }
    }
    return data;
}

Path tileOutline(double side) {
    Path tile;
    tile.addRoundedRect({0, 0, side, side}, LogoTile{side}.cornerRadius(), CornerStyle::continuous);
    return tile;
}

// Scales the mark to the same square as the tile, so the two line up at any side length.
Path markIn(double side) {
    return quillbay::LogoMarkShape{LogoMark::fullMarkPath()}.path({0, 0, side, side});
}

void writeText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    // An ofstream reports trouble through its state and not by throwing. A failed open or write
    // both surface here, and flushing first brings out errors still waiting in the buffer.
    if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

void writeTile(const fs::path& theme) {
    const Color tile = LogoTile::Palette::darkTile, mark = LogoTile::Palette::darkMark;
    for (const int size : pixelSizes) {
        const double side = size;
        // Every size is drawn afresh from the paths instead of shrinking one bitmap. The tile is
        // filled first, since the mark would otherwise be covered; the SVG below keeps the same
        // order.
        const Image image = drawImage({side, side}, 1, [&](GraphicsContext& context) {
            context.fill(tileOutline(side), tile);
            context.fill(markIn(side), mark);
        });
        const fs::path file = theme / fmt::format("{0}x{0}", size) / "apps" / "quillbay.png";
        fs::create_directories(file.parent_path());
        image.savePng(file);
    }
    writeText(theme / "scalable" / "apps" / "quillbay.svg",
              fmt::format("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{0}\" viewBox=\"0 0 {0} {0}\">\n"
                          "  <path fill=\"{1}\" d=\"{2}\"/>\n  <path fill=\"{3}\" d=\"{4}\"/>\n</svg>\n",
                          box, hex(tile), svgPathData(tileOutline(box)), hex(mark), svgPathData(markIn(box))));
}

// The mark alone, filling a 16-unit box across, centred from top to bottom.
void writeSymbolic(const fs::path& theme) {
    const Path mark = LogoMark::fullMarkPath();
    const Rect bounds = mark.boundingRect();
    // Width sets the scale for both directions. With bounds 800 wide and 600 high it is 0.02, the
    // height becomes 12, and the last translation moves the mark down by 2. The mark must have
    // some width and be no taller than wide to stay inside the box.
    const double scale = 16 / bounds.width;
    // Moving to the origin comes first because the bounds are in unscaled units; the centring
    // offset comes last because it is in units of the 16-unit box.
    const Path fitted = mark.transformed(AffineTransform::translation(-bounds.x, -bounds.y)
                                             .then(AffineTransform::scaling(scale, scale))
                                             .then(AffineTransform::translation(0, (16 - bounds.height * scale) / 2)));
    writeText(theme / "symbolic" / "apps" / "quillbay-symbolic.svg",
              fmt::format("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\" viewBox=\"0 0 16 16\">\n"
                          "  <path fill=\"{}\" d=\"{}\"/>\n</svg>\n",
                          symbolicInk, svgPathData(fitted)));
}

}  // namespace

// Exits with 2 for wrong arguments and 1 when writing fails. Icons written before a failure stay
// in the folder.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: icon-writer FOLDER\n", stderr);
        return 2;
    }
    try {
        const fs::path theme = fs::path(argv[1]) / "hicolor";
        writeTile(theme);
        writeSymbolic(theme);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "icon-writer: %s\n", error.what());
        return 1;
    }
    return 0;
}
