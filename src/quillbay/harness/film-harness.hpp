#pragma once
// The film harness (`quillbay --film`): a scripted film of the real notch panel, one PNG per
// frame at 60 frames per second, posed frame by frame with the film model (beats, frames,
// a camera over the simulated display, floating windows) and the panel's own open and close
// motion; the motion proof and its checks; the default 30-second film. Everything is a pure
// function of film time, so a frame renders the same bytes every time. Main thread only.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json/json-value.hpp"
#include "platform/ui/geometry.hpp"
#include "platform/ui/image.hpp"
#include "platform/ui/view.hpp"
#include "quillbay/design/dudid-geometry.hpp"
#include "quillbay/harness/render-shot.hpp"
#include "quillbay/panel/model/panel-motion.hpp"
#include "quillbay/panel/model/presentation.hpp"
#include "quillbay/recording/model/session.hpp"
#include "transcription/live-panel.hpp"

namespace quillbay {
class Library;
}

namespace quillbay::harness::FilmHarness {

// The one simulated display of every film: the render harness's display with the housing.
const DudidGeometry& display();
// Every frame's size in points and its pixels per point, set by the run.
extern platform::ui::Size output;
extern double pixelScale;

// What the camera shows: its centre on the stage canvas (1544 × 998, y down, the screen's
// left edge at x 16) and the canvas width across the output.
struct Camera {
    platform::ui::Point center;
    double width = 0;
    // Cubic ease in and out from a to b.
    static Camera lerp(const Camera& a, const Camera& b, double t);
    // Centred on x, its top edge margin above the canvas top; raised for outputs taller than 16:9.
    static Camera top(double x, double width, double margin);
    bool operator==(const Camera&) const = default;
};

// An application window laid over the desktop.
struct FloatingWindow {
    platform::ui::View content;
    platform::ui::Size size;
    platform::ui::Point origin;  // top-left corner on the canvas
    double opacity = 1;
    double scale = 1;
};

// Everything one picture of the panel depends on. Body fields and a mid-flight look make an
// in-flight frame; without them it is the resting panel of its state.
struct Frame {
    bool expanded = false;
    Presentation::Mode mode = Presentation::Mode::recorder;
    Session::Phase phase = Session::Phase::idle();
    std::vector<float> levels;
    double elapsed = 0;
    std::string settled;
    // The live transcript as the panel's runs, speaker labels included, in place of settled;
    // none: the settled text as one plain run.
    std::optional<std::vector<transcription::LivePanelRun>> runs;
    std::string volatileText;
    bool hovered = false;
    bool searchFocused = false;  // the library's search field holds the keyboard
    std::shared_ptr<Library> library;
    // The transcript the store keeps for the library's open note; none: the sample store's.
    std::optional<std::string> noteTranscript;
    std::optional<double> bodyHeight;
    std::optional<double> bodyWidth;
    std::optional<double> bodyOffsetX;
    std::optional<Midflight> midflight;
    AskAIPose askAIPose;
    std::optional<FloatingWindow> window;
};

struct Beat {
    std::string name;
    double seconds = 0;  // round(seconds × 60) frames
    std::function<Camera(double progress)> camera;
    std::function<Frame(double t)> state;
    std::optional<Motion::Preset> preset;  // none: bouncy
    std::function<platform::ui::View(double t)> card;  // the whole picture when present
    std::function<platform::ui::View(double t)> overlay;  // over the picture, centred
    double dissolveIn = 0;  // seconds of cross-fade over the previous beat's last frame
    int frames() const;
};

// The render-harness shot that poses the frame, with a session of its own.
Shot posedShot(const Frame& frame);
// Where the input rests in the beat's picture of the frame (a card shows no panel), and
// whether the picture is drawn once its screens have appeared: an open note reads its
// transcript as its screen appears.
RestingInput inputOn(const Beat& beat, const Frame& frame);
// The frame's resting body on the display under the current preset, and its silhouette.
platform::ui::Rect restingBody(const Frame& frame);
Silhouette restingSilhouette(const Frame& frame);
// The frame through the camera, exactly `output` in size.
platform::ui::View stageView(const Frame& frame, const Camera& camera);
platform::ui::View floatingWindow(const FloatingWindow& window);
// The in-flight frame `at` seconds after the panel starts to open from the shape of `from`
// towards `to`, or to close.
Frame opening(const Frame& from, const Frame& to, double at);
Frame closing(const Frame& from, const Frame& to, double at);

// Renders the view framed to the output size at the pixel scale, opaque, mixed over the
// picture underneath by the amount when one is given, and writes it as PNG under a
// temporary name renamed over the path, the input resting on each picture where it says.
// The failure text, or none.
std::optional<std::string> write(const platform::ui::View& view,
                                 const std::optional<std::pair<platform::ui::View, double>>& over,
                                 const std::filesystem::path& path, const RestingInput& input = {},
                                 const RestingInput& inputUnder = {});

// What the scripts are written with. Framings are made when asked, for the output of the run.
Camera wide();  // the whole display
// The notch's framing of a width and top margin, its centre share × width right of the notch.
Camera notch(double width, double margin, double share = 0);
std::function<Camera(double)> fixed(std::function<Camera()> camera);
std::function<Camera(double)> moving(std::function<Camera()> from, std::function<Camera()> to);
Beat beat(std::string name, double seconds, std::function<Camera(double)> camera, std::function<Frame(double)> state);
// The body height t seconds into a resize from one height to another, with the preset's tuning.
double springHeight(double from, double to, double t);

// Scripts.
std::vector<Beat> script();       // the default 30-second film
std::vector<Beat> proofScript();  // open and close with every preset

// The motion row of an in-flight frame; none for a resting one.
std::optional<platform::JsonValue::Object> motionRow(const Frame& frame, const std::string& beat, std::int64_t frameNumber,
                                                     double t);
// The landing failure of a closing beat's last frame, or none.
std::optional<std::string> landingFault(const Frame& frame, const std::string& beat);
// Pixels the resting library panel paints outside its window's resting area under the
// preset (left in force), or −1 when nothing rendered.
std::int64_t headroomPixels(Motion::Preset preset);
// Pixels not transparent in a window-sized picture (one pixel a point) outside the body's
// resting area: the body centred as in the window, 18 points to each side, 34 below; −1 for
// an empty picture.
std::int64_t overshootRoomPaint(const platform::ui::Image& image, const platform::ui::Rect& body, const platform::ui::Rect& window);
// The proof's check line for a count, and whether it fails the run.
struct HeadroomCheck {
    std::string line;
    bool fails = false;
};
HeadroomCheck headroomCheck(Motion::Preset preset, std::int64_t painted);

// The whole mode: takes the process arguments, prints the summary, returns the status.
int run(const std::vector<std::string>& arguments);

}  // namespace quillbay::harness::FilmHarness

namespace quillbay::harness::FilmFixtures {

struct Utterance {
    std::string text;
    double seconds = 0;
    double pause = 0;
    std::vector<std::string> words() const;
};
const std::vector<Utterance>& utterances();
const std::string& spoken();
const std::vector<float>& quiet();
const std::shared_ptr<Library>& library();
const std::shared_ptr<Library>& openConversation();
// The open conversation's transcript as the store keeps it.
const std::string& conversation();
// The live transcript t seconds after the first word: settled and volatile text.
std::pair<std::string, std::string> transcript(double t);
// The 44 meter bars at t, oldest first.
std::vector<float> levels(double t);

}  // namespace quillbay::harness::FilmFixtures
