// Renders every design-kit view, the logo tiles, the menu-bar marks and the identity
// header at scale 2 into the build folder, for people to look at; each image must show
// something.

#include <gtest/gtest.h>

#include "platform/ui/host.hpp"
#include "quillbay/design/app-identity-header.hpp"
#include "quillbay/design/glyph-button.hpp"
#include "quillbay/design/hairline.hpp"
#include "quillbay/design/logo-mark.hpp"
#include "quillbay/design/logo-tile.hpp"
#include "quillbay/design/panel-surface.hpp"
#include "quillbay/design/pill-button.hpp"
#include "quillbay/design/switch-track.hpp"
#include "support/rendered-images.hpp"

namespace quillbay {
namespace {

using namespace platform::ui;

View pill(PillButton style, const char* title) { return Button([] {}, Text(title), style); }

TEST(DesignKitGallery, EveryViewIsRenderedAtScaleTwoIntoTheBuildFolder) {
    struct Entry {
        std::string name;
        View view;
        Size size;
        // Serves both as the backdrop and as the colour the image must differ from, so it has to
        // contrast with the view. The panel surfaces set a mid grey, since their black body would
        // hardly stand out on the default black.
        Color ground = Color::black();
    };
    // Sizes leave room for the view and its padding: two switch tracks of 26 by 16 with a gap of
    // 10 and 8 points around make 78 by 32, and a 128-point tile makes 144. The notch panel has no
    // top padding, so it touches the image's top edge. The names also pick the image files, so
    // they must differ, here and among the menu-bar marks below.
    const std::vector<Entry> entries = {
        {"pill-buttons",
         HStack({pill(PillButton{}, "Cancel"), pill(PillButton{true, std::nullopt}, "Save"), pill(PillButton{false, Ink::coral, true, PillButton::PressTreatment::darken}, "Record"),
                 pill({false, Ink::sky, false, PillButton::PressTreatment::lighten}, "Open")},
                VerticalAlignment::center, 8)
             .padding(12),
         {320, 50}},
        {"glyph-button", View(GlyphButton{"arrow.clockwise", "Check again", [] {}}).padding(6), {30, 30}},
        {"hairline", View(Hairline{}).frame(120, std::nullopt).padding(8), {136, 17}},
        {"switch-tracks",
         HStack({View(SwitchTrack{false, Ink::sage}), View(SwitchTrack{true, Ink::sage})}, VerticalAlignment::center, 10).padding(8),
         {78, 32}},
        {"panel-surface-notch", View(PanelSurface{true, 6, 12, 10, 22}).frame(260, 90).padding(EdgeInsets{0, 30, 40, 30}), {320, 130}, Color::white(0.45).over(Color::black())},
        {"panel-surface-floating", View(PanelSurface{false, 6, 12, 10, 22}).frame(260, 90).padding(30), {320, 150}, Color::white(0.45).over(Color::black())},
        {"logo-tile-dark", View(LogoTile{128, LogoTile::Appearance::dark}).padding(8), {144, 144}},
        {"logo-tile-light", View(LogoTile{128, LogoTile::Appearance::light}).padding(8), {144, 144}},
        {"identity-header", View(AppIdentityHeader{0, "Built from source", [] {}}).frame(280, std::nullopt).padding(10), {300, 190}},
        {"identity-header-to-fix",
         View(AppIdentityHeader{3, "Built from source", [] {}, AppIdentityHeader::Version::bundledAs("2.1")})
             .frame(280, std::nullopt)
             .padding(10),
         {300, 190}},
    };
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry.name);
        Image image = renderView(entry.view, entry.size, 2, {}, entry.ground);
        // Saved before the check, so an image that fails is still there to look at; a failed
        // expectation also lets the remaining ones be drawn.
        image.savePng(testsupport::renderedImagePath(entry.name));
        EXPECT_FALSE(image.boundsDifferingFrom(entry.ground, 0.02).isEmpty());
    }
    // std::pair deduces const char* from literals of different lengths, so the three pairs have
    // one type, as the braced list needs.
    for (auto [state, name] : {std::pair{LogoMark::State::idle, "menu-bar-idle"}, std::pair{LogoMark::State::recording, "menu-bar-recording"},
                               std::pair{LogoMark::State::saving, "menu-bar-saving"}}) {
        Image image = LogoMark::menuBarImage(state).render(2);
        image.savePng(testsupport::renderedImagePath(name));
        // No ground is given for these marks, so the check asks for ink instead of a difference
        // from a ground colour.
        EXPECT_FALSE(image.inkBounds(0.1).isEmpty());
    }
}

}  // namespace
}  // namespace quillbay
