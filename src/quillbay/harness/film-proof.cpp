// The motion proof: the panel opened and closed with every preset, each in-flight frame
// measured against its window, each close checked for landing on its resting shape, and the
// resting library panel checked for paint in the window's overshoot room.

#include <cmath>

#include <fmt/format.h>

#include "platform/ui/host.hpp"
#include "platform/ui/image.hpp"
#include "quillbay/design/offscreen-render.hpp"
#include "quillbay/harness/film-harness.hpp"
#include "quillbay/harness/render-fixtures.hpp"
#include "quillbay/harness/render-shot-lists.hpp"
#include "quillbay/island/view/island-view.hpp"
#include "quillbay/recording/model/session-model.hpp"
#include "quillbay/shell/dudid-window-controller.hpp"
#include "quillbay/shell/panel-frames.hpp"

namespace quillbay::harness::FilmHarness {

namespace ui = platform::ui;
using platform::JsonValue;
using ui::Rect;

namespace {

// Half away from zero, to a number of decimals.
JsonValue rounded(double value, int decimals) {
    // std::round works on whole numbers, so the value is scaled up and back: 2.25 to one decimal
    // becomes 22.5, then 23, then 2.3, and -2.25 becomes -2.3.
    const double scale = std::pow(10.0, decimals);
    return JsonValue::number(std::round(value * scale) / scale);
}

// One decimal hides a difference below 0.05, so a row can read 0 while landingFault, which
// compares unrounded values to 0.01, still objects.
JsonValue::Object pair(const char* a, double x, const char* b, double y) {
    return {{a, rounded(x, 1)}, {b, rounded(y, 1)}};
}

Frame proofFrame(bool expanded, Presentation::Mode mode, Session::Phase phase, std::vector<float> levels, double elapsed) {
    Frame frame;
    frame.expanded = expanded;
    frame.mode = mode;
    frame.phase = std::move(phase);
    frame.levels = std::move(levels);
    frame.elapsed = elapsed;
    frame.library = FilmFixtures::library();
    frame.askAIPose = defaultAskAIPose();
    return frame;
}

}  // namespace

std::vector<Beat> proofScript() {
    using Mode = Presentation::Mode;
    // The two ends of a motion share phase, levels and elapsed time, so the meter and clock stay
    // still while the body moves. Only the library beat changes the mode as well.
    const Frame closed = proofFrame(false, Mode::recorder, Session::Phase::idle(), FilmFixtures::quiet(), 0);
    const Frame open = proofFrame(true, Mode::recorder, Session::Phase::idle(), FilmFixtures::quiet(), 0);
    const Frame openRecording = proofFrame(true, Mode::recorder, Session::Phase::recording(), FilmFixtures::levels(3.2), 74);
    const Frame closedRecording = proofFrame(false, Mode::recorder, Session::Phase::recording(), FilmFixtures::levels(3.2), 74);
    const Frame openLibrary = proofFrame(true, Mode::library, Session::Phase::idle(), FilmFixtures::quiet(), 0);
    constexpr double notchX = 773.5;
    std::vector<Beat> list;
    for (Motion::Preset preset : Motion::allPresets) {
        const std::string name(Motion::rawValue(preset));
        // Cameras are framed when the beat is drawn: the output size is the run's.
        auto at = [](double x, double width, double margin) { return [=] { return Camera::top(x, width, margin); }; };
        // Called at once within the loop, so it may hold name, preset and list by reference. The
        // beat only records its preset: the shapes are worked out when state is called, and the
        // preset must be in force by then.
        auto beat = [&](std::string suffix, double seconds, auto camera, std::function<Frame(double)> state) {
            Beat b;
            b.name = name + suffix;
            b.seconds = seconds;
            b.camera = [camera](double) { return camera(); };
            b.state = std::move(state);
            b.preset = preset;
            list.push_back(std::move(b));
        };
        // The state functions outlive this call and therefore copy their two frames. At 60 frames
        // a second 0.8 s makes 48 frames and 0.9 s makes 54; the closes must also fit the fade of
        // the black after landing.
        beat("-open", 0.8, at(notchX, 720, 16), [=](double t) { return opening(closed, open, t); });
        beat("-close", 0.9, at(notchX, 300, 10), [=](double t) { return closing(open, closed, t); });
        beat("-close-recording", 0.9, at(notchX + 58, 380, 10), [=](double t) { return closing(openRecording, closedRecording, t); });
        beat("-open-library", 0.8, at(notchX, 1000, 8), [=](double t) { return opening(closed, openLibrary, t); });
    }
    return list;
}

std::optional<JsonValue::Object> motionRow(const Frame& frame, const std::string& beat, std::int64_t frameNumber, double t) {
    // opening and closing set all of these, so their absence marks a resting frame, which has no
    // motion to report.
    if (!frame.midflight || !frame.bodyWidth || !frame.bodyHeight) return std::nullopt;
    const Midflight& look = *frame.midflight;
    const Rect window = PanelFrames::windowFrame(display(), Motion::preset);
    // posedShot ignores the in-flight body fields, so this is the resting body of the frame's own
    // state. A body 412 wide against a rest of 400 shows as 12 in vs_final, a positive number for
    // an overshoot.
    const Rect rest = restingBody(frame);
    const double w = *frame.bodyWidth, h = *frame.bodyHeight;
    const double offset = frame.bodyOffsetX.value_or(rest.midX() - window.midX());
    // Below, 28 points are kept free under the body: a 580-point body in a 600-point window has -8
    // left. At the sides, the offset counts against the nearer edge: 700 wide and 20 off centre in
    // an 800-point window leaves 400 - 370 = 30.
    const double roomBelow = window.height - (h + 28);
    const double roomSide = window.width / 2 - (w / 2 + std::fabs(offset));
    JsonValue::Object row = {
        {"frame", JsonValue::integer(frameNumber)},
        {"beat", JsonValue::string(beat)},
        {"ms", rounded(t * 1000, 1)},
        {"silhouette", JsonValue::object({{"w", rounded(w, 1)}, {"h", rounded(h, 1)}, {"offset", rounded(offset, 1)}})},
        {"vs_final", JsonValue::object(pair("w", w - rest.width, "h", h - rest.height))},
        {"black_width", rounded(w - 2 * (6 + 13 * look.openness), 1)},
        {"below_housing", rounded(h - 32, 1)},
        {"openness", rounded(look.openness, 3)},
        {"surface_opacity", rounded(look.surfaceOpacity, 3)},
        {"content_opacity", rounded(look.contentOpacity, 3)},
        {"content_scale", rounded(look.contentScale, 3)},
        {"chrome_opacity", rounded(look.chromeOpacity, 3)},
        {"room_below", rounded(roomBelow, 1)},
        {"room_side", rounded(roomSide, 1)},
        {"window", JsonValue::object(pair("w", window.width, "h", window.height))},
    };
    // The key is present only when the body does not fit, so its mere presence marks a cut frame.
    // A room of exactly 0 still fits.
    if (roomBelow < 0 || roomSide < 0)
        row.emplace_back("clipped", JsonValue::string(fmt::format("silhouette {:.0f} \u00d7 {:.0f} is cut by the {:.0f} \u00d7 {:.0f} window",
                                                                  w, h, window.width, window.height)));
    return row;
}

std::optional<std::string> landingFault(const Frame& frame, const std::string& beat) {
    // Only a closed frame with in-flight values can be judged as a landing; for others there is
    // nothing to compare.
    if (frame.expanded || !frame.bodyWidth || !frame.bodyHeight || !frame.midflight) return std::nullopt;
    Frame resting = frame;
    resting.bodyWidth.reset();
    resting.bodyHeight.reset();
    const Rect window = PanelFrames::windowFrame(display(), Motion::preset);
    const Rect rest = restingBody(resting);
    const double restOffset = rest.midX() - window.midX();
    // Without an offset of its own the frame counts as centred where the resting body is, so it
    // cannot fail on that measure.
    const double offset = frame.bodyOffsetX.value_or(restOffset);
    const double w = *frame.bodyWidth, h = *frame.bodyHeight;
    // The shape is judged first, so a body that missed its place is reported as such even if the
    // black is still showing too. The opacity is compared exactly, which holds because ramp ends
    // on an exact 1.
    if (std::fabs(w - rest.width) <= 0.01 && std::fabs(h - rest.height) <= 0.01 && std::fabs(offset - restOffset) <= 0.01) {
        if (frame.midflight->surfaceOpacity == 0) return std::nullopt;
        return beat + ": the black was still showing when the close had landed";
    }
    return fmt::format("{}: ended at {:.2f} \u00d7 {:.2f} (offset {:.2f}), not on the resting {:.0f} \u00d7 {:.0f} (offset {:.0f})", beat, w,
                       h, offset, rest.width, rest.height, restOffset);
}

std::int64_t headroomPixels(Motion::Preset preset) {
    // Set before anything is measured, since the body and the window frame are both read under it.
    // It stays set on return, so a caller that needs another preset must set it again.
    Motion::preset = preset;
    Frame rest;
    rest.expanded = true;
    rest.mode = Presentation::Mode::library;
    rest.levels = std::vector<float>(44, 0.0f);
    rest.library = FilmFixtures::library();
    rest.askAIPose = defaultAskAIPose();
    Shot shot = posedShot(rest);
    shot.name = "headroom";
    const Rect window = PanelFrames::windowFrame(display(), Motion::preset);
    const Rect body = shot.bodyRect(display());
    IslandModels models;
    models.presentation = shot.presentation(display());
    models.session = std::make_shared<SessionModel>(shot.session);
    models.library = islandLibrary(shot.library);
    models.defaults = posedSessionEffects().defaults;
    // The view is rendered once and gets no input, so its callbacks and menu actions do nothing.
    IslandCallbacks callbacks{[](bool) {}, [](bool) {}, [](Presentation::Mode) {}, [] {}, {}};
    const ui::View island = IslandView(std::move(models), std::move(callbacks), IslandMenuActions{[] {}, [] {}, [] {}})
                                .environment(offscreenRender, true)
                                .frame(window.width, window.height);
    // One pixel a point makes the picture's pixels match the window's points, as the count
    // expects. No black ground is passed here, unlike in renderFramed: the count goes by alpha,
    // and a filled ground would count as paint everywhere outside the body.
    return overshootRoomPaint(ui::renderView(island, {window.width, window.height}, 1), body, window);
}

std::int64_t overshootRoomPaint(const ui::Image& image, const Rect& body, const Rect& window) {
    if (image.isEmpty()) return -1;
    // The body's centre in the window's own coordinates. With a body of 600 × 400 centred in a
    // window 800 wide, c is 400, left 82, right 718 and bottom 434. Rounding outwards leaves a
    // pixel that lies partly in the resting area uncounted.
    const double c = body.midX() - window.midX() + window.width / 2;
    const auto left = static_cast<int>(std::floor(c - body.width / 2 - 18));
    const auto right = static_cast<int>(std::ceil(c + body.width / 2 + 18));
    const auto bottom = static_cast<int>(std::ceil(body.height + 34));
    std::int64_t painted = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            // There is no test for the top, because the body hangs from the window's first row.
            // left and the row above bottom still belong to the resting area, while right and
            // bottom are already outside. The top byte is alpha, so even the faintest shadow
            // counts.
            const bool outside = y >= bottom || x < left || x >= right;
            if (outside && (image.words()[static_cast<std::size_t>(y) * image.width() + x] >> 24) != 0) ++painted;
        }
    return painted;
}

// The line is filled in for a pass as well as for a failure, and a single painted pixel is enough
// to fail.
HeadroomCheck headroomCheck(Motion::Preset preset, std::int64_t painted) {
    // Nothing rendered proves nothing: -1 fails like paint in the room.
    return {fmt::format("{}: {} pixels painted in the overshoot room at rest", Motion::rawValue(preset), painted), painted != 0};
}

}  // namespace quillbay::harness::FilmHarness
