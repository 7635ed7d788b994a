// The hover and library scenarios of the --perf run, and its instruction counters.

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "platform/ui/host.hpp"
#include "quillbay/harness/perf-pointer.hpp"
#include "quillbay/harness/perf-rig.hpp"
#include "quillbay/harness/perf-scenarios.hpp"
#include "quillbay/harness/perf-symbols.hpp"
#include "quillbay/library/model/library-model.hpp"
#include "quillbay/note/model/note-player.hpp"
#include "quillbay/panel/model/panel-motion.hpp"
#include "quillbay/program/perf-probe.hpp"
#include "quillbay/shell/dudid-window-controller.hpp"

namespace quillbay::PerfHarness {

using platform::JsonValue;
using Mode = Presentation::Mode;

namespace {

// Times taken here are compared with those in rig.transitions, so both must come from the same
// clock.
double now() { return PerfProbe::mediaTime(); }

Counts counts() { return PerfProbe::counts(); }

// Switches both stack samplers together. They are on only around the open, the tab change and the
// leave, so the rests between them add no stacks.
void sampling(Rig& rig, bool on) {
    rig.watchdog.sampling = on;
    if (rig.profiler) rig.profiler->active = on;
}

// The running transition's length, else the preset's rest time of the kind.
double expectedLength(Rig& rig, Motion::Kind kind) {
    // Call this just after the change has begun: it reads whatever transition is running at that
    // moment, and falls back to the preset when none is.
    if (const auto& transition = rig.controller.presentation().transition()) return transition->duration;
    return Motion::settle(kind);
}

// None means that no tab is pressed: both recorder states stay on what the panel opens with, and
// hoverCycle leaves out its tab step.
std::optional<Mode> tabOf(TabState state) {
    switch (state) {
    case TabState::library: return Mode::library;
    case TabState::settings: return Mode::settings;
    case TabState::recorderCold:
    case TabState::recorder: return std::nullopt;
    }
    return std::nullopt;
}

// Counts the hover calls that the harness did not make itself. hoverCycle compares the count at
// two moments to learn whether something else moved the panel in between.
std::int64_t panelHoverCalls(const Rig& rig) {
    return std::count_if(rig.hoverCalls.begin(), rig.hoverCalls.end(), [](const Rig::HoverCall& call) { return !call.fromHarness; });
}

platform::ui::Point realPointer() { return PerfPointer::realLocation ? PerfPointer::realLocation() : platform::ui::Point{0, 0}; }

// Perf counters of this process; -1 when the kernel refused one.
struct Counters {
    int total = -1;
    int performance = -1;
    bool hybrid = false;
};

// One set of descriptors for the whole process, so that start opens them once and each later read
// sees the same running totals.
Counters& counters() {
    static Counters held;
    return held;
}

// Returns the descriptor, or -1 when the kernel refuses. The call counts the calling thread on
// whichever processor it runs, and through inherit the threads created afterwards; threads already
// running are not included, so the counter must be opened before the work to be measured starts
// its threads.
int openInstructions(std::uint32_t type, std::uint64_t config) {
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = type;
    attr.config = config;
    attr.inherit = 1;  // threads made later count too
    // Only user-space instructions count, which also asks for less privilege than counting the
    // kernel's.
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    return static_cast<int>(::syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

std::uint64_t readCounter(int fd) {
    std::uint64_t value = 0;
    // A refused counter or a short read gives 0, so the report goes on without the figure.
    if (fd < 0 || ::read(fd, &value, sizeof value) != static_cast<ssize_t>(sizeof value)) return 0;
    return value;
}

}  // namespace

void InstructionCounter::start() {
    Counters& c = counters();
    // A second call does nothing once the total counter is open; after a refusal it tries again.
    if (c.total >= 0) return;
    c.total = openInstructions(PERF_TYPE_HARDWARE, PERF_COUNT_HW_INSTRUCTIONS);
    // A hybrid processor names its performance cores' unit cpu_core; "instructions" is
    // event 0xc0 there.
    std::ifstream type("/sys/bus/event_source/devices/cpu_core/type");
    std::uint32_t core = 0;
    // The file holds the number the kernel gave this unit at boot, so it has to be read. Where it
    // is missing the extraction fails and the processor counts as not hybrid.
    if (type >> core) {
        c.hybrid = true;
        c.performance = openInstructions(core, 0xc0);
    }
}

InstructionCounts InstructionCounter::read() {
    const Counters& c = counters();
    const std::uint64_t total = readCounter(c.total);
    // Without separate performance cores both figures are the same total, taken from a single read
    // so that they cannot differ.
    return {total, c.hybrid ? readCounter(c.performance) : total};
}

// Runs one full visit: start collapsed with the pointer away, open by hovering the housing, rest
// at the body's lower edge and then its centre, press the state's tab if it has one, leave, and
// wait out the collapse. Counters, CPU time and timestamps are noted at the borders of these
// steps, so moving a step or a pause changes which work is charged to which phase.
Cycle hoverCycle(Rig& rig, TabState state, std::int64_t index) {
    Cycle cycle;
    cycle.state = state;
    cycle.index = index;
    Presentation& presentation = rig.controller.presentation();

    rig.moveAway();
    rig.waitForCollapse();
    sleep(0.35);

    // The user's own pointer over the notch would open the panel on its own: wait for it to go.
    platform::ui::Rect guard = collapsedBodyRect(rig.controller.geometry());
    // The margin of 30 points on each side catches a pointer that is close enough to drift in
    // during the cycle. The wait below lasts at most 20 s, after which the cycle runs anyway.
    guard = {guard.x - 30, guard.y - 30, guard.width + 60, guard.height + 60};
    if (guard.contains(realPointer())) {
        cycle.waitedForRealPointer = true;
        const double from = now();
        while (guard.contains(realPointer()) && now() <= from + 20) sleep(0.005);
        sleep(0.5);
    }
    // Taken after the wait, so that hover calls caused by the user's pointer on its way out do not
    // taint the cycle.
    const std::int64_t hoverBefore = panelHoverCalls(rig);

    const platform::ui::Rect housing = collapsedBodyRect(rig.controller.geometry());
    PerfPointer::moveTo({housing.midX(), housing.midY()});
    rig.intent = Rig::Intent::housing;
    // The baselines come right before the hover call, so the work done inside that call is
    // included in the opening's cost.
    cycle.countsBeforeOpen = counts();
    cycle.mainCPUBeforeOpen = PerfCPU::threadSeconds(rig.mainThread);
    sampling(rig, true);
    cycle.open = now();
    rig.callHover(true);
    // openSync - open is the time the hover call itself took before it returned, apart from the
    // animation that follows.
    cycle.openSync = now();
    // The first open starts once its text's faces are loaded: its window runs from the
    // pointer's arrival to the end of the move.
    while (!presentation.expanded() && now() <= cycle.open + 0.5) sleep(0.001);
    // If the panel expands 0.12 s after the pointer arrives and its transition lasts 0.45 s, the
    // window is 0.57 s. When it has not expanded within 0.5 s, the length is still the time waited
    // plus the expected length.
    cycle.openLength = (now() - cycle.open) + expectedLength(rig, Motion::Kind::reveal);
    sleep(0.45);

    const platform::ui::Rect body = rig.targetBody();
    // Six points inside the bottom edge, as y grows upward: the pointer rests where the body only
    // just holds the panel open.
    PerfPointer::moveTo({body.midX(), body.minY() + 6});
    rig.intent = Rig::Intent::bodyEdge;
    sleep(0.35);
    sampling(rig, false);
    // Read before the pointer moves to the centre, so the CPU figure covers the opening and the
    // rest at the edge, while the counts below also take in the centre move.
    cycle.mainCPUAfterOpen = PerfCPU::threadSeconds(rig.mainThread);
    PerfPointer::moveTo({body.midX(), body.midY()});
    rig.intent = Rig::Intent::bodyCenter;
    sleep(0.2);
    cycle.countsAfterOpenSettled = counts();

    if (const auto mode = tabOf(state)) {
        sampling(rig, true);
        cycle.tab = now();
        rig.callTab(*mode);
        cycle.tabSync = now();
        cycle.tabLength = expectedLength(rig, Motion::Kind::resize);
        // At least 0.9 s, longer for a slow resize: a tab length of 0.3 s waits 0.9 s, one of 0.8
        // s waits 1.05 s.
        sleep(std::max(cycle.tabLength + 0.25, 0.9));
        sampling(rig, false);
    }

    cycle.countsBeforeLeave = counts();
    // Asked again because the tab may have resized the body; the pointer then goes 160 points
    // below its current lower edge.
    const platform::ui::Rect leaving = rig.targetBody();
    cycle.leave = now();
    rig.intent = Rig::Intent::leaving;
    sampling(rig, true);
    PerfPointer::moveTo({leaving.midX(), leaving.minY() - 160});
    // No callHover(false) is made, unlike the opening: the loop serves events for up to 3 s until
    // the panel has collapsed.
    const double waitFrom = now();
    while (presentation.expanded() && now() <= waitFrom + 3.0) sleep(0.005);
    // Searched from the newest back, and only from the leave on, so an earlier cycle's collapse is
    // not picked. The recorded time is finer than the loop above, which looks every 5 ms.
    for (auto t = rig.transitions.rbegin(); t != rig.transitions.rend(); ++t)
        if (!t->expanded && t->time >= cycle.leave) {
            cycle.collapse = t->time;
            break;
        }
    cycle.collapseLength = expectedLength(rig, Motion::Kind::collapse);
    sleep(cycle.collapseLength + 0.15 + 0.1);

    sampling(rig, false);
    rig.intent = Rig::Intent::away;
    cycle.end = now();
    cycle.countsAtEnd = counts();
    const std::int64_t hoverAfter = panelHoverCalls(rig);

    // Builds the body once just to time it. This comes after the end time and the final counts, so
    // it adds nothing to the cycle's own figures.
    const double bodyFrom = now();
    (void)rig.controller.body(tabOf(state).value_or(Mode::recorder));
    cycle.controllerBody = now() - bodyFrom;
    // One hover call from outside the harness between the two counts is enough to mark the cycle.
    cycle.tainted = hoverAfter != hoverBefore;
    cycle.cold = index == 0;
    return cycle;
}

// Runs the cycles of all states first, then looks up the names of all sampled addresses in one go,
// and only then summarises state by state.
JsonValue hoverScenario(Rig& rig, const Options& options) {
    std::vector<Cycle> cycles;
    std::map<std::string, double> shares;
    for (TabState state : options.states) {
        const std::int64_t n = state == TabState::recorderCold ? options.coldReps : options.reps;
        if (n < 1) continue;
        printLine("");
        printLine(fmt::format("hover {}: {} cycles\u2026", rawValue(state), n));
        // The counter is read around the whole batch of a state, so the share is one figure per
        // state, pauses included.
        const InstructionCounts before = InstructionCounter::read();
        for (std::int64_t i = 0; i < n; ++i) cycles.push_back(hoverCycle(rig, state, i));
        const double share = performanceShare(before, InstructionCounter::read());
        shares[std::string(rawValue(state))] = share;
        printLine("  instructions on performance cores: " + printed(share) + "%");
    }

    std::set<std::uint64_t> addresses;
    for (const auto& sample : rig.watchdog.stacks()) addresses.insert(sample.frames.begin(), sample.frames.end());
    if (rig.profiler)
        for (const auto& sample : rig.profiler->samples()) addresses.insert(sample.frames.begin(), sample.frames.end());

    SummaryInputs inputs;
    // The 0.25 is the span that the report calls the first 250 ms.
    inputs.window = [&rig](double start, double length) { return rig.window(start, length, 0.1, 0.25); };
    inputs.events = PerfProbe::events();
    inputs.turns = rig.runLoop.spans;
    inputs.names = PerfSymbols::names(addresses);

    JsonValue::Object result;
    for (TabState state : options.states) {
        std::vector<Cycle> mine;
        for (const Cycle& cycle : cycles)
            if (cycle.state == state) mine.push_back(cycle);
        if (mine.empty()) continue;
        JsonValue summary = summarize(state, mine, inputs);
        for (const auto& line : summaryLines(state, summary)) printLine(line);
        JsonValue::Object members = summary.asObject();
        // The members are a plain list of pairs that would keep a repeated key, so any earlier
        // entry goes before the measured share is appended.
        std::erase_if(members, [](const auto& m) { return m.first == "performance_core_instruction_percent"; });
        if (auto share = shares.find(std::string(rawValue(state))); share != shares.end())
            members.emplace_back("performance_core_instruction_percent", JsonValue::number(share->second));
        const std::string key(rawValue(state));
        // With a state named twice in --states, both passes summarise the cycles of both batches;
        // the second replaces the first, so the key appears once.
        std::erase_if(result, [&](const auto& m) { return m.first == key; });
        result.emplace_back(key, JsonValue::object(std::move(members)));
    }
    const Flapping report = flapping(rig.transitions, rig.hoverCalls, rig.vetoMisses, PerfPointer::movedAt, cycles);
    for (const auto& line : report.lines) printLine(line);
    result.emplace_back("flapping", report.report);
    return JsonValue::object(std::move(result));
}

namespace {

// The panel's tallest scrolling list: where its content is taller than any other's.
struct ScrollTarget {
    platform::ui::Point centre;  // in the panel's points
    double contentHeight = 0;
};

std::optional<ScrollTarget> largestScrollView(platform::ui::ViewHost& host) {
    const std::vector<platform::ui::ElementFrame> frames = host.frames();
    std::optional<ScrollTarget> best;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].kind != "scroll") continue;
        // The scroll view's content is the element right after it, inside its path.
        double height = 0;
        if (i + 1 < frames.size() && frames[i + 1].path.starts_with(frames[i].path)) height = frames[i + 1].frame.height;
        // Only a strictly taller content replaces the best: of heights 300, 900 and 900 the second
        // wins. A scroll view without content is passed over.
        if (height <= 0 || (best && best->contentHeight >= height)) continue;
        best = ScrollTarget{{frames[i].frame.midX(), frames[i].frame.midY()}, height};
    }
    return best;
}

// Appends to longest and latencies, which the caller prints afterwards, so both must come in
// empty. longest gets one value per window, 0 for a window with no busy turn, as there is then no
// maximum to take.
JsonValue openCloseRecord(const std::vector<Window>& windows, std::vector<double>& longest, std::vector<double>& latencies) {
    std::int64_t dropped = 0;
    std::vector<double> intervals;
    for (const Window& w : windows) {
        longest.push_back(w.busyFirst.empty() ? 0 : *std::max_element(w.busyFirst.begin(), w.busyFirst.end()));
        latencies.insert(latencies.end(), w.latencyFirst.begin(), w.latencyFirst.end());
        intervals.insert(intervals.end(), w.intervals.begin(), w.intervals.end());
        dropped += w.droppedFirst + w.droppedRest;
    }
    return JsonValue::object({
        {"busy_span_max_first_250ms_ms", statsValue(longest)},
        {"main_latency_first_250ms_ms", statsValue(latencies)},
        {"dropped", JsonValue::integer(dropped)},
        {"interval_ms", statsValue(intervals)},
    });
}

}  // namespace

