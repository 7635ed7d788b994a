/*
 * Poses each surface and turns it into one PNG by one of two routes. Surfaces made of views get a
 * scheme, a frame or padding, go to writePNG and, where a press, pointer or focus is posed, take a
 * RestingInput along; the menu-bar marks are painted straight into a bitmap by drawImage and go to
 * writeImage. Failures come back inside the Drawn, not as exceptions raised here. Two pairs have
 * an order: measureRealButton supplies what drawRealButton paints, and loadLogoReference supplies
 * the artwork that drawLogoComparison sets beside the tiles.
 */
#include "quillbay/harness/render-surfaces.hpp"

#include <cmath>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "platform/ui/application.hpp"
#include "platform/ui/canvas.hpp"
#include "platform/ui/image.hpp"
#include "platform/ui/status-item.hpp"
#include "platform/ui/view.hpp"
#include "quillbay/ai/view/use-with-ai-view.hpp"
#include "quillbay/ai/view/use-with-ai-window.hpp"
#include "quillbay/design/app-identity-header.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/logo-tile.hpp"
#include "quillbay/harness/render-stage.hpp"
#include "quillbay/harness/resting-input.hpp"
#include "quillbay/onboarding/view/onboarding-view.hpp"

namespace quillbay::harness {

namespace ui = platform::ui;
namespace fs = std::filesystem;
using ui::Color;
using ui::View;

namespace {

// Pixels per point: a frame of 560 × 488 points comes out as 1120 × 976 pixels.
constexpr double scale2 = 2;
// The panel's content width: the sheet and the identity header are drawn as wide as
// they are inside the panel, with 16 points around them.
constexpr double contentWidth = 438;

View inScheme(View view, ui::ColorScheme scheme) { return view.environment(ui::StandardEnvironment::colorScheme, scheme); }

// Fitted to its height at the content width, padded by 16 on black.
View sheetFrame(View view) {
    // The padding comes before the background so that the black also covers the margin. The
    // picture is 438 + 2 × 16 = 470 points wide, and its height follows the content.
    return view.frame(contentWidth, std::nullopt).padding(16).background(ui::ColorFill(Color::black()));
}

}  // namespace

std::string_view schemeName(ui::ColorScheme scheme) { return scheme == ui::ColorScheme::dark ? "dark" : "light"; }

Drawn drawOnboarding(const OnboardingShot& shot, const fs::path& path) {
    OnboardingView view;
    view.step = shot.step;
    view.hasDudid = shot.hasDudid;
    view.awaitingScreenRecording = shot.awaitingScreenRecording;
    // What the shot leaves open reads as on this computer.
    view.readings = OnboardingView::Readings::live();
    // The posed readings go in after live() has filled the whole struct; the other way round, this
    // computer's values would replace them.
    if (shot.posedMicrophoneStatus) view.readings.microphone = *shot.posedMicrophoneStatus;
    if (shot.posedScreenRecording) view.readings.screenRecording = *shot.posedScreenRecording;
    if (shot.posedAccessibilityGranted) view.readings.accessibilityGranted = *shot.posedAccessibilityGranted;
    // The live effects, but the two Continue on the preferences step calls: the login item
    // refuses, so that a press of Continue leaves the step showing the failure. Every
    // callback does nothing.
    view.effects = OnboardingView::Effects::live();
    view.effects.setMenuBarVisible = [](bool) {};
    // An empty result stands for success, so only switching the login item on fails; switching it
    // off goes through without touching the real one.
    view.effects.setLoginItemEnabled = [](bool enabled) -> std::optional<program::LoginItem::Failure> {
        if (enabled) return program::LoginItem::Failure{"the render's login item refuses every registration"};
        return std::nullopt;
    };
    // The loop goes over addresses so that the assignment reaches the view's own members; a braced
    // list of the callbacks themselves would hold const copies.
    for (auto* callback : {&view.onAdvance, &view.onGrantMicrophone, &view.onOpenMicrophoneSettings, &view.onGrantScreenRecording,
                           &view.onOpenScreenRecordingSettings, &view.onReopen, &view.onGrantAccessibility, &view.onFinish})
        *callback = [] {};
    View drawn = view;
    // Without a scheme in the shot the environment stays as it is, rather than falling back to
    // light or dark.
    if (shot.colorScheme) drawn = inScheme(std::move(drawn), *shot.colorScheme);
    RestingInput input;
    // The failure is not set on the view: the press runs into the refusing login item above, and
    // the step then shows it. The text has to match the button's label.
    if (shot.posedLoginFailure) input.presses = {"Continue"};
    return writePNG(drawn.frame(560, 488), scale2, true, path, ui::Size{560, 488}, input);
}

Drawn drawSettingsSheet(const Shot& shot, const fs::path& path) {
    // The sheet shows what the shot's presses lead to, not where its pointer and focus rest.
    RestingInput input;
    input.presses = shot.presses();
    input.appeared = shot.settingsAppeared();
    // No fixed size is passed, because the full-length pane is as tall as its sections; a size
    // here would have to change with every added row.
    return writePNG(sheetFrame(settingsPane(shot, true)), scale2, true, path, std::nullopt, input);
}

// Leaves out the frame and the colour scheme, which drawUpdates puts around the result.
View updatesShotView(const UpdatesShot& shot) {
    UpdatesView view;
    view.facts = shot.facts;
    view.onAction = [](updates::UpdatesReport::Action) {};
    return View(view).environment(ui::StandardEnvironment::reduceMotion, shot.reduceMotion);
}

Drawn drawUpdates(const UpdatesShot& shot, ui::ColorScheme scheme, const fs::path& path) {
    return writePNG(inScheme(updatesShotView(shot), scheme).frame(560, 624), scale2, true, path, ui::Size{560, 624});
}

Drawn drawUseWithAI(const UseWithAIShot& shot, ui::ColorScheme scheme, const fs::path& path) {
    const View window = UseWithAIView{shot.model(), [](const UseWithAIView::Action&) {}};
    // Frame and picture size both read the window's own constants, so a change of the window's
    // size carries over to the picture.
    return writePNG(inScheme(window, scheme).frame(UseWithAIWindow::width, UseWithAIWindow::height), scale2, true, path,
                    ui::Size{UseWithAIWindow::width, UseWithAIWindow::height});
}

Drawn drawIdentity(const IdentityShot& shot, ui::ColorScheme scheme, const fs::path& path) {
    const View header = AppIdentityHeader{shot.toFix, "", [] {}, shot.pose.version};
    // Pointer and focus both name the link by this text. It is built from the link's own label, so
    // a new label needs no change here, but the "Open " in front has to match the header.
    const std::string link = "Open " + WebsiteLink::label();
    RestingInput input;
    if (shot.pose.linkHovered) input.pointer = link;
    if (shot.pose.linkFocused) input.focus = link;
    // The scheme is set inside the sheet frame, whose black is a fixed colour and stays the same
    // in both schemes.
    return writePNG(sheetFrame(inScheme(header, scheme)), scale2, true, path, std::nullopt, input);
}

std::string_view tintName(MenuBarIconTint tint) { return tint == MenuBarIconTint::light ? "light" : "dark"; }

Color barColour(MenuBarIconTint tint) { return tint == MenuBarIconTint::light ? Color::srgb(0.86, 0.86, 0.86) : Color::srgb(0.16, 0.16, 0.16); }

// Has to stay the counterpart of barColour: were one of the two tests turned round, a black mark
// would land on the dark bar and a white one on the light.
Color markInk(MenuBarIconTint tint) { return tint == MenuBarIconTint::light ? Color::black() : Color::white(1); }

Drawn drawMenuBarIcon(LogoMark::State state, MenuBarIconTint tint, int scale, const fs::path& path) {
    const ui::Size size = LogoMark::menuBarImage(state).size;
    // drawImage's space is already top-left and y down, 14 points high.
    const ui::Image image = ui::drawImage(size, scale, [&](ui::GraphicsContext& context) {
        ui::Path bar;
        bar.addRect({0, 0, size.width, size.height});
        context.fill(bar, barColour(tint));
        // The bar is filled first, since the mark is painted over it. The mark is handed no
        // context, so the call belongs inside this callback, while the drawing is open.
        LogoMark::draw(state, markInk(tint));
    });
    // An empty image means that no bitmap was made; returning here keeps writeImage from being
    // handed it.
    if (image.isEmpty()) return {{}, Failure{"could not create a bitmap context"}, {}, {}};
    Drawn drawn = writeImage(image, path);
    // writeImage gets no size in points, so it is filled in here. At scale 3 the image is 42
    // pixels tall while the points still say 14.
    if (drawn.ok()) drawn.points = size;
    return drawn;
}

std::optional<RealButtonMeasurement> measureRealButton(const ui::StatusItem& item, LogoMark::State state) {
    // The tray lays the item out as events arrive.
    ui::processEvents(50);
    const std::optional<ui::Rect> slot = item.slot();
    if (!slot) return std::nullopt;
    RealButtonMeasurement measured;
    // The size comes from the state, not from the item, so the caller has to pass the state whose
    // icon the item is showing.
    measured.image = LogoMark::menuBarImage(state).size;
    measured.button = slot->size();
    // The space on one side with the icon centred: a slot 22 wide around an image 19 wide leaves
    // 1.5, which is reported, while exactly 2 passes. An image wider than its slot gives a
    // negative number. The limit stands again in the message's arguments and has to change with
    // it.
    const double padding = (measured.button.width - measured.image.width) / 2;
    if (padding < 2)
        measured.problems.push_back(fmt::format("only {:.1f}pt of horizontal padding (need {:.0f}pt): image {:.2f}pt wide in a {:.2f}pt-wide button",
                                                padding, 2.0, measured.image.width, measured.button.width));
    if (measured.image.height > measured.button.height)
        measured.problems.push_back(
            fmt::format("image {:.2f}pt tall overflows the {:.2f}pt-tall button", measured.image.height, measured.button.height));
    // Problems do not withhold the measurement, so the button can still be drawn when the icon
    // fits badly.
    return measured;
}

Drawn drawRealButton(const RealButtonMeasurement& measured, LogoMark::State state, MenuBarIconTint tint, const fs::path& path) {
    const ui::Size slot = measured.button;
    if (slot.width <= 0 || slot.height <= 0) return {{}, Failure{"could not create a bitmap for the button"}, {}, {}};
    const ui::Image image = ui::drawImage(slot, scale2, [&](ui::GraphicsContext& context) {
        ui::Path bar;
        bar.addRect({0, 0, slot.width, slot.height});
        context.fill(bar, barColour(tint));
        // Centred in the slot, as the tray centres its icons.
        context.save();
        // Half the spare room on each axis: an 18 × 14 image in a 24 × 22 slot moves by 3 and 4.
        // An image larger than the slot moves by a negative amount and is cut evenly on both
        // sides.
        context.translate((slot.width - measured.image.width) / 2, (slot.height - measured.image.height) / 2);
        LogoMark::draw(state, markInk(tint));
        context.restore();
    });
    if (image.isEmpty()) return {{}, Failure{"could not create a graphics context for the bitmap"}, {}, {}};
    Drawn drawn = writeImage(image, path);
    if (drawn.ok()) drawn.points = slot;
    return drawn;
}

Drawn drawTrayMenu(const ui::StatusItem& item, const fs::path& path) {
    const ui::Image menu = item.menuImage();
    if (menu.isEmpty()) return {{}, Failure{"the tray item has no menu to draw"}, {}, {}};
    return writeImage(menu, path);
}

Drawn drawLogoTile(const LogoTileShot& shot, const fs::path& path) {
    View tile = View(LogoTile{shot.side, shot.appearance}).padding(shot.margin);
    // A side of 64 with a margin of 16 gives an opaque picture of 96 points; a margin of 0 adds
    // neither space nor black, so the transparency is kept.
    const bool opaque = shot.margin > 0;
    if (opaque) tile = tile.background(ui::ColorFill(Color::black()));
    return writePNG(tile, shot.scale, opaque, path);
}

std::optional<fs::path> logoReferencePath() {
    for (const char* candidate : {"docs/assets/logo-256.png", "../docs/assets/logo-256.png"}) {
        // With the error code the check does not throw; a path that cannot be examined counts as
        // no file, and the next candidate is tried.
        std::error_code error;
        if (fs::is_regular_file(candidate, error)) return fs::path(candidate);
    }
    return std::nullopt;
}

std::optional<LogoReference> loadLogoReference(double side, double scale) {
    const std::optional<fs::path> file = logoReferencePath();
    if (!file) return std::nullopt;
    // Rounded to the nearest pixel, as a product such as 95.9999 would lose one by truncation.
    const int pixels = static_cast<int>(std::lround(side * scale));
    try {
        return LogoReference{*file, ui::Image::load(*file, pixels, pixels, scale)};
    } catch (const std::runtime_error&) {
        return std::nullopt;  // an unreadable file counts as no artwork
    }
}

Drawn drawLogoComparison(double side, double scale, const std::optional<LogoReference>& reference, const fs::path& path) {
    View first;
    if (reference) {
        first = ui::ImageView(reference->image).frame(side, side);
    } else {
        // The corner radius grows with the side: 57.25 points for a side of 256.
        const double radius = side * 0.2236328125;
        // The radius is captured by value because this block has ended by the time writePNG draws
        // the canvas.
        first = ui::Canvas([radius](ui::GraphicsContext& context, ui::Size size) {
                    // Inside its edge: the half line width in from every side.
                    ui::Path outline;
                    // The radius shrinks by the same half point as the edges, which keeps the
                    // corner parallel to the full-size one: 56.75 for a side of 256.
                    outline.addRoundedRect({0.5, 0.5, size.width - 1, size.height - 1}, radius - 0.5, ui::CornerStyle::continuous);
                    context.strokeDashed(outline, Ink::faint, 1, {3, 3});
                }).frame(side, side);
    }
    // The first cell is side points square with or without artwork, so the row keeps its width: 3
    // × 128 + 2 × 32 + 2 × 16 = 480 points for a side of 128.
    const View row = ui::HStack({std::move(first), View(LogoTile{side, LogoTile::Appearance::dark}),
                                 View(LogoTile{side, LogoTile::Appearance::light})},
                                ui::VerticalAlignment::center, 32)
                         .padding(16)
                         .background(ui::ColorFill(Color::black()));
    return writePNG(row, scale, true, path);
}

}  // namespace quillbay::harness
