/*
 * Poses the panel at a moment of its motion, views it through a camera and saves the picture as a
 * PNG. opening and closing blend two resting shapes into an in-flight frame, stageView draws a
 * frame on the canvas and cuts out what the camera sees, and write renders that view and puts it
 * on disk. Resting shapes are measured on a posed Shot, so a motion ends on the shape the panel
 * rests in. These steps share Motion::preset, which picks window, shapes and tuning and must be
 * set before they are called; output must be set before a camera is framed.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "platform/files/files.hpp"
#include "platform/ui/host.hpp"
#include "platform/ui/image.hpp"
#include "quillbay/design/offscreen-render.hpp"
#include "quillbay/harness/film-harness.hpp"
#include "quillbay/harness/render-fixtures.hpp"
#include "quillbay/harness/render-shot-lists.hpp"
#include "quillbay/harness/render-stage.hpp"
#include "quillbay/shell/panel-frames.hpp"

namespace quillbay::harness::FilmHarness {

namespace ui = platform::ui;
namespace fs = std::filesystem;
using ui::Rect;
using ui::Size;
using ui::View;

// At 960 × 540 points and 2 pixels a point a frame is 1920 × 1080 pixels, until the run sets other
// values.
ui::Size output{960, 540};
double pixelScale = 2;

namespace {

constexpr Size canvasSize{1544, 998};  // the screen and 16 points of bezel on three sides

double unitCurveEaseOut(double x) { return ui::curveValue(ui::UnitCurve::easeOut, x); }

// A critically damped spring of the duration from 0 towards 1, at rest when released.
double critical(double duration, double t) { return ui::Spring::fromDurationBounce(duration, 0).value(1, 0, t); }

// 0 until start, then an ease-out to 1 over 0.15 s.
double ramp(double t, double start) {
    // Flat before start, so one minus this value holds at full until the moment given and only
    // then fades.
    if (t <= start) return 0;
    // An exact 1, not a curve value near it: closing fades the black by 1 minus this ramp, and
    // landingFault compares the surface opacity with exactly 0.
    if (t - start >= 0.15) return 1;
    return unitCurveEaseOut((t - start) / 0.15);
}

// The transition between the two frames' resting shapes with the current preset's tuning.
Motion::Transition between(const Frame& from, const Frame& to, Motion::Kind kind) {
    // Both shapes and the tuning are read under the preset in force at this moment. They are
    // filled in before restTime() is asked, because the duration belongs to this pair of shapes
    // and this tuning.
    Motion::Transition transition;
    transition.from = restingSilhouette(from);
    transition.to = restingSilhouette(to);
    transition.tuning = Motion::tuning(Motion::preset, kind);
    transition.start = -1e9;
    transition.duration = transition.restTime();
    return transition;
}

void applyInFlight(Frame& frame, const Motion::Transition& transition, double at) {
    // Starts from the target, so from the duration on the body has exactly the resting numbers and
    // no remainder of the spring. Before that each measure moves by its own progress: from 200 to
    // 400 wide, a progress of 0.5 gives 300 and one of 1.05 gives 410, past the target.
    Silhouette shape = transition.to;
    if (at < transition.duration) {
        const Motion::Progress p = transition.progress(at);
        shape.size.width = transition.from.size.width + (transition.to.size.width - transition.from.size.width) * p.width;
        shape.size.height = transition.from.size.height + (transition.to.size.height - transition.from.size.height) * p.height;
        shape.offsetX = transition.from.offsetX + (transition.to.offsetX - transition.from.offsetX) * p.offset;
    }
    frame.bodyWidth = shape.size.width;
    frame.bodyHeight = shape.size.height;
    frame.bodyOffsetX = shape.offsetX;
}

std::optional<std::string> writeAtomically(const fs::path& path, const std::string& bytes) {
    // The partial file lies beside the target, so the rename stays within one directory and
    // replaces an older frame in a single step.
    fs::path partial = path;
    partial += ".partial";
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return "the PNG could not be created";
    std::size_t done = 0;
    bool failed = false;
    // write may take fewer bytes than offered, so the loop goes on from what is done. An
    // interrupted call is repeated; any other error, or a call that takes nothing, ends the
    // attempt.
    while (done < bytes.size() && !failed) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) failed = true;
        else done += static_cast<std::size_t>(n);
    }
    // A write error can surface as late as close, so its result counts too, and the file is closed
    // before it gets its final name.
    if (::close(fd) != 0) failed = true;
    // Renamed only when whole, so no frame is ever left cut short under its own name.
    if (failed || std::rename(partial.c_str(), path.c_str()) != 0) {
        ::unlink(partial.c_str());
        return "the PNG could not be written";
    }
    return std::nullopt;
}

ui::Image renderFramed(const View& view, const RestingInput& input) {
    // Content larger than the output is cut at the right and bottom, since the frame is anchored
    // top left. The black ground leaves no pixel transparent, which the mixing in write relies on.
    const View framed = view.frame(output.width, output.height, ui::Alignment::topLeading()).clipped().environment(offscreenRender, true);
    return renderWithInput(framed, output, pixelScale, ui::Color::black(), input);
}

}  // namespace

const DudidGeometry& display() {
    // Made on the first call and kept, so the reference stays valid and every measurement uses the
    // same display.
    static const DudidGeometry geometry = simulatedGeometry(true);
    return geometry;
}

Camera Camera::lerp(const Camera& a, const Camera& b, double t) {
    // The halves meet at 0.5: t 0.25 gives 0.0625, 0.5 gives 0.5 and 0.75 gives 0.9375. t is not
    // clamped, so callers keep it within 0 to 1.
    const double e = t < 0.5 ? 4 * t * t * t : 1 - std::pow(2 - 2 * t, 3) / 2;
    return {{a.center.x + (b.center.x - a.center.x) * e, a.center.y + (b.center.y - a.center.y) * e},
            a.width + (b.width - a.width) * e};
}

Camera Camera::top(double x, double width, double margin) {
    // Half the shown height less the margin puts the top edge at -margin. For 960 × 540, width 720
    // and margin 16, 405 points are shown and the centre is at 186.5. A square output shows 720
    // points and its centre moves up a further 0.3 × 720 × 0.4375 = 94.5.
    const double r = output.height / output.width;
    const double shown = width * r;
    return {{x, shown / 2 - margin - 0.3 * shown * std::max(r - 0.5625, 0.0)}, width};
}

int Beat::frames() const { return static_cast<int>(std::lround(seconds * 60)); }

Shot posedShot(const Frame& frame) {
    // The pose starts from the resting one for the phase, and the frame then overrides what it
    // carries. Body fields, midflight and window are left out, so even an in-flight frame measures
    // as its resting panel; stageView adds them itself.
    SessionPose pose = restingPose(frame.phase);
    pose.levels = frame.levels;
    pose.elapsed = frame.elapsed;
    pose.settled = frame.settled;
    pose.runs = frame.runs;
    pose.volatileText = frame.volatileText;
    Shot shot;
    shot.name = "film";
    shot.hasDudid = true;
    shot.expanded = frame.expanded;
    shot.mode = frame.mode;
    shot.hovered = frame.hovered;
    shot.searchFocused = frame.searchFocused;
    shot.session = posedSession(pose);
    shot.library = frame.library;
    shot.noteTranscript = frame.noteTranscript;
    shot.askAIPose = frame.askAIPose;
    return shot;
}

Rect restingBody(const Frame& frame) { return posedShot(frame).bodyRect(display()); }

Silhouette restingSilhouette(const Frame& frame) {
    const Rect body = restingBody(frame);
    const Rect window = PanelFrames::windowFrame(display(), Motion::preset);
    // The offset is the distance between the body's centre and the window's, positive to the
    // right, so it is independent of where the window stands on the screen.
    return {{body.width, body.height}, body.midX() - window.midX()};
}

View floatingWindow(const FloatingWindow& window) {
    const ui::Color dots[] = {ui::Color::srgb(1.0, 0.37, 0.34), ui::Color::srgb(1.0, 0.74, 0.18), ui::Color::srgb(0.16, 0.79, 0.25)};
    std::vector<View> row;
    for (const ui::Color& dot : dots) row.push_back(ui::Fill(ui::Shape::custom([](const Rect& r) {
                                                                ui::Path circle;
                                                                circle.addEllipse(r);
                                                                return circle;
                                                            }),
                                                            dot)
                                                       .frame(12, 12));
    const ui::Shape outline = ui::Shape::roundedRectangle(16);
    const View body = ui::ZStack({window.content.frame(window.size.width, window.size.height),
                                  ui::HStack(std::move(row), ui::VerticalAlignment::center, 8).padding(ui::EdgeInsets{18, 18, 0, 0})},
                                 ui::Alignment::topLeading())
                          .frame(window.size.width, window.size.height, ui::Alignment::topLeading())
                          .clipShape(outline)
                          .overlay(ui::StrokeBorder(outline, ui::Color::white(0.14), 0.5))
                          .shadow(ui::Color::black(0.45), 30, 0, 18)
                          .shadow(ui::Color::black(0.25), 2, 0, 1);
    // The shadows come after the clip, which would otherwise cut them off at the outline. The
    // offset comes after the scaling, so origin stays in canvas points whatever the scale.
    return body.scaleEffect(window.scale).opacity(window.opacity).offset(window.origin.x, window.origin.y);
}

View stageView(const Frame& frame, const Camera& camera) {
    Shot shot = posedShot(frame);
    const Rect window = PanelFrames::windowFrame(display(), Motion::preset);
    const Rect body = shot.bodyRect(display());
    auto p = shot.presentation();
    // Each missing body field falls back to its resting value, so a resting frame and an in-flight
    // one take the same path.
    const Size size{frame.bodyWidth.value_or(body.width), frame.bodyHeight.value_or(body.height)};
    p->setBodySize(size);
    p->setBodyOffsetX(frame.bodyOffsetX.value_or(body.midX() - window.midX()));
    p->setContentSize(frame.expanded ? size : Size{0, 0});
    shot.posedPresentation = p;
    shot.midflight = frame.midflight;

    const DudidGeometry& geometry = display();
    // The canvas begins 16 points left of the screen, which puts the screen's left edge at x 16,
    // where the cameras expect it.
    const Stage stage{shot, Backdrop::desktop, window, canvasSize, geometry.screenFrame.minX() - 16, geometry.screenFrame,
                      geometry.dudidRect, 16};
    std::vector<View> layers{stage.view()};
    if (frame.window) layers.push_back(floatingWindow(*frame.window));
    const View canvas = ui::ZStack(std::move(layers), ui::Alignment::topLeading())
                            .frame(canvasSize.width, canvasSize.height, ui::Alignment::topLeading());

    // A canvas point q lands at (q - min) × k, scaled about the top-left corner and then shifted.
    // A 720-point camera on a 960-point output has k 1.33; with its top edge at -16 the canvas
    // starts 21.3 points down, and the black fill shows above it. The camera's width must not be
    // 0, as k divides by it.
    const double shownHeight = camera.width * output.height / output.width;
    const double minX = camera.center.x - camera.width / 2, minY = camera.center.y - shownHeight / 2;
    const double k = output.width / camera.width;
    const View moved = canvas.scaleEffect(k, {0, 0}).offset(-minX * k, -minY * k);
    return ui::ZStack({ui::ColorFill(ui::Color::black()).frame(output.width, output.height), moved}, ui::Alignment::topLeading())
        .frame(output.width, output.height, ui::Alignment::topLeading());
}

Frame opening(const Frame& from, const Frame& to, double at) {
    Frame frame = to;
    frame.expanded = true;
    applyInFlight(frame, between(from, to, Motion::Kind::reveal), at);
    const Motion::Content content = Motion::Content::of(Motion::preset);
    const double a = content.arrived(at);
    // a may pass 1 when the content overshoots. The opacity is clamped, and the offset stops at 0,
    // but the scale follows it: from 0.9, an a of 1.1 gives 1.01.
    frame.midflight = Midflight{critical(0.28, at), 1, std::clamp(a, 0.0, 1.0),
                                              content.scale + (1 - content.scale) * a,
                                              content.offsetY * (1 - std::min(a, 1.0)), 1};
    return frame;
}

Frame closing(const Frame& from, const Frame& to, double at) {
    const Motion::Content content = Motion::Content::of(Motion::preset);
    const double departed = content.departed(at);
    // The content under the closing body changes once it has faded out.
    Frame frame = departed < 1 ? from : to;
    const Motion::Transition transition = between(from, to, Motion::Kind::collapse);
    applyInFlight(frame, transition, at);
    // The second value keeps the black at full until the body has landed, then fades it over 0.15
    // s: with a duration of 0.6 it reaches 0 at 0.75. A closing beat must run at least that long
    // to pass landingFault.
    frame.midflight = Midflight{1 - critical(0.22, at), 1 - ramp(at, transition.duration), 1 - departed,
                                              1 + (content.scale - 1) * departed, content.offsetY * departed,
                                              ramp(at, Motion::landing(Motion::preset))};
    return frame;
}

std::optional<std::string> write(const View& view, const std::optional<std::pair<View, double>>& over, const fs::path& path,
                                 const RestingInput& input, const RestingInput& inputUnder) {
    ui::Image image = renderFramed(view, input);
    if (image.isEmpty()) return "ImageRenderer produced no bitmap";
    if (over) {
        const ui::Image under = renderFramed(over->first, inputUnder);
        if (under.isEmpty()) return "ImageRenderer produced no bitmap";
        // Equal sizes let one index address the same pixel in both pictures.
        if (under.width() != image.width() || under.height() != image.height()) return "the dissolve could not be mixed";
        // Both opaque: each channel mixed by the amount, in our own loop.
        const double amount = std::clamp(over->second, 0.0, 1.0);
        auto& top = image.words();
        const auto& bottom = under.words();
        for (std::size_t i = 0; i < top.size(); ++i) {
            std::uint32_t mixed = 0xff000000u;
            for (int shift : {0, 8, 16}) {
                // An amount of 0 leaves the picture underneath and 1 the new one: 200 below and
                // 100 above at 0.25 give 175. The alpha byte is not mixed but set to full.
                const double a = (bottom[i] >> shift) & 0xff, b = (top[i] >> shift) & 0xff;
                mixed |= static_cast<std::uint32_t>(std::lround(a + (b - a) * amount)) << shift;
            }
            top[i] = mixed;
        }
    }
    const std::optional<std::string> png = image.pngData();
    if (!png) return "the PNG could not be written";
    return writeAtomically(path, *png);
}

}  // namespace quillbay::harness::FilmHarness
