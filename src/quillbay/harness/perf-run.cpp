// The --perf run: set-up, the recording and idle scenarios, tear-down, the preferences
// check and the report.

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "platform/defaults/user-defaults.hpp"
#include "platform/host/host-facts.hpp"
#include "platform/json/json-value.hpp"
#include "platform/ui/application.hpp"
#include "platform/ui/display-link.hpp"
#include "platform/ui/screens.hpp"
#include "quillbay/design/dudid-geometry.hpp"
#include "quillbay/harness/perf-harness.hpp"
#include "quillbay/harness/perf-pointer.hpp"
#include "quillbay/harness/perf-rig.hpp"
#include "quillbay/harness/perf-scenarios.hpp"
#include "quillbay/harness/perf-summary.hpp"
#include "quillbay/harness/perf-symbols.hpp"
#include "quillbay/harness/posed-session.hpp"
#include "quillbay/library/model/library-model.hpp"
#include "quillbay/library/model/panel-library.hpp"
#include "quillbay/program/build-settings.hpp"
#include "quillbay/program/perf-probe.hpp"
#include "quillbay/program/permissions.hpp"
#include "quillbay/recording/model/session-model.hpp"
#include "quillbay/recording/model/session.hpp"
#include "quillbay/shell/app-delegate.hpp"
#include "quillbay/shell/diagnostics.hpp"
#include "quillbay/shell/dudid-window-controller.hpp"
#include "quillbay/store/quill-store.hpp"