JsonValue libraryScenario(Rig& rig) {
    Library& library = *rig.library;
    const auto& document = library.document();
    if (!document || document->notes.empty()) return JsonValue::object({{"skipped", JsonValue::string("no notes in the document")}});
    // A copy, because chosen points into it further down while the library is being driven and its
    // document may change.
    const std::vector<NoteSummary> notes = document->notes;

    rig.moveAway();
    rig.waitForCollapse();
    sleep(0.4);
    rig.hoverOpen();
    sleep(0.8);
    rig.callTab(Mode::library);
    sleep(1.2);
    const platform::ui::Rect body = rig.moveToBodyCenter();
    sleep(0.4);
    printLine("");
    printLine(fmt::format("== library ({} rows) ==", notes.size()));
    JsonValue::Object result = {{"rows", JsonValue::integer(static_cast<std::int64_t>(notes.size()))}};

    platform::ui::ViewHost& host = rig.controller.panel().host();
    if (const auto target = largestScrollView(host)) {
        double delta = 0;
        std::int64_t scrolled = 0;
        rig.frames.onFrame = [&rig, &host, &delta, &scrolled, centre = target->centre] {
            rig.checkVeto();
            // delta is the switch between this hook and the loop below: 0 while resting, -20 or 20
            // points per frame during a run.
            if (delta == 0) return;
            // A wheel turn down (negative) moves the content up, as on the desktop.
            host.scrolled(centre, 0, -delta);
            // Adds up the points asked for, not the distance the list moved: 180 frames make 3600
            // even when the end is reached sooner.
            scrolled += static_cast<std::int64_t>(std::abs(delta));
        };
        JsonValue::Object runs;
        for (const auto& [direction, step] : {std::pair<const char*, double>{"down", -20}, {"up", 20}}) {
            delta = step;
            const Counts before = counts();
            const double t0 = now();
            const double cpu0 = PerfCPU::threadSeconds(rig.mainThread);
            sleep(3.0);
            delta = 0;
            // The measured time is used instead of 3.0, since the pause can run over and the CPU
            // percentage would come out too high.
            const double length = now() - t0;
            const Window w = rig.window(t0, length, 0, length);
            // Rounded to one decimal: 0.4567 s of CPU over 3.0 s gives 152.2, rounded to 152,
            // hence 15.2 percent.
            const double cpu = std::round((PerfCPU::threadSeconds(rig.mainThread) - cpu0) / length * 1000) / 10;
            const Counts after = counts();
            const auto grew = [&](PerfProbe::Counter c) { return after[std::size_t(c)] - before[std::size_t(c)]; };
            const std::int64_t dropped = w.droppedFirst + w.droppedRest;
            runs.emplace_back(direction, JsonValue::object({
                                             {"interval_ms", statsValue(w.intervals)},
                                             {"dropped", JsonValue::integer(dropped)},
                                             {"main_latency_ms", statsValue(w.latencyAll)},
                                             {"busy_span_ms", statsValue(w.busyAll)},
                                             {"main_thread_cpu_percent", JsonValue::number(cpu)},
                                             {"NoteRow.body", JsonValue::integer(grew(PerfProbe::Counter::noteRowBody))},
                                             {"LibraryView.body", JsonValue::integer(grew(PerfProbe::Counter::libraryBody))},
                                             {"IslandView.body", JsonValue::integer(grew(PerfProbe::Counter::islandBody))},
                                             {"points_scrolled", JsonValue::integer(scrolled)},
                                         }));
            scrolled = 0;
            printLine(fmt::format("scroll {}: frames {}, dropped {}, latency {}, busy {}, main CPU {}%, NoteRow.body {}, LibraryView.body {}, "
                            "IslandView.body {}",
                            direction, printed(stats(w.intervals)), dropped, printed(stats(w.latencyAll)), printed(stats(w.busyAll)),
                            printed(cpu), grew(PerfProbe::Counter::noteRowBody), grew(PerfProbe::Counter::libraryBody),
                            grew(PerfProbe::Counter::islandBody)));
            sleep(0.4);
        }
        // Must happen before this block ends: the scrolling hook refers to delta and scrolled,
        // which go away with it. The veto check goes on for the frames that follow.
        rig.frames.onFrame = [&rig] { rig.checkVeto(); };
        result.emplace_back("scroll", JsonValue::object(std::move(runs)));
    } else {
        printLine("scroll: no scroll view found in the panel");
    }

    const NoteSummary* chosen = nullptr;
    // Picks the longest note that has a transcript; a missing duration counts as 0 and the first
    // of equals stays. With none, the open and close part is left out.
    for (const auto& note : notes)
        if (note.transcript && (!chosen || note.durationSec.value_or(0) > chosen->durationSec.value_or(0))) chosen = &note;
    if (chosen) {
        std::vector<Window> opens, closes;
        for (int i = 0; i < 5; ++i) {
            const double tOpen = now();
            if (library.openNoteID() != chosen->id) library.setOpenNoteID(chosen->id);
            if (library.lastOpenedNoteID() != chosen->id) library.setLastOpenedNoteID(chosen->id);
            if (library.screen() != Library::Screen::note) library.setScreen(Library::Screen::note);
            sleep(1.2);
            // The 0.8 s window is read after a 1.2 s pause, so it has fully passed by then. The
            // same holds for closing.
            opens.push_back(rig.window(tOpen, 0.8, 0.1, 0.25));
            const double tClose = now();
            // Playback stops before the note closes; tClose is already taken, so the stop is part
            // of the closing time.
            library.player().stop();
            library.setOpenNoteID(std::nullopt);
            if (library.screen() != Library::Screen::notes) library.setScreen(Library::Screen::notes);
            sleep(1.2);
            closes.push_back(rig.window(tClose, 0.8, 0.1, 0.25));
        }
        const auto seconds = static_cast<std::int64_t>(chosen->durationSec.value_or(0));
        for (const auto& [key, windows] : {std::pair<const char*, const std::vector<Window>*>{"open_note", &opens}, {"close_note", &closes}}) {
            // Fresh for each of the two keys, since openCloseRecord appends: the opening's samples
            // would otherwise mix into the closing's figures.
            std::vector<double> longest, latencies;
            result.emplace_back(key, openCloseRecord(*windows, longest, latencies));
            std::string label = key;
            std::replace(label.begin(), label.end(), '_', ' ');
            std::int64_t dropped = 0;
            for (const Window& w : *windows) dropped += w.droppedFirst + w.droppedRest;
            printLine(fmt::format("{} ({} s note, 5\u00d7): longest turn in first 250 ms {}, latency {}, dropped {}", label, seconds,
                            printed(stats(longest)), printed(stats(latencies)), dropped));
        }
    }

    // Ends as it began, collapsed and with the pointer away, so the next scenario does not start
    // from an open library.
    rig.leave(body);
    rig.waitForCollapse();
    sleep(0.8);
    rig.moveAway();
    return JsonValue::object(std::move(result));
}

}  // namespace quillbay::PerfHarness
