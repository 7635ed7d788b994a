#pragma once
// The font files the layer draws with. All come from Debian packages that scripts/setup
// installs; the layer loads them by path and selects them by name, so the same view tree
// draws the same glyphs on every machine.

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/font.hpp"

namespace platform::ui {

// A font file the layer needs is missing or unreadable.
class TypefaceError : public std::exception {
public:
    explicit TypefaceError(std::filesystem::path file);
    const std::filesystem::path& file() const { return file_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    std::filesystem::path file_;
    std::string description_;
};

// Every font file the layer loads: the faces of the four designs, the fallback face and
// the symbol font (last).
std::vector<std::filesystem::path> typefaceFiles();

// The one face that draws a character the design's face lacks (such as "⋯"), whatever
// the design and weight; nothing else on the machine stands in.
std::filesystem::path fallbackTypefaceFile();

// The file that draws a font of this weight and design (the nearest weight the family has).
std::filesystem::path typefaceFile(FontWeight weight, FontDesign design);

// The symbol font's glyph for a symbol name the views use, as a Unicode code point;
// none for a name the catalogue does not map.
std::optional<char32_t> symbolCodePoint(std::string_view symbolName);
// Every symbol name the catalogue maps.
std::vector<std::string> symbolNames();
// The symbol font's own name of the glyph a symbol name is drawn with.
std::optional<std::string> symbolGlyphName(std::string_view symbolName);

}  // namespace platform::ui
