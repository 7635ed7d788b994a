// The notch panel's open and close animation as the panel draws it: 600 frames at 120 per
// second and scale 2 of the island view in the panel's fixed window while the controller
// opens and closes the body in turn (each change starting as the last came to rest), against
// rendering an empty view of the same size, each into an image kept across frames. The two
// take turns frame by frame, so that a machine's changing load falls on both alike. The panel
// is drawn whole each frame, then, in a second run, only where each frame changed it, as its
// window mends the picture it keeps.
// Reported: the median and the 99th percentile of each, in milliseconds, on the clock and in
// the process's processor time (which a busy machine's other processes do not lengthen).

#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench-report.hpp"
#include "platform/concurrency/main-queue.hpp"
#include "platform/defaults/user-defaults.hpp"
#include "platform/ui/application.hpp"
#include "platform/ui/panel-window.hpp"
#include "platform/ui/view.hpp"
#include "quillbay/shell/dudid-window-controller.hpp"
#include "quillbay/recording/model/session-model.hpp"
#include "quillbay/recording/model/session.hpp"
#include "support/scheduler-frame-clock.hpp"
#include "frame-timing.hpp"
#include "support/support.hpp"

namespace {

const int described = benchreport::describe("an empty view of the same size drawn the same way, frame by frame in turn",
                                              "median and 99th percentile of 600 frames",
                                              "1");

using namespace quillbay;
using platform::ui::Rect;

constexpr int frames = 600;
constexpr double frameSeconds = 1.0 / 120;
constexpr double scale = 2;

using testsupport::SchedulerFrameClock;
using testsupport::schedulerSeconds;

// The panel drawn offscreen: the controller's view host at the window's size.
class OffscreenPanel final : public DudidPanel {
public:
    OffscreenPanel(platform::ui::View content, std::shared_ptr<platform::Scheduler> scheduler)
        : clock_(std::move(scheduler)), host_(std::move(content), {1, 1}, &clock_) {}

    platform::ui::ViewHost& host() override { return host_; }
    Rect frame() const override { return frame_; }
    void setFrame(const Rect& frame) override {
        frame_ = frame;
        host_.setSize(frame.size());
    }
    void orderFront() override { visible_ = true; }
    void orderOut() override { visible_ = false; }
    bool isVisible() const override { return visible_; }
    void makeKeyAndOrderFront() override {}
    void resignKey() override {}
    bool isKey() const override { return false; }
    int level() const override { return platform::ui::PanelWindow::floatingLevel; }
    void setInputRegion(std::optional<Rect>) override {}
    void onPointerInside(std::function<void(bool)>) override {}

private:
    SchedulerFrameClock clock_;
    platform::ui::ViewHost host_;
    Rect frame_;
    bool visible_ = false;
};

class NoLibrary final : public PanelLibrary {
public:
    void showIndex() override {}
    void refreshIfStale(double) override {}
    void stopPlayer() override {}
    void startIngest(bool) override {}
    void report(const std::string&, const std::string&) override {}
};

using benchtiming::percentile;
using benchtiming::timeInto;

// changesOnly: the panel draws into its image only what changed since the frame before, as its
// window draws into the picture it keeps; the empty view is drawn whole either way.
void panelFramesAgainstAnEmptyFrame(benchmark::State& state, bool changesOnly) {
    platform::ui::ensureApplication();
    testsupport::TemporaryFolder folder;
    platform::MainQueue queue;
    auto scheduler = std::make_shared<platform::ManualScheduler>();
    auto defaults = platform::UserDefaults::volatileDomain();
    const auto screens = platform::ui::notchedLaptopScreens();

    SessionEffects sessionEffects;
    sessionEffects.mainQueue = &queue;
    sessionEffects.scheduler = scheduler;
    sessionEffects.defaults = defaults;
    sessionEffects.store = QuillStore{folder / "store", false};
    sessionEffects.modelsReady = [] { return false; };
    auto session = std::make_shared<SessionModel>(Session::make(std::move(sessionEffects)));

    DudidWindowControllerEffects effects;
    effects.queue = &queue;
    effects.scheduler = scheduler;
    effects.defaults = defaults;
    effects.main = MainThread::of(queue);
    effects.now = [scheduler] { return schedulerSeconds(*scheduler); };
    effects.preferredScreen = [&screens] { return DudidGeometry::preferredScreen(screens); };
    // On the open body: only the controller's own changes open and close it.
    effects.pointerLocation = [] { return platform::ui::Point{757, 800}; };
    effects.makePanel = [scheduler](platform::ui::View content) {
        return std::make_unique<OffscreenPanel>(std::move(content), scheduler);
    };
    NoLibrary library;
    DudidWindowController controller(session, library, std::move(effects));
    platform::ui::ViewHost& panel = controller.panel().host();
    platform::ui::ViewHost empty(platform::ui::ColorFill(platform::ui::Color::clear()), panel.size());

    // Each drawn into an image kept across frames, as a window drawing every frame does.
    platform::ui::Image panelImage, emptyImage;
    for (auto _ : state) {
        std::vector<double> panelTimes, emptyTimes, panelProcessor, emptyProcessor;
        panelTimes.reserve(frames);
        emptyTimes.reserve(frames);
        panelProcessor.reserve(frames);
        emptyProcessor.reserve(frames);
        int changes = 0;
        for (int frame = 0; frame < frames; ++frame) {
            if (!controller.presentation().transition()) {
                controller.expand(!controller.presentation().expanded());
                ++changes;
            }
            timeInto(panelTimes, panelProcessor, [&] {
                if (changesOnly) panel.renderChanges(panelImage, scale);
                else panel.render(panelImage, scale);
                benchmark::DoNotOptimize(panelImage.words().data());
            });
            timeInto(emptyTimes, emptyProcessor, [&] {
                empty.render(emptyImage, scale);
                benchmark::DoNotOptimize(emptyImage.words().data());
            });
            scheduler->advance(platform::Scheduler::seconds(frameSeconds));
            while (queue.runPending() > 0) {
            }
        }
        state.counters["panel_median_ms"] = percentile(panelTimes, 0.5);
        state.counters["panel_p99_ms"] = percentile(panelTimes, 0.99);
        state.counters["empty_median_ms"] = percentile(emptyTimes, 0.5);
        state.counters["empty_p99_ms"] = percentile(emptyTimes, 0.99);
        state.counters["panel_cpu_median_ms"] = percentile(panelProcessor, 0.5);
        state.counters["panel_cpu_p99_ms"] = percentile(panelProcessor, 0.99);
        state.counters["empty_cpu_median_ms"] = percentile(emptyProcessor, 0.5);
        state.counters["changes"] = changes;
    }
    state.counters["width_pt"] = panel.size().width;
    state.counters["height_pt"] = panel.size().height;
}

void panelOpenCloseAgainstAnEmptyFrame(benchmark::State& state) { panelFramesAgainstAnEmptyFrame(state, false); }
void panelDrawnAsItsWindowKeepsItAgainstAnEmptyFrame(benchmark::State& state) { panelFramesAgainstAnEmptyFrame(state, true); }

}  // namespace

BENCHMARK(panelOpenCloseAgainstAnEmptyFrame)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(panelDrawnAsItsWindowKeepsItAgainstAnEmptyFrame)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
