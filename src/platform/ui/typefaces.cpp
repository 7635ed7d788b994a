/*
 * Font requests are turned into paths of installed font files, and symbol names into glyphs of one
 * icon font. A weight and design go through a fixed table of families, and the nearest weight the
 * family has decides the file name. A symbol name goes through a fixed catalogue to a glyph name,
 * and from there to a code point read out of the icon font's style sheet. The tables are
 * function-local statics built on first use and then shared read-only. Reading that style sheet is
 * the one step here that opens a file; the font paths are returned without a check that they
 * exist.
 */
#include "platform/ui/typefaces.hpp"

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>

namespace platform::ui {

namespace fs = std::filesystem;

namespace {

// This has to stay above the paths built from it, because globals in one source file are
// initialised in the order they are written.
const fs::path fontRoot = "/usr/share/fonts";
const fs::path symbolFontFile = fontRoot / "truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf";
const fs::path fallbackFontFile = fontRoot / "truetype/dejavu/DejaVuSans.ttf";
// The package's style sheet names each glyph of the symbol font with its code point.
const fs::path symbolStyleSheet = "/usr/share/fonts-material-design-icons-iconfont/css/material-design-icons.css";

// The parts of a family's file names, which faceFile joins. The faces list must not be empty,
// since typefaceFile starts from its first entry.
struct Family {
    fs::path folder;
    // Includes the hyphen before the style where each file of the family has one.
    std::string prefix;
    // Weights the family has, as (weight, file style), lightest first.
    std::vector<std::pair<FontWeight, std::string>> faces;
    // Written with its leading dot, since the parts are joined as plain strings.
    std::string extension;
};

// The families are static, so the returned reference, and pointers to its faces, stay valid after
// the call; typefaceFile relies on that.
const Family& family(FontDesign design) {
    // The weight names and the file styles cross over at the light end: ultraLight is the file
    // called Thin, while thin is ExtraLight.
    static const Family standard{fontRoot / "opentype/inter", "Inter-",
                                 {{FontWeight::ultraLight, "Thin"},
                                  {FontWeight::thin, "ExtraLight"},
                                  {FontWeight::light, "Light"},
                                  {FontWeight::regular, "Regular"},
                                  {FontWeight::medium, "Medium"},
                                  {FontWeight::semibold, "SemiBold"},
                                  {FontWeight::bold, "Bold"},
                                  {FontWeight::heavy, "ExtraBold"},
                                  {FontWeight::black, "Black"}},
                                 ".otf"};
    // Quicksand has no semibold: the nearest weight stands in (the heavier on a tie).
    static const Family rounded{fontRoot / "truetype/quicksand", "Quicksand-",
                                {{FontWeight::light, "Light"},
                                 {FontWeight::regular, "Regular"},
                                 {FontWeight::medium, "Medium"},
                                 {FontWeight::bold, "Bold"}},
                                ".ttf"};
    // There is no black face here, so a request for black gets heavy, the nearest, which is
    // JetBrainsMono-ExtraBold.ttf.
    static const Family monospaced{fontRoot / "truetype/jetbrains-mono", "JetBrainsMono-",
                                   {{FontWeight::ultraLight, "Thin"},
                                    {FontWeight::thin, "ExtraLight"},
                                    {FontWeight::light, "Light"},
                                    {FontWeight::regular, "Regular"},
                                    {FontWeight::medium, "Medium"},
                                    {FontWeight::semibold, "SemiBold"},
                                    {FontWeight::bold, "Bold"},
                                    {FontWeight::heavy, "ExtraBold"}},
                                   ".ttf"};
    // The regular file has no style suffix at all, so the hyphen belongs to the bold style and not
    // to the prefix.
    static const Family serif{fontRoot / "truetype/dejavu", "DejaVuSerif",
                              {{FontWeight::regular, ""}, {FontWeight::bold, "-Bold"}},
                              ".ttf"};
    switch (design) {
    case FontDesign::standard: return standard;
    case FontDesign::rounded: return rounded;
    case FontDesign::monospaced: return monospaced;
    case FontDesign::serif: return serif;
    }
    // Reached only by a value outside the four enumerators, which is treated as standard.
    return standard;
}

// For the serif family, the style "-Bold" gives
// /usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf, and the empty style gives
// DejaVuSerif.ttf.
fs::path faceFile(const Family& f, const std::string& style) { return f.folder / (f.prefix + style + f.extension); }

// Symbol names of the views and the symbol font's glyph that draws each.
const std::map<std::string, std::string, std::less<>>& symbolCatalogue() {
    // Keys and values are separate vocabularies that overlap: the symbol "folder" draws the glyph
    // "folder_open", while "folder.fill" draws "folder". Several symbols may share a glyph, but a
    // key can appear only once. The transparent std::less<> lets a string_view be looked up
    // without building a string.
    static const std::map<std::string, std::string, std::less<>> catalogue = {
        {"accessibility", "accessibility"},
        {"app.fill", "apps"},
        {"apple.logo", "apple"},
        {"arrow.clockwise", "refresh"},
        {"arrow.down", "arrow_downward"},
        {"arrow.down.circle.fill", "arrow_circle_down"},
        {"arrow.down.doc.fill", "file_download"},
        {"arrow.right", "arrow_forward"},
        {"arrow.triangle.2.circlepath", "sync"},
        {"arrow.triangle.swap", "swap_horiz"},
        {"arrow.turn.down.right", "subdirectory_arrow_right"},
        {"arrow.up.forward.app", "launch"},
        {"arrow.up.forward.square", "open_in_new"},
        {"arrow.up.right", "north_east"},
        {"battery.75", "battery_5_bar"},
        {"bell.slash.fill", "notifications_off"},
        {"books.vertical", "local_library"},
        {"books.vertical.fill", "local_library"},
        {"bubble.left.and.bubble.right.fill", "forum"},
        {"character.book.closed", "menu_book"},
        {"character.bubble", "record_voice_over"},
        {"character.book.closed.fill", "menu_book"},
        {"checkmark", "check"},
        {"checkmark.circle.fill", "check_circle"},
        {"checkmark.seal.fill", "verified"},
        {"chevron.left", "chevron_left"},
        {"chevron.right", "chevron_right"},
        {"circle", "radio_button_unchecked"},
        {"clock", "schedule"},
        {"command", "keyboard_command_key"},
        {"control", "keyboard_control_key"},
        {"cursorarrow.rays", "ads_click"},
        {"display", "desktop_windows"},
        {"doc.on.doc", "content_copy"},
        {"doc.text", "description"},
        {"doc.text.magnifyingglass", "find_in_page"},
        {"ellipsis", "more_horiz"},
        {"envelope.fill", "email"},
        {"exclamationmark", "priority_high"},
        {"exclamationmark.circle.fill", "error"},
        {"exclamationmark.triangle.fill", "warning"},
        {"eye.slash", "visibility_off"},
        {"folder", "folder_open"},
        {"folder.badge.minus", "folder_off"},
        {"folder.badge.plus", "create_new_folder"},
        {"folder.fill", "folder"},
        {"gearshape", "settings"},
        {"hammer.fill", "build"},
        {"hand.point.up.left.fill", "touch_app"},
        {"hand.raised.fill", "pan_tool"},
        {"hourglass", "hourglass_empty"},
        {"info.circle", "info_outline"},
        {"keyboard", "keyboard"},
        {"lock.fill", "lock"},
        {"magnifyingglass", "search"},
        {"menubar.rectangle", "web_asset"},
        {"mic", "mic_none"},
        {"mic.fill", "mic"},
        {"pause.fill", "pause"},
        {"pencil", "edit"},
        {"person.fill", "person"},
        {"person.wave.2.fill", "record_voice_over"},
        {"phone.fill", "phone"},
        {"play.fill", "play_arrow"},
        {"play.rectangle", "smart_display"},
        {"play.rectangle.fill", "slideshow"},
        {"power", "power_settings_new"},
        {"quote.bubble.fill", "format_quote"},
        {"rays", "wb_sunny"},
        {"rectangle.topthird.inset.filled", "featured_video"},
        {"shield.lefthalf.filled", "shield"},
        {"slider.horizontal.3", "tune"},
        {"sparkle", "flare"},
        {"sparkles", "auto_awesome"},
        {"speaker.wave.2.fill", "volume_up"},
        {"stop.fill", "stop"},
        {"switch.2", "toggle_on"},
        {"tag.fill", "sell"},
        {"terminal.fill", "terminal"},
        {"text.alignleft", "format_align_left"},
        {"text.bubble.fill", "textsms"},
        {"trash", "delete_outline"},
        {"trash.fill", "delete"},
        {"tray.and.arrow.down.fill", "move_to_inbox"},
        {"tray.fill", "inbox"},
        {"video.slash", "videocam_off"},
        {"video.slash.fill", "videocam_off"},
        {"waveform", "graphic_eq"},
        {"wifi", "wifi"},
        {"wifi.slash", "wifi_off"},
        {"xmark", "close"},
        {"xmark.circle.fill", "cancel"},
    };
    return catalogue;
}

// Glyph name to code point for the catalogue's glyphs, read once from the package's style
// sheet, whose rules read `.material-icons.NAME:before {` followed by `content: "\XXXX"; }`.
// The sheet names some two thousand glyphs; the views draw about a hundred, and a table of
// them all would stay in memory for the program's life.
const std::map<std::string, char32_t, std::less<>>& glyphCodePoints() {
    // The lambda runs on the first call, and concurrent first callers wait for it. If it throws,
    // the static stays uninitialised and the next call tries again.
    static const auto table = [] {
        // Holds views into the catalogue's own strings, which is sound because the catalogue is
        // static and never changes.
        std::set<std::string_view> wanted;
        for (const auto& [symbol, glyph] : symbolCatalogue()) wanted.insert(glyph);
        std::map<std::string, char32_t, std::less<>> result;
        std::ifstream in(symbolStyleSheet);
        if (!in) throw TypefaceError(symbolStyleSheet);
        std::stringstream buffer;
        buffer << in.rdbuf();
        const std::string text = buffer.str();
        const std::string marker = ".material-icons.";
        // The search resumes one character past the last marker, not past the parsed rule, so a
        // rule that was skipped cannot hide the one after it.
        for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
            size_t nameStart = at + marker.size();
            size_t nameEnd = text.find(":before", nameStart);
            // Both searches run forward from the name without stopping at the end of the rule. A
            // marker with no ":before" of its own therefore yields a long name reaching into a
            // later rule, which the wanted check rejects.
            size_t content = text.find("content: \"\\", nameStart);
            if (nameEnd == std::string::npos || content == std::string::npos) break;
            // The text searched for is 11 characters long, counting the quote and the backslash,
            // so this lands on the first hex digit. For `content: "\e0a1"` the digits up to the
            // closing quote are e0a1, which becomes 0xE0A1, or 57505.
            size_t digitsStart = content + 11;
            size_t digitsEnd = text.find('"', digitsStart);
            if (digitsEnd == std::string::npos) break;
            const std::string_view name = std::string_view(text).substr(nameStart, nameEnd - nameStart);
            if (!wanted.contains(name)) continue;
            try {
                // If a name occurs twice, emplace keeps the first code point. stoul throws when
                // the text does not start with a number or the number is too large, and the loop
                // then goes on to the next marker.
                result.emplace(name, static_cast<char32_t>(std::stoul(text.substr(digitsStart, digitsEnd - digitsStart), nullptr, 16)));
            } catch (const std::exception&) {
                // A rule of another shape names no glyph.
            }
        }
        return result;
    }();
    return table;
}

}  // namespace

