/*
 * Draws the identity block as a vertical stack of tile, name, version line, website link and
 * status chip, from values the caller passes in. The link's text, tooltip and action all come from
 * one address kept in a function-local static, and its look comes from a button style that holds
 * the hover state. The chip turns a problem count into a symbol, a text and a colour, and hands
 * its button the caller's callback. The same colour constants feed both the views and the table of
 * contrast pairings, and a separate loader finds the icon file once.
 */
#include "quillbay/design/app-identity-header.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "platform/ui/application.hpp"
#include "platform/ui/state.hpp"
#include "quillbay/design/glyph-button.hpp"
#include "quillbay/design/logo-tile.hpp"
#include "quillbay/design/type-scale.hpp"
#include "updates/updates-report.hpp"
#include "version/build-version.hpp"

namespace quillbay {

using namespace platform::ui;


namespace {

const std::string websiteAddress = "https://quillbay.app";
// The label when the address yields no host.
const std::string websiteDomain = "quillbay.app";

// The host as written in the address: between "://" and the next "/", "?", "#" or ":".
std::optional<std::string> hostOf(const std::string& address) {
    // For the address above, "://" is found at 5, so the host starts at 8, and with no delimiter
    // after it the rest of the string is the host. An address without "://" or with nothing after
    // it gives no host.
    auto scheme = address.find("://");
    if (scheme == std::string::npos) return std::nullopt;
    auto start = scheme + 3;
    auto end = address.find_first_of("/?#:", start);
    std::string host = address.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (host.empty()) return std::nullopt;
    return host;
}

}  // namespace

const std::optional<std::string>& WebsiteLink::url() {
    // Built on the first call from the namespace-level string, so this must not be called while
    // other files' globals are still being constructed, when that string may not exist yet.
    static const std::optional<std::string> address = websiteAddress;
    return address;
}

const std::string& WebsiteLink::label() {
    // Worked out once and kept. The fixed domain stands in both when there is no address and when
    // the address has no host, so the label is never left without a text.
    static const std::string text = url() ? hostOf(*url()).value_or(websiteDomain) : websiteDomain;
    return text;
}

void WebsiteLink::open() {
    if (url()) openWebAddress(*url());
}

View WebsiteLinkStyle::body(const ButtonConfiguration& configuration, ViewContext& context) const {
    // The style keeps only the raw hover flag; the animated value below is derived from it on each
    // pass, so leaving halfway through the fade simply changes the target back to 0.
    auto hovering = context.state("linkHover", false);
    bool highlighted = hovering.get();
    // The highlight fades in and out; a press shows at once.
    double highlight = context.animated("highlight", highlighted ? 1 : 0, Animation::easeOut(highlightSeconds));
    Shape shape = Shape::roundedRectangle(cornerRadius, CornerStyle::continuous);
    // The pressed wash does not depend on the highlight, so a press made without the pointer over
    // the link still shows at full strength.
    Color wash = configuration.isPressed ? AppIdentityInk::linkPressedWash : AppIdentityInk::linkHoverWash.opacity(highlight);
    bool focused = configuration.isFocused;
    // The underline is tied to the animated value and not to the hover flag, so it stays while the
    // highlight fades out and goes only when it reaches 0.
    return configuration.label.font(TypeScale::label)
        .foregroundColor(AppIdentityInk::link)
        .underline(highlight > 0, AppIdentityInk::link.opacity(highlight))
        .lineLimit(1)
        .fixedSize()
        .padding(EdgeInsets{2, 8, 2, 8})
        .background(Fill(shape, wash))
        .overlay(focused ? StrokeBorder(shape, AppIdentityInk::focusRing, ringWidth) : View())
        .contentShape(shape)
        .onHover([hovering](bool inside) { hovering.set(inside); });
}

WebsiteLinkStyle::operator ButtonStyle() const {
    // The returned function captures a copy, because it outlives this object: the link below
    // passes a temporary style that is gone once the button has been made.
    WebsiteLinkStyle self = *this;
    return [self](const ButtonConfiguration& configuration, ViewContext& context) { return self.body(configuration, context); };
}

View WebsiteLink::body() const {
    View row = HStack({Text(label()), SymbolImage("arrow.up.right").font(TypeScale::microGlyph)}, VerticalAlignment::center, 4);
    return Button(&WebsiteLink::open, row, WebsiteLinkStyle{})
        .pointerStyle(PointerStyle::link)
        .help(url().value_or(websiteAddress))
        .accessibilityLabel("Open " + WebsiteLink::label())
        .accessibilityRole(AccessibilityRole::link)
        .accessibilityAddTraits(AccessibilityTrait::link)
        .focusEffectDisabled();  // the style draws the link's own ring
}

View StatusChip::body() const {
    // One flag picks the colour, the symbol and the text together, so they cannot disagree. A
    // count of 3 gives "3 to fix"; only exactly 0 gives "All set".
    bool problems = toFix != 0;
    Color tone = problems ? AppIdentityInk::toFix : AppIdentityInk::allSet;
    // The symbol is hidden from assistive technology since the text already says the same, and
    // digits are monospaced so that a changing count shifts the row less.
    View status = HStack({SymbolImage(problems ? "exclamationmark.circle.fill" : "checkmark.circle.fill")
                              .font(TypeScale::microGlyph)
                              .accessibilityHidden(),
                          Text(problems ? fmt::format("{} to fix", toFix) : "All set").font(TypeScale::caption.withMonospacedDigits())},
                         VerticalAlignment::center, 4)
                      .foregroundColor(tone)
                      .fixedSize()
                      .accessibilityElement(AccessibilityChildren::combine);
    // Kept out of the combined status element, so that assistive technology still meets it as a
    // control of its own.
    View checkAgain = View(GlyphButton{"arrow.clockwise", "Check again", onCheckAgain}).accessibilityLabel("Check again");
    return HStack({status, checkAgain}, VerticalAlignment::center, 4)
        .padding(EdgeInsets{2, 8, 2, 2})
        .background(Fill(Shape::capsule(CornerStyle::continuous), AppIdentityInk::chip));
}

const std::optional<std::string>& AppIdentityHeader::bundleShortVersion() {
    static const std::optional<std::string> version = std::string(version::shortVersion());
    return version;
}

View AppIdentityHeader::body() const {
    // The component is given its own copy of the header, and the lambda captures nothing: whatever
    // the drawing needs must come in through the header's fields or the context.
    AppIdentityHeader props = *this;
    return Component<AppIdentityHeader>("AppIdentityHeader", props, [](const AppIdentityHeader& header, ViewContext& context) {
        std::optional<std::string> version;
        // A bundled version brings its own text, a live one asks the build, and an unbundled one
        // leaves the optional empty for the version line to word. There is no default case, so a
        // kind added later would also come out empty until it is handled here.
        switch (header.version.kind) {
        case Version::Kind::bundled: version = header.version.bundled; break;
        case Version::Kind::live: version = bundleShortVersion(); break;
        case Version::Kind::unbundled: break;
        }
        View tile = LogoTile{64, LogoTile::Appearance::dark};
        View name = Text("Quillbay")
                        .font(TypeScale::title)
                        .foregroundColor(AppIdentityInk::name)
                        .fixedSize()
                        .accessibilityAddTraits(AccessibilityTrait::heading)
                        .padding(EdgeInsets{12, 0, 0, 0});
        View versionLine = Text(updates::UpdatesReport::versionLine(version, std::nullopt))
                               .font(TypeScale::caption.withMonospacedDigits())
                               .foregroundColor(AppIdentityInk::version)
                               .fixedSize()
                               .help(header.buildDetail)
                               .padding(EdgeInsets{2, 0, 0, 0});
        View link = View(WebsiteLink{}).padding(EdgeInsets{6, 0, 0, 0});
        View chip = View(StatusChip{header.toFix, header.onCheckAgain}).padding(EdgeInsets{8, 0, 0, 0});
        // The stack's spacing is 0 because each child carries its own gap as top padding: 12 above
        // the name, 2 above the version line, 6 above the link and 8 above the chip. A row that is
        // moved takes its gap along.
        return VStack({tile, name, versionLine, link, chip}, HorizontalAlignment::center, 0)
            .frame(FrameSpec().maxWidth(infinity))
            .padding(EdgeInsets{4, 0, 0, 0})
            .accessibilityElement(AccessibilityChildren::contain);
    });
}

const std::vector<ContrastPairing>& AppIdentityHeader::contrastPairings() {
    using Use = ContrastPairing::Use;
    using I = AppIdentityInk;
    using P = LogoTile::Palette;
    // Grounds are listed from the bottom up, so the pressed link is measured on its wash over the
    // panel. Colours follow the constants the views use, but the point sizes are plain numbers
    // here and do not follow the type scale; a change of font, or a new layer behind an element,
    // has to be repeated in this table.
    static const std::vector<ContrastPairing> pairings = {
        {"App name", I::name, {I::panel}, Use::text(13, false)},
        {"Version line", I::version, {I::panel}, Use::text(10, false)},
        {"Website link", I::link, {I::panel}, Use::text(11, false)},
        {"Website link, under the pointer", I::link, {I::panel, I::linkHoverWash}, Use::text(11, false)},
        {"Website link, pressed", I::link, {I::panel, I::linkPressedWash}, Use::text(11, false)},
        {"Website link focus ring", I::focusRing, {I::panel}, Use::nonText()},
        {"Status: all set, on the chip", I::allSet, {I::panel, I::chip}, Use::text(10, false)},
        {"Status: to fix, on the chip", I::toFix, {I::panel, I::chip}, Use::text(10, false)},
        {"Check again glyph, on the chip", I::checkAgain, {I::panel, I::chip}, Use::nonText()},
        {"Check again glyph, under the pointer", I::checkAgainHover, {I::panel, I::chip, I::checkAgainHoverFill}, Use::nonText()},
        {"Status chip against the panel", I::chip, {I::panel}, Use::decorative()},
        {"Logo mark, cream on the dark tile", P::darkMark, {I::panel, P::darkTile}, Use::nonText()},
        {"Logo tile against the panel", P::darkTile, {I::panel}, Use::decorative()},
        {"Logo tile rim, on the tile", P::darkRim, {I::panel, P::darkTile}, Use::decorative()},
    };
    return pairings;
}

const std::optional<Image>& AppIconLoader::image() {
    // Linux has no application bundle resources: the icon comes from a build run from its
    // source folder, when the drawing library reads its format.
    static const std::optional<Image> icon = []() -> std::optional<Image> {
        // Both paths are relative, so they are resolved against the working directory of the
        // process; the first that loads wins.
        for (const char* candidate : {"dudid/Resources/AppIcon.icns", "Resources/AppIcon.icns"}) {
            // Asked for a file that is not there, the drawing library still opens every
            // image plugin it has, looking for one that reads the format.
            std::error_code error;
            // The overload taking an error code reports a failed lookup as false where the other
            // would throw, and this call stands outside the try block.
            if (!std::filesystem::is_regular_file(candidate, error)) continue;
            try {
                return Image::load(candidate);
            } catch (const std::exception&) {
                // Not there, or not an image: try the next.
            }
        }
        // The empty result is kept as well, so an icon file that turns up later is not seen until
        // the next start.
        return std::nullopt;
    }();
    return icon;
}

}  // namespace quillbay