namespace quillbay::PerfHarness {

using platform::JsonValue;

namespace {

double now() { return PerfProbe::mediaTime(); }

// scale is the inverse of the step kept: with 100, 12.3456 becomes 1234.56, then 1235, then 12.35.
double roundedTo(double value, double scale) { return std::round(value * scale) / scale; }

std::string printedStats(const std::vector<double>& seconds) { return printed(stats(seconds)); }

template <class Value>
JsonValue objectOf(const std::map<std::string, Value>& map) {
    JsonValue::Object members;
    for (const auto& [key, value] : map) {
        if constexpr (std::is_same_v<Value, double>) members.emplace_back(key, JsonValue::number(value));
        else members.emplace_back(key, JsonValue::integer(value));
    }
    return JsonValue::object(std::move(members));
}

std::string isoNow() {
    // Cut to whole seconds, or the format would print a fraction after the seconds. The system
    // clock is formatted as UTC, which the literal Z states.
    return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

// The application as the run builds it; the controller goes before what it observes.
struct Application {
    std::shared_ptr<Library> library;
    std::shared_ptr<Session> session;
    std::shared_ptr<SessionModel> sessionModel;
    // Built on a bare pointer to library, so it stays below it: members are destroyed from the
    // last up.
    std::unique_ptr<PanelLibrary> panelLibrary;
    std::unique_ptr<DudidWindowController> controller;
};

// The meter window of the recording scenario: what each tick of a meter costs.
constexpr PerfProbe::Counter meterCounters[] = {
    PerfProbe::Counter::islandBody,   PerfProbe::Counter::panelContentBody, PerfProbe::Counter::tabBarInit,
    PerfProbe::Counter::tabBarBody,   PerfProbe::Counter::libraryInit,      PerfProbe::Counter::libraryBody,
    PerfProbe::Counter::noteRowBody,  PerfProbe::Counter::settingsInit,     PerfProbe::Counter::settingsBody,
    PerfProbe::Counter::glowRowBody,  PerfProbe::Counter::panelNotice,
};

std::int64_t countOf(const std::array<std::int64_t, PerfProbe::counterCount>& counts, PerfProbe::Counter counter) {
    return counts[static_cast<std::size_t>(counter)];
}

}  // namespace

// Runs the event loop instead of blocking, so timers, display frames and the panel's own work go
// on during each wait in the scenarios. A negative wait becomes zero.
void sleep(double seconds) { platform::ui::runEventLoopFor(std::max(0.0, seconds)); }

SavedPreferences SavedPreferences::read(const std::filesystem::path& file) {
    SavedPreferences saved;
    std::ifstream in(file, std::ios::binary);
    // A file that cannot be opened leaves the default value, so a file missing both before and
    // after compares as untouched.
    if (!in) return saved;
    std::stringstream bytes;
    bytes << in.rdbuf();
    try {
        const JsonValue values = JsonValue::parse(bytes.str());
        if (values.kind() != JsonValue::Kind::object) return saved;
        saved.keys = values.asObject().size();
        // Sorted keys make this independent of order: a file rewritten with the same values in
        // another order still compares equal.
        saved.canonical = values.dumpPrettySorted();
    } catch (const platform::JsonError&) {
        // Not a dictionary: compared as its bytes, so any change still shows.
        saved.canonical = bytes.str();
    }
    return saved;
}

std::string preferencesLine(std::string_view domain, const SavedPreferences& before, const SavedPreferences& after) {
    if (before == after) return fmt::format("PASS  preferences untouched ({}, {} keys)", domain, before.keys);
    return fmt::format("FAIL  preferences changed in {}", domain);
}

// Lets the meter run for the given seconds with the panel as the caller left it, and divides what
// the counters gained by the meter's ticks. Start values are read first, then sleep runs the event
// loop, then the differences are taken; the result is printed under label and returned as JSON.
JsonValue meterWindow(Rig& rig, const std::function<std::int64_t()>& meter, double seconds, const std::string& label) {
    // A copy, because the counters go on growing and the differences below need the values from
    // the start.
    const auto counts = PerfProbe::counts();
    const std::int64_t ticksAtStart = meter();
    const double mainAtStart = PerfCPU::threadSeconds(rig.mainThread);
    const double processAtStart = PerfCPU::processSeconds();
    const double t0 = now();
    // A ping that waits has the main thread's stack copied: what held a dropped frame back.
    rig.watchdog.sampling = true;
    sleep(seconds);
    rig.watchdog.sampling = false;
    // The measured length, not the requested one: the event loop may return a little late, and the
    // percentages divide by this.
    const double length = now() - t0;
    std::int64_t ticks = meter() - ticksAtStart;
    // Avoids a division by zero when the meter did not fire. The raised count is also the one
    // printed and reported, so 1 can stand for no tick.
    if (ticks < 2) ticks = 1;
    const Window w = rig.window(t0, length, 0, length);

    std::map<std::string, double> perTick;
    const auto& countsNow = PerfProbe::counts();
    for (PerfProbe::Counter counter : meterCounters) {
        const double grew = static_cast<double>(countOf(countsNow, counter) - countOf(counts, counter));
        // Two decimals: a counter that grew by 100 over 30 ticks gives 3.33. A value near 1 means
        // one call for each tick, near 0 that ticks leave that part alone.
        perTick[std::string(PerfProbe::name(counter))] = std::round(grew / static_cast<double>(ticks) * 100) / 100;
    }
    const double mainPercent = std::round((PerfCPU::threadSeconds(rig.mainThread) - mainAtStart) / length * 1000) / 10;
    const double processPercent = std::round((PerfCPU::processSeconds() - processAtStart) / length * 1000) / 10;
    const std::int64_t dropped = w.droppedFirst + w.droppedRest;

    std::string perTickText;
    for (const auto& [name, value] : perTick) perTickText += (perTickText.empty() ? "" : ", ") + name + " " + printed(value);
    printLine(fmt::format("{}: {} ticks; per tick {}; main thread CPU {}%, process {}%; frames {}, dropped {}; latency {}; busy {}", label,
                    ticks, perTickText, printed(mainPercent), printed(processPercent), printedStats(w.intervals), dropped,
                    printedStats(w.latencyAll), printedStats(w.busyAll)));
    // Collects the addresses of all stacks first: the set removes repeats, and one lookup of names
    // then serves both the printed lines and the JSON.
    std::set<std::uint64_t> addresses;
    for (const DroppedFrame& drop : w.drops)
        for (const auto& sample : drop.stacks) addresses.insert(sample.frames.begin(), sample.frames.end());
    const Names names = PerfSymbols::names(addresses);
    for (const auto& line : droppedFrameLines(w, rig.frames.refreshInterval, names, 40)) printLine(line);

    return JsonValue::object({
        {"seconds", JsonValue::number(length)},
        {"ticks", JsonValue::integer(ticks)},
        {"per_tick", objectOf(perTick)},
        {"main_thread_cpu_percent", JsonValue::number(mainPercent)},
        {"process_cpu_percent", JsonValue::number(processPercent)},
        {"interval_ms", statsValue(w.intervals)},
        {"dropped", JsonValue::integer(dropped)},
        {"dropped_frames", droppedFramesValue(w, rig.frames.refreshInterval, names)},
        {"main_latency_ms", statsValue(w.latencyAll)},
        {"busy_span_ms", statsValue(w.busyAll)},
    });
}

// Measures the same simulated meter twice, with the panel closed and then open, so the two results
// can be compared for what the open panel adds per tick. The session is put into the recording
// phase directly and the levels come from simulatedMeterLevel.
JsonValue recordingScenario(Rig& rig, const Options& options) {
    rig.moveAway();
    rig.waitForCollapse();
    sleep(0.5);
    rig.session->setPhase(Session::Phase::recording());

    // Shared between the timer's callback, which counts, and meterTicks, which reads; meterWindow
    // takes the difference of two reads, so the count is not reset between windows.
    auto ticks = std::make_shared<std::int64_t>(0);
    const double t0 = now();
    platform::MainQueueTimer meter;
    // Fires on the main queue, so it advances only while the event loop runs. The level is a
    // function of the time since t0, not of the tick count, so a late tick publishes the level for
    // its real time.
    meter.scheduleRepeating(platform::Scheduler::seconds(Session::meterInterval), [ticks, t0, session = rig.session] {
        ++*ticks;
        const double t = now() - t0;
        session->publishMeter(simulatedMeterLevel(t), t);
    });
    sleep(1.2);
    printLine("");
    printLine(fmt::format("== recording (simulated meter at {} Hz) ==", 30));
    const auto meterTicks = [ticks] { return *ticks; };
    JsonValue closed = meterWindow(rig, meterTicks, double(options.meterSeconds), "closed");
    rig.hoverOpen();
    sleep(1.0);
    // Read after the second given for opening, since targetBody follows the panel as it stands.
    // The pointer then rests inside the body, which holds the panel open for the window.
    const platform::ui::Rect body = rig.moveToBodyCenter();
    sleep(0.3);
    JsonValue open = meterWindow(rig, meterTicks, double(options.meterSeconds), "open");
    rig.leave(body);
    rig.waitForCollapse();
    sleep(0.8);

    // Stopped before the posed recording is ended, so the timer publishes no further level to the
    // session after that.
    meter.invalidate();
    rig.moveAway();
    harness::endPosedRecording(*rig.session);
    sleep(0.8);
    return JsonValue::object({{"closed", std::move(closed)}, {"open", std::move(open)}});
}

namespace {

// A part's median in milliseconds to three decimals.
double medianMilliseconds(const std::vector<double>& seconds) {
    return std::round(PerfStats::percentile(seconds, 50) * 1'000'000) / 1000;
}

// Largest first; equal values keep the order of the names.
std::string printedParts(const std::vector<std::pair<std::string, double>>& parts) {
    std::vector<std::pair<std::string, double>> sorted = parts;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string text;
    for (const auto& [name, value] : sorted) text += (text.empty() ? "" : ", ") + name + " " + printed(value);
    return text;
}

}  // namespace

// Runs in three stages: ten seconds of idling with the frame link and watchdog paused, three
// seconds of watchdog pings for the latency, and then the cost of the diagnostics snapshot, whole
// and by part. The later stages stay out of the idle seconds because their own work would show in
// the CPU and wake-up figures.
JsonValue idleScenario(Rig& rig) {
    rig.moveAway();
    rig.waitForCollapse();
    // Display frames and watchdog pings would wake the run loop and count as the application's
    // wake-ups. link() may be null.
    if (auto* link = rig.frames.link()) link->setPaused(true);
    rig.watchdog.paused = true;
    sleep(1.5);

    const auto counts = PerfProbe::counts();
    const std::size_t spansBefore = rig.runLoop.spans.size();
    const double processAtStart = PerfCPU::processSeconds();
    const double mainAtStart = PerfCPU::threadSeconds(rig.mainThread);
    const double t0 = now();
    sleep(10.0);
    const double t1 = now();
    const double processCPU = PerfCPU::processSeconds() - processAtStart;
    const double mainCPU = PerfCPU::threadSeconds(rig.mainThread) - mainAtStart;
    std::vector<double> busy;
    // Starts at the spans recorded since the count was taken. One that was already running then
    // can end up in this range, and the test on its start leaves it out.
    for (std::size_t i = spansBefore; i < rig.runLoop.spans.size(); ++i) {
        const auto& span = rig.runLoop.spans[i];
        if (span.start >= t0) busy.push_back(span.end - span.start);
    }

    rig.watchdog.paused = false;
    // Pings sent before this moment belong to earlier scenarios and are left out of the latency.
    const double mark = now();
    sleep(3.0);
    std::vector<double> latencies;
    for (const auto& latency : rig.watchdog.latencies())
        if (latency.sent >= mark) latencies.push_back(latency.latency);
    if (auto* link = rig.frames.link()) link->setPaused(false);

    std::map<std::string, std::int64_t> calls;
    const auto& countsNow = PerfProbe::counts();
    for (std::size_t i = 0; i < PerfProbe::counterCount; ++i) {
        const auto counter = static_cast<PerfProbe::Counter>(i);
        if (counter == PerfProbe::Counter::mouseLocation) continue;  // pointer reads are the harness's own
        // Only counters that grew are listed, so apart from mouseLocation a name missing from
        // calls means no call.
        if (const std::int64_t grew = countsNow[i] - counts[i]; grew >= 1) calls[std::string(PerfProbe::name(counter))] = grew;
    }
    std::vector<double> snapshots;
    for (const auto& event : PerfProbe::events())
        if (event.counter == PerfProbe::Counter::diagnosticsSnapshot && event.start >= t0 && event.start <= t0 + (t1 - t0))
            snapshots.push_back(event.duration);

    // The diagnostics snapshot, whole and part by part.
    static const shell::DiagnosticsFacts facts = shell::DiagnosticsFacts::live();
    Session* session = rig.session.get();
    DudidWindowController* controller = &rig.controller;
    Library* library = rig.library.get();
    const auto timestampText = [] { return isoNow(); };
    // Each part of the snapshot as a callable that drops its result, so that only the time
    // matters. The closures capture locals by reference and must not outlive this call. The names
    // are the keys of the two lists below and of the report.
    const std::vector<std::pair<std::string, std::function<void()>>> operations = {
        {"whole snapshot", [&] { (void)shell::Diagnostics::snapshot(session, controller, facts); }},
        {"session.diagnostics", [&] { (void)session->diagnostics(); }},
        {"window.diagnostics", [&] { (void)controller->diagnostics(); }},
        {"library.diagnostics", [&] { (void)library->diagnostics(); }},
        {"screens",
         [&] {
             for (const auto& screen : facts.screens()) (void)DudidGeometry::of(screen).describedForDiagnostics();
         }},
        {"frontmost app", [&] { (void)facts.frontmostApp(); }},
        {"hotkeys",
         [&] {
             JsonValue::Array bindings;
             for (const auto& binding : facts.hotkeys())
                 bindings.push_back(JsonValue::object({{"description", JsonValue::string(binding.description)},
                                                       {"registered", JsonValue::boolean(binding.registered)}}));
         }},
        {"timestamp", [&] { (void)timestampText(); }},
        {"bundle and pid",
         [&] {
             (void)::getpid();
             (void)std::string(program::buildSettings().bundleID);
             (void)std::string(program::buildSettings().bundlePath);
         }},
        // A tray application without a taskbar entry: the snapshot's policy is a constant.
        {"activation policy (raw query)", [&] { (void)JsonValue::string("accessory"); }},
        {"is active", [&] { (void)facts.isActive(); }},
        {"frontmost app (raw query)", [&] { (void)facts.frontmostApp(); }},
        {"os version", [&] { (void)platform::currentHostFacts().operatingSystemVersion; }},
    };
    // The explicit return type hands back a reference into operations; without it each lookup
    // would copy the std::function, inside the timed stretch.
    const auto operation = [&](std::string_view name) -> const std::function<void()>& {
        for (const auto& [part, run] : operations)
            if (part == name) return run;
        std::abort();  // a name of the lists below without its operation
    };
    std::map<std::string, std::vector<double>> samples;
    const auto sample = [&](const std::string& name) {
        const double start = now();
        operation(name)();
        samples[name].push_back(now() - start);
    };

    const std::vector<std::string> backToBack = {"whole snapshot", "session.diagnostics", "window.diagnostics", "library.diagnostics",
                                                 "screens",        "frontmost app",       "hotkeys"};
    std::vector<std::pair<std::string, double>> parts;
    for (const auto& name : backToBack) {
        for (int i = 0; i < 20; ++i) sample(name);
        parts.emplace_back(name, medianMilliseconds(samples[name]));
    }

    const std::vector<std::string> afterSleepOrder = {"timestamp",     "bundle and pid", "activation policy (raw query)",
                                                      "is active",     "frontmost app (raw query)", "os version",
                                                      "screens",       "hotkeys",        "window.diagnostics",
                                                      "session.diagnostics", "library.diagnostics"};
    // Names such as whole snapshot and screens occur in both lists; without this the second
    // medians would mix in the back-to-back runs.
    samples.clear();
    // The timer builds the same snapshot each second, and a tick during a one-second sleep would
    // run the very code whose cost after a pause is measured next.
    rig.holdDiagnosticsTimer();
    for (int pass = 0; pass < 12; ++pass) {
        sleep(1.0);
        // Even passes time the whole, odd ones the parts, so twelve passes give six samples of
        // each. Taken together in one pass, the parts would just have run when the whole is timed,
        // or the reverse.
        if (pass % 2 == 0) sample("whole snapshot");
        else
            for (const auto& name : afterSleepOrder) sample(name);
    }
    rig.resumeDiagnosticsTimer();
    std::vector<std::pair<std::string, double>> afterSleep;
    afterSleep.emplace_back("whole snapshot", medianMilliseconds(samples["whole snapshot"]));
    for (const auto& name : afterSleepOrder) afterSleep.emplace_back(name, medianMilliseconds(samples[name]));

    const double length = t1 - t0;
    // CPU seconds over wall seconds as a percentage with two decimals: 0.0123 s over 10 s gives
    // 0.12.
    const double processPercent = roundedTo(processCPU / length * 100, 100);
    const double mainPercent = roundedTo(mainCPU / length * 100, 100);
    // One wake-up is one run loop span that started in the window: 47 spans in 10 s give 4.7.
    const double wakeups = roundedTo(static_cast<double>(busy.size()) / length, 10);

    printLine("");
    printLine(fmt::format("== idle (collapsed, {} s) ==", static_cast<std::int64_t>(length)));
    printLine(fmt::format("process CPU {}%, main thread CPU {}%, main run loop wake-ups {}/s, busy {}, latency {}, diagnostics snapshot {}, "
                    "calls {}",
                    printed(processPercent), printed(mainPercent), printed(wakeups), printedStats(busy), printedStats(latencies),
                    printedStats(snapshots), printed(calls)));
    printLine("diagnostics snapshot parts (median ms): " + printedParts(parts));
    printLine("\u2026the same, each after a second asleep (median ms): " + printedParts(afterSleep));

    JsonValue::Object partsJson;
    for (const auto& [name, value] : parts) partsJson.emplace_back(name, JsonValue::number(value));
    JsonValue::Object afterSleepJson;
    for (const auto& [name, value] : afterSleep) afterSleepJson.emplace_back(name, JsonValue::number(value));
    return JsonValue::object({
        {"seconds", JsonValue::number(length)},
        {"process_cpu_percent", JsonValue::number(processPercent)},
        {"main_thread_cpu_percent", JsonValue::number(mainPercent)},
        {"main_run_loop_wakeups_per_second", JsonValue::number(wakeups)},
        {"main_busy_ms", statsValue(busy)},
        {"main_latency_ms", statsValue(latencies)},
        {"calls", objectOf(calls)},
        {"diagnostics_snapshot_ms", statsValue(snapshots)},
        {"diagnostics_parts_ms", JsonValue::object(std::move(partsJson))},
        {"diagnostics_parts_after_sleep_ms", JsonValue::object(std::move(afterSleepJson))},
    });
}

// Returns 0 when the saved preferences are as they were and the report, if asked for, was written;
// otherwise 1. The order matters: the saved file is read before poseDefaults, the hooks are set
// before the application is built, the instruments start once the rig exists, and they stop before
// the file is read again.
int run(const std::vector<std::string>& arguments) {
    // Line buffering even into a pipe or file, so each finished line shows while the run goes on.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const Options options = Options::parse(arguments);

    const auto defaults = platform::UserDefaults::standard();
    const std::string domain = "quillbay";
    const std::filesystem::path domainFile = defaults->file().value_or(std::filesystem::path());
    const SavedPreferences before = SavedPreferences::read(domainFile);
    poseDefaults(*defaults);

    // Placed before the application is built, so its first pointer reads and window calls already
    // go through the hooks. install() also stores realLocation, which the hover log reads.
    PerfPointer::install();
    PerfSwizzles::countReduceMotionReads();
    PerfSwizzles::timeOrderFront();
    PerfSwizzles::timeSetFrame();
    PerfProbe::enable();
    InstructionCounter::start();
    printLine("Quillbay --perf");
    // The permissions note what they see in the overlay: the run must not change the saved
    // domain it checks.
    Permissions::Effects permissions = Permissions::Effects::live();
    permissions.defaults = std::make_shared<PosingDefaults>(defaults);
    Permissions::useEffects(std::move(permissions));
    Permissions::refreshLastKnown();

    platform::ui::ensureApplication();
    Application app;
    app.library = shell::makeLiveLibrary(QuillStore::resolve());
    app.session = Session::make(SessionEffects::live());
    app.sessionModel = std::make_shared<SessionModel>(app.session);
    app.panelLibrary = std::make_unique<TracingPanelLibrary>(app.library.get(), [](const std::string&) {});
    app.controller = shell::makeLiveWindowController(app.sessionModel, *app.panelLibrary, app.library);
    // Declared after app and so destroyed before it: the rig's destructor unsubscribes through the
    // controller.
    auto rig = std::make_unique<Rig>(app.library, app.session, *app.controller);

    const DudidGeometry& geometry = app.controller->geometry();
    PerfPointer::moveTo(awayPoint(geometry));
    rig->wrapHover();
    rig->observeExpanded();
    rig->frames.onFrame = [&rig = *rig] { rig.checkVeto(); };
    rig->frames.start(120);
    rig->runLoop.start();
    rig->watchdog.start();
    if (options.profile) {
        rig->profiler = std::make_unique<PerfProfiler>(0.001);
        rig->profiler->start();
        printLine("--profile: the main thread is sampled every millisecond through every move");
    }
    if (options.diagnosticsTimer) rig->startDiagnosticsTimer();
    app.library->refresh();
    // Waits for a document or a load error, 20 s at most, running the event loop so the load can
    // report. After a timeout the run goes on and the note counts are zero.
    const double waitedFrom = now();
    while (!app.library->document() && !app.library->loadError() && now() <= waitedFrom + 20) sleep(0.005);
    sleep(1.0);

    // The header.
    std::int64_t displayMaxFps = 0;
    // The panel's screen is found by its frame; with no match displayMaxFps stays 0. Rounding
    // turns a rate of 59.94 into 60.
    for (const auto& screen : platform::ui::screens())
        if (screen.frame == geometry.screenFrame) {
            displayMaxFps = static_cast<std::int64_t>(std::lround(screen.refreshRate));
            break;
        }
    // Seconds to milliseconds with one decimal: 0.0083333 becomes 83 and then 8.3.
    const double refreshMs = std::round(rig->frames.refreshInterval * 10'000) / 10;
    const auto& document = app.library->document();
    const std::int64_t notesInDocument = document ? static_cast<std::int64_t>(document->notes.size()) : 0;
    const std::int64_t notesInStore = document ? document->store.noteCount : 0;
    const platform::HostFacts host = platform::currentHostFacts();
    // A bare binary, not an application bundle: no bundle identifier.
    const std::string bundleID;
    const std::string taskRole = PerfCPU::taskRole();
    JsonValue::Object report = {
        {"generated", JsonValue::string(isoNow())},
        {"os", JsonValue::string(host.operatingSystemVersion)},
        {"cpu", JsonValue::string(host.processorName.value_or(""))},
        {"build", JsonValue::string("release")},
        {"screen", JsonValue::string(geometry.screenName)},
        {"has_dudid", JsonValue::boolean(geometry.dudidRect.has_value())},
        {"display_max_fps", JsonValue::integer(displayMaxFps)},
        {"refresh_interval_ms", JsonValue::number(refreshMs)},
        {"notes_in_document", JsonValue::integer(notesInDocument)},
        {"notes_in_store", JsonValue::integer(notesInStore)},
        {"library_load_error", JsonValue::string(app.library->loadError().value_or(""))},
        {"bundle_id", JsonValue::string(bundleID)},
        {"task_role", JsonValue::string(taskRole)},
    };
    printLine(fmt::format("screen {}, notch {}, refresh {} ms, {} notes in the store ({} in the document)", geometry.screenName,
                    geometry.dudidRect ? "true" : "false", printed(refreshMs), notesInStore, notesInDocument));
    // getpriority can return -1 as a real value, so only errno tells a failure, and it has to be
    // cleared first. On failure 0 is printed. The Linux call takes a thread id here and answers
    // for that thread alone.
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(rig->mainThread));
    printLine(fmt::format("bundle {}, task role {}, main thread QoS {}", bundleID.empty() ? "none (bare binary)" : bundleID, taskRole,
                    errno == 0 ? nice : 0));

    // The scenarios, always in this order and each at most once.
    const std::vector<std::pair<std::string, std::function<JsonValue(Rig&)>>> scenarios = {
        {"hover", [&options](Rig& rig) { return hoverScenario(rig, options); }},
        {"library", libraryScenario},
        {"record", [&options](Rig& rig) { return recordingScenario(rig, options); }},
        {"idle", idleScenario},
    };
    JsonValue::Object results;
    // Looping over the fixed list and searching the options, not the reverse, is what gives the
    // fixed order and keeps a name given twice from running twice.
    for (const auto& [name, scenario] : scenarios)
        if (std::find(options.scenarios.begin(), options.scenarios.end(), name) != options.scenarios.end())
            results.emplace_back(name, scenario(*rig));
    report.emplace_back("scenarios", JsonValue::object(std::move(results)));

    // Tear-down.
    rig->stopDiagnosticsTimer();
    rig->watchdog.stop();
    if (rig->profiler) rig->profiler->stop();
    rig->runLoop.stop();
    rig->frames.stop();
    // The hooks stay installed; with this empty they answer with the real pointer and pass its
    // crossings on again.
    PerfPointer::virtualLocation.reset();

    const SavedPreferences after = SavedPreferences::read(domainFile);
    const bool untouched = before == after;
    report.emplace_back("preferences_untouched", JsonValue::boolean(untouched));
    printLine("");
    printLine(preferencesLine(domain, before, after));

    int status = untouched ? 0 : 1;
    if (options.out) {
        std::string problem;
        try {
            // Serialised before the file is opened, so a report that cannot be dumped does not
            // truncate an earlier one.
            const std::string text = JsonValue::object(std::move(report)).dumpPrettySorted();
            std::ofstream out(*options.out, std::ios::binary | std::ios::trunc);
            if (out) out << text << '\n';
            // The flush brings out a write error, such as a full disk, that the stream's buffer
            // would hide until it closes. A failure without an errno is reported as EIO.
            if (!out || !out.flush()) problem = std::strerror(errno ? errno : EIO);
        } catch (const platform::JsonError& error) {
            problem = error.what();
        }
        if (problem.empty()) {
            printLine("wrote " + *options.out);
        } else {
            printLine("could not write " + *options.out + ": " + problem);
            status = 1;
        }
    }
    std::fflush(stdout);
    return status;
}

}  // namespace quillbay::PerfHarness