// The message is built from file_, because the parameter has already been moved from. This needs
// file_ to be declared before description_ in the class, as members are initialised in declaration
// order.
TypefaceError::TypefaceError(fs::path file)
    : file_(std::move(file)),
      description_("The font file " + file_.string() + " is missing; run scripts/setup to install the view layer's fonts.") {}

fs::path typefaceFile(FontWeight weight, FontDesign design) {
    const Family& f = family(design);
    // Points into the static family, so nothing is copied while the faces are compared.
    const auto* best = &f.faces.front();
    // Faces run from lightest to heaviest and the comparison is <=, so on equal distance the
    // later, heavier face wins. Changing it to < would favour the lighter one.
    for (const auto& face : f.faces)
        if (std::abs(static_cast<int>(face.first) - static_cast<int>(weight)) <=
            std::abs(static_cast<int>(best->first) - static_cast<int>(weight)))
            best = &face;
    return faceFile(f, best->second);
}

std::vector<fs::path> typefaceFiles() {
    std::vector<fs::path> files;
    // A new design has to be added to this list by hand as well as to family(). The four designs
    // give 9, 4, 8 and 2 faces, so with the two files appended below the result has 25 paths.
    for (auto design : {FontDesign::standard, FontDesign::rounded, FontDesign::monospaced, FontDesign::serif})
        for (const auto& face : family(design).faces) files.push_back(faceFile(family(design), face.second));
    files.push_back(fallbackFontFile);
    files.push_back(symbolFontFile);
    return files;
}

fs::path fallbackTypefaceFile() { return fallbackFontFile; }

// Needs the catalogue alone, so it works without the style sheet being installed.
std::optional<std::string> symbolGlyphName(std::string_view symbolName) {
    const auto& catalogue = symbolCatalogue();
    auto found = catalogue.find(symbolName);
    if (found == catalogue.end()) return std::nullopt;
    return found->second;
}

std::optional<char32_t> symbolCodePoint(std::string_view symbolName) {
    auto glyph = symbolGlyphName(symbolName);
    // An unknown symbol returns here, before the style sheet is touched. A known one may trigger
    // its first read, and so can throw TypefaceError.
    if (!glyph) return std::nullopt;
    const auto& points = glyphCodePoints();
    auto found = points.find(*glyph);
    // The symbol is in the catalogue, but the style sheet gave no usable code point for its glyph.
    if (found == points.end()) return std::nullopt;
    return found->second;
}

// The names come out in the map's sorted order, not in the order the catalogue is written.
std::vector<std::string> symbolNames() {
    std::vector<std::string> names;
    for (const auto& [name, glyph] : symbolCatalogue()) names.push_back(name);
    return names;
}

}  // namespace platform::ui
