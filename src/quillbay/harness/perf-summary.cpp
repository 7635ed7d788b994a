/*
 * Turns the raw measurements of hover cycles into a JSON report, and that report into lines of
 * text. summarize cuts a time window out of each cycle for each move, phaseSummary reduces a group
 * of windows to statistics and ranked stack frames, and summaryLines reads the finished report
 * back by key, so a key changed on one side turns into a dash, a zero or a skipped line on the
 * other. Dropped frames and unexpected panel transitions have their own functions, which give text
 * and JSON from the same records. Durations come in as seconds and are reported as milliseconds.
 * No state is kept between calls.
 */
#include "quillbay/harness/perf-summary.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <set>

#include <fmt/format.h>

#include "quillbay/harness/perf-instruments.hpp"

namespace quillbay::PerfHarness {

using platform::JsonValue;

namespace {

// Callers pass empty lists too, for instance tabMove when no cycle switched tabs, so percentile
// has to accept one.
double median(const std::vector<double>& values) { return PerfStats::percentile(values, 50); }

// Milliseconds to 0.1 ms, halves away from zero.
double tenths(double seconds) { return std::round(seconds * 10000) / 10; }

std::string hexName(std::uint64_t address) { return fmt::format("0x{:x}", address); }

// Returns a reference either into names or to scratch, which spares a copy for known addresses.
// The next unknown address overwrites scratch, so a caller must copy the text before calling again
// with the same scratch.
const std::string& nameOf(const Names& names, std::uint64_t address, std::string& scratch) {
    if (auto found = names.find(address); found != names.end()) return found->second;
    scratch = hexName(address);
    return scratch;
}

// Joins one list member of each window into a single list, window after window. T can't be deduced
// from the arguments and has to be spelled out, while F is the pointer to the member, as in
// pooled<double>(windows, &Window::rest).
template <class T, class F>
std::vector<T> pooled(const std::vector<Window>& windows, F member) {
    std::vector<T> all;
    for (const Window& w : windows) {
        const auto& part = w.*member;
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Gives null for a value that isn't an object instead of asking it for a key, so the readers below
// treat a wrong kind and an absent key alike.
const JsonValue* member(const JsonValue& object, std::string_view key) {
    return object.kind() == JsonValue::Kind::object ? object.find(key) : nullptr;
}

bool isNonEmptyObject(const JsonValue* value) {
    return value && value->kind() == JsonValue::Kind::object && !value->asObject().empty();
}

bool isNonEmptyArray(const JsonValue* value) {
    return value && value->kind() == JsonValue::Kind::array && !value->asArray().empty();
}

// The fallback is printed bare, without the quotes describe puts around a string, so "-" comes out
// as a plain dash.
std::string described(const JsonValue* value, std::string_view missing) { return value ? describe(*value) : std::string(missing); }

// "%.1f" of a statistics record's entry, "-" when the record or the entry is missing.
std::string statEntry(const JsonValue& summary, std::string_view record, std::string_view key) {
    const JsonValue* stats = member(summary, record);
    const JsonValue* value = stats ? member(*stats, key) : nullptr;
    return value ? fmt::format("{:.1f}", value->asDouble()) : "-";
}

// The separator depends on whether text has been written yet, not on the index: "a", "", "b" gives
// "a, , b", but an empty part at the front leaves no separator behind.
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string text;
    for (const auto& part : parts) {
        if (!text.empty()) text += separator;
        text += part;
    }
    return text;
}

// %g keeps six significant digits and drops trailing zeros, so a count of 3 prints as "3", a
// median of 2.5 as "2.5" and 1234567 as "1.23457e+06".
std::string percentG(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

JsonValue point(double x, double y) { return JsonValue::array({JsonValue::number(x), JsonValue::number(y)}); }

}  // namespace

// Members are appended in the order stats yields them, and describe prints them in that order
// later.
JsonValue statsValue(const std::vector<double>& seconds) {
    JsonValue::Object members;
    for (const auto& [key, value] : stats(seconds)) members.emplace_back(key, JsonValue::number(value));
    return JsonValue::object(std::move(members));
}

// Walks the value recursively and writes it for reading, not for parsing: strings aren't escaped,
// and both arrays and objects use square brackets. An object with reps 3 and cause "x" becomes
// ["reps": 3, "cause": "x"].
std::string describe(const JsonValue& value) {
    switch (value.kind()) {
    case JsonValue::Kind::null: return "nil";
    case JsonValue::Kind::boolean: return value.asBool() ? "true" : "false";
    case JsonValue::Kind::integer: return std::to_string(value.asInt64());
    case JsonValue::Kind::number: return printed(value.asDouble());
    case JsonValue::Kind::string: return "\"" + value.asString() + "\"";
    case JsonValue::Kind::array: {
        std::vector<std::string> parts;
        for (const auto& element : value.asArray()) parts.push_back(describe(element));
        return "[" + joined(parts, ", ") + "]";
    }
    case JsonValue::Kind::object: {
        // An empty object gets its own form so that it can be told from an empty array, which
        // prints as [].
        if (value.asObject().empty()) return "[:]";
        std::vector<std::string> parts;
        for (const auto& [key, element] : value.asObject()) parts.push_back("\"" + key + "\": " + describe(element));
        return "[" + joined(parts, ", ") + "]";
    }
    }
    // Each kind listed above returns, so this is reached only by a value outside them. Leaving out
    // a default case lets the compiler warn when a kind is added to the enum.
    return {};
}

// True for frames that say nothing about where time went, such as the event loop and the harness.
// An entry matches anywhere in the name and with its exact case, so a short entry reaches far;
// weigh that before adding one, because topFrames drops the matching frames from its tables.
bool isPlumbing(std::string_view name) {
    static constexpr std::string_view plumbing[] = {
        "CFRunLoop",  "__CFRunLoop",    "_dispatch",     "dispatch_",      "mach_msg",
        "NSApplication run", "-[NSApplication run]", "_DPSNextEvent", "_NSEventThread", "RunCurrentEventLoop",
        "ReceiveNextEvent", "BlockUntilNext", "start", "main", "PerfHarness",
        "Perf", "_nextEventMatchingEventMask", "-[NSApplication(NSEventRouting)", "NSApplicationMain", "__NSFireTimer",
        "CFRUNLOOP_IS",
    };
    for (std::string_view part : plumbing)
        if (name.find(part) != std::string_view::npos) return true;
    return name.ends_with("`start") || name.ends_with("`main");
}

// Strips a trailing source location so that samples from different lines of one function are
// counted together: "Quillbay`draw() (shelf.cpp:42)" becomes "Quillbay`draw()". Other text in
// closing brackets stays, since only .cpp: and .hpp: mark a location here.
std::string groupingKey(std::string_view name) {
    const std::size_t open = name.rfind(" (");
    if (open == std::string_view::npos || !name.ends_with(")")) return std::string(name);
    const std::string_view location = name.substr(open + 2);
    for (std::string_view extension : {".cpp:", ".hpp:"})
        if (location.find(extension) != std::string_view::npos) return std::string(name.substr(0, open));
    return std::string(name);
}

// Keys are expected to begin with the module and a backtick. The app filter accepts one module;
// the system filter accepts whatever isn't on its list, so an address without a name, shown as 0x
// and digits, passes as system but not as app.
bool admits(FrameFilter filter, std::string_view key) {
    switch (filter) {
    case FrameFilter::all: return true;
    case FrameFilter::app: return key.starts_with("Quillbay`");
    case FrameFilter::system: {
        // The executable and the runtime the event loop and the language stand on.
        static constexpr std::string_view ours[] = {
            "libsystem_",        "Quillbay`",       "AttributeGraph`",  "libdispatch.dylib`", "CoreFoundation`",
            "Foundation`",       "libc.so.6`",      "ld-linux",         "libstdc++.so.6`",    "libgcc_s.so.1`",
            "libglib-2.0.so.0`", "libQt6Core.so.6`",
        };
        for (std::string_view prefix : ours)
            if (key.starts_with(prefix)) return false;
        return true;
    }
    }
    return true;
}

// Ranks frames by the number of samples they appear in at any depth. Since a caller and its callee
// both count for the same sample, the shares can add up to more than 1. A frame met in 3 of 8
// samples has 0.375, which is rounded to 0.38.
JsonValue topFrames(const std::vector<PerfStackSample>& samples, const Names& names, std::size_t limit, FrameFilter only) {
    if (samples.empty()) return JsonValue::array({});
    struct Tally {
        std::int64_t samples = 0;
        std::string example;
        std::size_t firstSeen = 0;
    };
    std::map<std::string, Tally> tallies;
    std::string scratch;
    for (const PerfStackSample& sample : samples) {
        // Holds the keys already counted for this sample, so a recursive function adds one to its
        // tally rather than one per level.
        std::set<std::string> seen;
        for (std::uint64_t address : sample.frames) {
            const std::string& name = nameOf(names, address, scratch);
            std::string key = groupingKey(name);
            // The filters run before the insertion, and seen takes a copy of the key. It must do
            // so here, because the next line moves the key into tallies.
            if (!admits(only, key) || isPlumbing(key) || !seen.insert(key).second) continue;
            auto [entry, fresh] = tallies.try_emplace(std::move(key));
            if (fresh) {
                // The example keeps the full name with its source line, as first met. The map has
                // already grown by this entry, so firstSeen begins at 1 and is different for each
                // key.
                entry->second.example = name;
                entry->second.firstSeen = tallies.size();
            }
            ++entry->second.samples;
        }
    }
    // Pointers into the map avoid copying the names and stay valid because nothing is inserted
    // into tallies after this point.
    std::vector<std::pair<const std::string*, const Tally*>> ranked;
    for (const auto& [key, tally] : tallies) ranked.emplace_back(&key, &tally);
    // Equal counts fall back on the order of first sight, which is unique, so the result is the
    // same on each run over the same samples even though std::sort isn't stable.
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        if (a.second->samples != b.second->samples) return a.second->samples > b.second->samples;
        return a.second->firstSeen < b.second->firstSeen;
    });
    if (ranked.size() > limit) ranked.resize(limit);
    JsonValue::Array rows;
    for (const auto& [key, tally] : ranked)
        rows.push_back(JsonValue::object({
            {"frame", JsonValue::string(*key)},
            {"samples", JsonValue::integer(tally->samples)},
            {"share", JsonValue::number(std::round(static_cast<double>(tally->samples) / static_cast<double>(samples.size()) * 100) / 100)},
            {"example", JsonValue::string(tally->example)},
        }));
    return JsonValue::array(std::move(rows));
}

namespace {

// Shortens a topFrames row to its count and example, as in "12 Quillbay`draw() (shelf.cpp:42)".
// The share and the grouping key are left behind.
std::string rowText(const JsonValue& row) {
    const JsonValue* samples = member(row, "samples");
    const JsonValue* example = member(row, "example");
    return (samples ? describe(*samples) : "0") + " " + (example ? example->asString() : "");
}

JsonValue rowsAsText(const JsonValue& rows) {
    JsonValue::Array texts;
    for (const auto& row : rows.asArray()) texts.push_back(JsonValue::string(rowText(row)));
    return JsonValue::array(std::move(texts));
}

}  // namespace

// Expects one window per repetition of the same move. Some entries pool the values of all windows,
// others take one value per window and then the median. events is searched by time for the longest
// turns only; the probe times right after the trigger come from each window's own eventsFirst.
// Without windows the result is an empty object, which summaryLines skips.
JsonValue phaseSummary(const std::vector<Window>& windows, const std::vector<double>& sync, const Names& names,
                       const std::vector<PerfProbe::Event>& events) {
    if (windows.empty()) return JsonValue::object({});
    JsonValue::Object s;
    const auto asDouble = [](auto v) { return static_cast<double>(v); };

    std::vector<double> frames, droppedPerRep, busyMaxFirst, busyOverRefresh, busyPerMove;
    std::int64_t droppedFirst = 0, droppedRest = 0, repsWithDrops = 0;
    for (const Window& w : windows) {
        frames.push_back(asDouble(w.frames));
        droppedFirst += w.droppedFirst;
        droppedRest += w.droppedRest;
        droppedPerRep.push_back(asDouble(w.droppedFirst + w.droppedRest));
        if (w.droppedFirst + w.droppedRest > 0) ++repsWithDrops;
        // A window without busy spans counts as 0, which keeps one value per repetition and avoids
        // dereferencing the end iterator of an empty list.
        busyMaxFirst.push_back(w.busyFirst.empty() ? 0 : *std::max_element(w.busyFirst.begin(), w.busyFirst.end()));
        // Counts the spans strictly longer than 0.0084 s, so one of 8.4 ms isn't included.
        busyOverRefresh.push_back(asDouble(std::count_if(w.busyFirst.begin(), w.busyFirst.end(), [](double b) { return b > 0.0084; })));
        // Summed and rounded per repetition before the median is taken: spans of 0.0123 s and
        // 0.0041 s give 16.4 ms.
        busyPerMove.push_back(tenths(std::accumulate(w.busyAll.begin(), w.busyAll.end(), 0.0)));
    }
    s.emplace_back("reps", JsonValue::integer(static_cast<std::int64_t>(windows.size())));
    s.emplace_back("frames_median", JsonValue::number(median(frames)));
    // Pooling weighs each interval the same, so a repetition with more frames has more influence
    // on these percentiles than a short one.
    s.emplace_back("interval_ms", statsValue(pooled<double>(windows, &Window::intervals)));
    s.emplace_back("interval_first_100ms_ms", statsValue(pooled<double>(windows, &Window::first)));
    s.emplace_back("interval_rest_ms", statsValue(pooled<double>(windows, &Window::rest)));
    s.emplace_back("dropped_first_100ms_total", JsonValue::integer(droppedFirst));
    s.emplace_back("dropped_rest_total", JsonValue::integer(droppedRest));
    s.emplace_back("dropped_per_rep_p95", JsonValue::number(PerfStats::percentile(droppedPerRep, 95)));
    s.emplace_back("reps_with_drops", JsonValue::integer(repsWithDrops));
    s.emplace_back("main_latency_first_250ms_ms", statsValue(pooled<double>(windows, &Window::latencyFirst)));
    s.emplace_back("main_latency_all_ms", statsValue(pooled<double>(windows, &Window::latencyAll)));
    s.emplace_back("busy_span_max_first_250ms_ms", statsValue(busyMaxFirst));
    s.emplace_back("busy_spans_over_refresh_first_250ms_median", JsonValue::number(median(busyOverRefresh)));
    s.emplace_back("busy_span_whole_move_ms", statsValue(pooled<double>(windows, &Window::busyAll)));
    s.emplace_back("busy_ms_per_move_median", JsonValue::number(median(busyPerMove)));
    // Left out when the caller has no trigger times, as for the collapse; summaryLines then prints
    // dashes in that column.
    if (!sync.empty()) s.emplace_back("sync_trigger_ms", statsValue(sync));

    // Time per probe counter right after the trigger.
    JsonValue::Object timeIn;
    // For each probe counter, adds up duration and number of calls per window, then takes medians
    // over the windows. A window where the counter stayed silent adds zeros, so a counter that ran
    // in one repetition out of three is listed with a median of 0. A counter that ran in none is
    // left out.
    for (std::size_t c = 0; c < PerfProbe::counterCount; ++c) {
        const auto counter = static_cast<PerfProbe::Counter>(c);
        std::vector<double> sums, calls;
        bool any = false;
        for (const Window& w : windows) {
            double sum = 0;
            double count = 0;
            for (const auto& event : w.eventsFirst)
                if (event.counter == counter) {
                    sum += event.duration;
                    ++count;
                }
            any = any || count > 0;
            sums.push_back(sum);
            calls.push_back(count);
        }
        if (!any) continue;
        const std::string name(PerfProbe::name(counter));
        // Kept unrounded here, as summaryLines prints two decimals. The " (calls)" suffix on the
        // next entry is part of the contract with summaryLines, which uses it to find the count
        // and to keep it out of the list of times.
        timeIn.emplace_back(name, JsonValue::number(median(sums) * 1000));
        timeIn.emplace_back(name + " (calls)", JsonValue::number(median(calls)));
    }
    s.emplace_back("first_250ms_time_in_ms", JsonValue::object(std::move(timeIn)));

    // The five longest turns with what ran in them.
    std::vector<std::size_t> withTurn;
    // Collects indices instead of windows because the index is reported as rep. It counts within
    // the list passed in, so when the cold cycle has been set aside, rep 0 of the reveal is the
    // second cycle of the run.
    for (std::size_t i = 0; i < windows.size(); ++i)
        if (windows[i].worstTurn) withTurn.push_back(i);
    // Dereferences worstTurn unchecked, so it may be called only for indices collected in
    // withTurn.
    const auto length = [&](std::size_t i) { return windows[i].worstTurn->end - windows[i].worstTurn->start; };
    // The stable sort leaves the earlier repetition first when two turns last equally long.
    std::stable_sort(withTurn.begin(), withTurn.end(), [&](std::size_t a, std::size_t b) { return length(a) > length(b); });
    if (withTurn.size() > 5) withTurn.resize(5);
    JsonValue::Array worst;
    for (std::size_t rep : withTurn) {
        const Window& w = windows[rep];
        const auto& turn = *w.worstTurn;
        JsonValue::Array calls;
        // A probe event belongs to the turn if it started inside it, both ends included. Its whole
        // duration is printed, even when it ran on past the end of the turn.
        for (const auto& event : events)
            if (event.start >= turn.start && event.start <= turn.end)
                calls.push_back(JsonValue::string(std::string(PerfProbe::name(event.counter)) + " " + printed(tenths(event.duration))));
        std::vector<PerfStackSample> inTurn;
        for (const auto& sample : w.stacks)
            if (sample.time >= turn.start && sample.time <= turn.end) inTurn.push_back(sample);
        worst.push_back(JsonValue::object({
            {"rep", JsonValue::integer(static_cast<std::int64_t>(rep))},
            {"offset_ms", JsonValue::number(tenths(turn.start - w.start))},
            {"duration_ms", JsonValue::number(tenths(turn.end - turn.start))},
            {"calls", JsonValue::array(std::move(calls))},
            {"app_frames", rowsAsText(topFrames(inTurn, names, 6, FrameFilter::app))},
            {"system_frames", rowsAsText(topFrames(inTurn, names, 10, FrameFilter::system))},
        }));
    }
    s.emplace_back("worst_turns", JsonValue::array(std::move(worst)));

    // The three tables that follow are different cuts of the same samples, so their counts all
    // relate to stall_samples.
    const std::vector<PerfStackSample> stacks = pooled<PerfStackSample>(windows, &Window::stacks);
    s.emplace_back("stall_samples", JsonValue::integer(static_cast<std::int64_t>(stacks.size())));
    s.emplace_back("stall_top_frames", topFrames(stacks, names, 25, FrameFilter::all));
    s.emplace_back("stall_app_frames", topFrames(stacks, names, 15, FrameFilter::app));
    s.emplace_back("stall_system_frames", topFrames(stacks, names, 15, FrameFilter::system));
    // Spreads up to three examples over the samples instead of taking the first three: with 10
    // stacks the step is 3, so the deep ones numbered 0, 3 and 6 are chosen. The floor of 1 keeps
    // the modulo below from dividing by zero.
    const std::size_t step = stacks.size() < 3 ? 1 : stacks.size() / 3;
    JsonValue::Array examples;
    std::size_t number = 0;
    std::string scratch;
    for (const auto& sample : stacks) {
        // Shallow stacks are skipped before they are numbered, while step was worked out from all
        // stacks. With 10 stacks of which 4 are deep enough, numbers 0 and 3 are taken and only
        // two examples result.
        if (sample.frames.size() < 9) continue;
        if (number++ % step != 0) continue;
        if (examples.size() == 3) break;
        JsonValue::Array frameNames;
        for (std::uint64_t address : sample.frames) frameNames.push_back(JsonValue::string(nameOf(names, address, scratch)));
        examples.push_back(JsonValue::array(std::move(frameNames)));
    }
    s.emplace_back("stall_example_stacks", JsonValue::array(std::move(examples)));

    std::vector<PerfStackSample> profile;
    std::vector<PerfStackSample> early;
    for (const Window& w : windows)
        for (const auto& sample : w.profile) {
            profile.push_back(sample);
            // The early samples are a subset of profile, taken up to 20 ms after their own window
            // began, so the comparison has to happen while the window is still at hand.
            if (sample.time <= w.start + 0.02) early.push_back(sample);
        }
    if (!profile.empty()) {
        s.emplace_back("profile_samples", JsonValue::integer(static_cast<std::int64_t>(profile.size())));
        s.emplace_back("profile_app_frames", topFrames(profile, names, 25, FrameFilter::app));
        s.emplace_back("profile_system_frames", topFrames(profile, names, 40, FrameFilter::system));
        s.emplace_back("profile_all_frames", topFrames(profile, names, 60, FrameFilter::all));
        // Counts only the frame each sample stopped in, so before the cut to 30 rows the counts
        // add up to the number of samples with frames. Unlike topFrames it keeps the event loop's
        // frames. A list searched in turn, not a map, preserves the order of first sight that the
        // stable sort uses for ties.
        std::vector<std::pair<std::string, std::int64_t>> innermost;
        for (const auto& sample : profile) {
            if (sample.frames.empty()) continue;
            const std::string key = groupingKey(nameOf(names, sample.frames.front(), scratch));
            auto found = std::find_if(innermost.begin(), innermost.end(), [&](const auto& entry) { return entry.first == key; });
            if (found == innermost.end()) innermost.emplace_back(key, 1);
            else ++found->second;
        }
        std::stable_sort(innermost.begin(), innermost.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        if (innermost.size() > 30) innermost.resize(30);
        JsonValue::Array rows;
        for (const auto& [key, count] : innermost)
            rows.push_back(JsonValue::object({{"frame", JsonValue::string(key)}, {"samples", JsonValue::integer(count)}}));
        s.emplace_back("profile_innermost", JsonValue::array(std::move(rows)));
        s.emplace_back("profile_first_20ms_samples", JsonValue::integer(static_cast<std::int64_t>(early.size())));
        s.emplace_back("profile_first_20ms_frames", topFrames(early, names, 60, FrameFilter::all));
    }
    return JsonValue::object(std::move(s));
}

namespace {

// Where a drop's samples found the main thread: the innermost frame most met, then the
// frames of our own code most met.
std::vector<std::string> dropFrames(const DroppedFrame& drop, const Names& names) {
    std::vector<std::string> frames;
    std::map<std::string, std::int64_t> innermost;
    std::string scratch;
    for (const auto& sample : drop.stacks)
        if (!sample.frames.empty()) ++innermost[groupingKey(nameOf(names, sample.frames.front(), scratch))];
    // On equal counts the first maximum wins, and since the map is ordered by key, that is the
    // name that sorts first.
    const auto most = std::max_element(innermost.begin(), innermost.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    if (most != innermost.end()) frames.push_back(most->first);
    const JsonValue ours = topFrames(drop.stacks, names, 3, FrameFilter::app);
    // The innermost frame may itself be one of ours and mustn't be listed twice. At most four
    // names result, one innermost and three of our own; testing for an empty list first keeps
    // front() from being called on it.
    for (const auto& row : ours.asArray())
        if (const JsonValue* frame = member(row, "frame"); frame && (frames.empty() || frame->asString() != frames.front())) frames.push_back(frame->asString());
    return frames;
}

// One entry per probe event in the form "name milliseconds", joined by commas. The text lines and
// the JSON rows share it, so a change here shows in both.
std::string probeCalls(const DroppedFrame& drop) {
    std::vector<std::string> calls;
    for (const auto& event : drop.events) calls.push_back(std::string(PerfProbe::name(event.counter)) + " " + printed(tenths(event.duration)));
    return joined(calls, ", ");
}

}  // namespace

// Writes a heading with totals by cause, then one line per drop up to limit, then how many were
// left out. The totals cover all drops of the window, whatever the limit. refreshInterval is used
// only to decide the cause. A window without drops gives no lines at all, not even the heading.
std::vector<std::string> droppedFrameLines(const Window& window, double refreshInterval, const Names& names, std::size_t limit) {
    if (window.drops.empty()) return {};
    std::map<DropCause, std::int64_t> byCause;
    // Adds up lost frames, not incidents: a single drop that lost three frames adds 3 to its
    // cause.
    for (const DroppedFrame& drop : window.drops) byCause[dropCause(drop, refreshInterval)] += drop.dropped;
    std::vector<std::string> causes;
    for (const auto& [cause, dropped] : byCause) causes.push_back(fmt::format("{} {}", rawValue(cause), dropped));
    std::vector<std::string> lines = {"  dropped frames by what held them: " + joined(causes, ", ")};
    for (std::size_t i = 0; i < window.drops.size() && i < limit; ++i) {
        const DroppedFrame& drop = window.drops[i];
        std::string line = fmt::format("  +{:.3f} s {} ms ({} dropped, {})", drop.stamp - window.start, printed(tenths(drop.interval)),
                                       drop.dropped, rawValue(dropCause(drop, refreshInterval)));
        // The clock figures are printed only when they were taken for this drop. Time asleep isn't
        // measured but is what remains: ticks 30 ms apart with 12 ms on a core and 3 ms waiting
        // for one leave 15 ms asleep.
        if (drop.clocked)
            line += fmt::format(": ticks {} ms apart, main thread on a core {}, waiting for one {}, asleep {}; other threads on a core {}",
                                printed(tenths(drop.between)), printed(tenths(drop.onCore)), printed(tenths(drop.waiting)),
                                printed(tenths(drop.between - drop.onCore - drop.waiting)), printed(tenths(drop.others)));
        line += "; longest turn " + printed(tenths(drop.longestTurn));
        if (!drop.events.empty()) line += "; probes " + probeCalls(drop);
        if (!drop.stacks.empty()) line += fmt::format("; {} stacks: {}", drop.stacks.size(), joined(dropFrames(drop, names), " < "));
        lines.push_back(std::move(line));
    }
    // The test also guards the subtraction, which is unsigned and would wrap with fewer drops than
    // limit. With 12 drops and a limit of 10 the line says 2 more.
    if (window.drops.size() > limit) lines.push_back(fmt::format("  \u2026and {} more", window.drops.size() - limit));
    return lines;
}

// Reports each drop of the window with no limit, unlike droppedFrameLines. Time asleep has no
// field of its own; it follows from ticks_apart_ms less main_on_core_ms and main_waiting_ms.
JsonValue droppedFramesValue(const Window& window, double refreshInterval, const Names& names) {
    JsonValue::Array rows;
    for (const DroppedFrame& drop : window.drops) {
        JsonValue::Array frames;
        for (const auto& frame : dropFrames(drop, names)) frames.push_back(JsonValue::string(frame));
        rows.push_back(JsonValue::object({
            {"offset_ms", JsonValue::number(tenths(drop.stamp - window.start))},
            {"interval_ms", JsonValue::number(tenths(drop.interval))},
            {"dropped", JsonValue::integer(drop.dropped)},
            {"cause", JsonValue::string(std::string(rawValue(dropCause(drop, refreshInterval))))},
            {"ticks_apart_ms", JsonValue::number(tenths(drop.between))},
            {"main_on_core_ms", JsonValue::number(tenths(drop.onCore))},
            {"main_waiting_ms", JsonValue::number(tenths(drop.waiting))},
            {"others_on_core_ms", JsonValue::number(tenths(drop.others))},
            {"longest_turn_ms", JsonValue::number(tenths(drop.longestTurn))},
            {"probes", JsonValue::string(probeCalls(drop))},
            {"stack_samples", JsonValue::integer(static_cast<std::int64_t>(drop.stacks.size()))},
            {"frames", JsonValue::array(std::move(frames))},
        }));
    }
    return JsonValue::array(std::move(rows));
}

namespace {

// Counter changes between two copies, over the warm cycles: medians of the changes, for
// counters that changed in at least one cycle.
JsonValue countChanges(const std::vector<const Cycle*>& warm, Counts Cycle::*from, Counts Cycle::*to) {
    JsonValue::Object changes;
    for (std::size_t c = 0; c < PerfProbe::counterCount; ++c) {
        // This counter is left out of the change tables altogether, even when it moved.
        if (static_cast<PerfProbe::Counter>(c) == PerfProbe::Counter::mouseLocation) continue;
        std::vector<double> grew;
        // One cycle with a change is enough to list the counter, so changes of 0, 0 and 4 appear
        // as a median of 0. That tells a counter that moves now and then from one that stood
        // still.
        bool changed = false;
        for (const Cycle* cycle : warm) {
            const double d = static_cast<double>((cycle->*to)[c] - (cycle->*from)[c]);
            changed = changed || d != 0;
            grew.push_back(d);
        }
        if (changed) changes.emplace_back(std::string(PerfProbe::name(static_cast<PerfProbe::Counter>(c))), JsonValue::number(median(grew)));
    }
    return JsonValue::object(std::move(changes));
}

// The first island-view pass within 0.5 s of a trigger, and the turn that held it.
struct FirstPass {
    // Both lists grow together, so the same index in each refers to the same pass.
    std::vector<double> triggerToPass;
    std::vector<double> turn;
};

// Takes the first match in the order of inputs.events, which is the earliest pass only if the
// events are sorted by start. A trigger with no pass within half a second adds nothing, so the
// lists can be shorter than the number of cycles.
void addFirstPass(FirstPass& pass, double t, const SummaryInputs& inputs) {
    for (const auto& event : inputs.events) {
        if (event.counter != PerfProbe::Counter::islandBody || event.start < t || event.start > t + 0.5) continue;
        pass.triggerToPass.push_back(event.start - t);
        // Stays 0 when no recorded turn covers the start of the pass, and that 0 goes into the
        // statistics like a measured length, keeping the two lists equally long.
        double holding = 0;
        for (const auto& span : inputs.turns)
            if (span.start <= event.start && event.start <= span.end) {
                holding = span.end - span.start;
                break;
            }
        pass.turn.push_back(holding);
        return;
    }
}

JsonValue firstPassValue(const FirstPass& pass) {
    return JsonValue::object({{"trigger_to_pass_ms", statsValue(pass.triggerToPass)}, {"run_loop_turn_ms", statsValue(pass.turn)}});
}

// Counts the passes that started between the two moments, both included. Called with a trigger and
// the time its call returned, it tells how many ran synchronously. The result is a double because
// medians are taken of it.
double passesWithin(const SummaryInputs& inputs, double a, double b) {
    double count = 0;
    for (const auto& event : inputs.events)
        if (event.counter == PerfProbe::Counter::islandBody && event.start >= a && event.start <= b) ++count;
    return count;
}

}  // namespace

// Builds the report for one tab state. Each warm cycle is split into reveal, tab and collapse,
// every phase collects its windows and times, and phaseSummary turns them into one entry each. The
// key names are what summaryLines looks up.
JsonValue summarize(TabState state, const std::vector<Cycle>& cycles, const SummaryInputs& inputs) {
    std::vector<const Cycle*> warm;
    // Sets the first, cold cycle apart so that its one-time costs don't skew the warm figures. Of
    // five cycles four are warm; a single cycle serves as both cold and warm, so that the report
    // isn't empty.
    for (std::size_t i = cycles.size() >= 2 ? 1 : 0; i < cycles.size(); ++i) warm.push_back(&cycles[i]);

    std::vector<Window> reveal, tab, collapse;
    std::vector<double> revealSync, tabSync, revealMove, tabMove, collapseMove, grace, cpu, body, revealPasses, tabPasses;
    FirstPass revealPass, tabPass;
    for (const Cycle* c : warm) {
        reveal.push_back(inputs.window(c->open, c->openLength));
        revealSync.push_back(c->openSync - c->open);
        revealMove.push_back(tenths(c->openLength));
        collapseMove.push_back(tenths(c->collapseLength));
        cpu.push_back(tenths(c->mainCPUAfterOpen - c->mainCPUBeforeOpen));
        body.push_back(c->controllerBody);
        addFirstPass(revealPass, c->open, inputs);
        revealPasses.push_back(passesWithin(inputs, c->open, c->openSync));
        if (c->tab) tabMove.push_back(tenths(c->tabLength));
        // A window needs only the start of the tab switch, but the synchronous figures also need
        // the time its call returned, so cycles lacking either stay out of the tab phase.
        if (c->tab && c->tabSync) {
            tab.push_back(inputs.window(*c->tab, c->tabLength));
            tabSync.push_back(*c->tabSync - *c->tab);
            addFirstPass(tabPass, *c->tab, inputs);
            tabPasses.push_back(passesWithin(inputs, *c->tab, *c->tabSync));
        }
        if (c->collapse) {
            collapse.push_back(inputs.window(*c->collapse, c->collapseLength));
            // The grace is the time between the pointer leaving and the panel beginning to close,
            // so a cycle without a collapse has none to add.
            grace.push_back(tenths(*c->collapse - c->leave));
        }
    }

    JsonValue::Object s;
    s.emplace_back("reveal", phaseSummary(reveal, revealSync, inputs.names, inputs.events));
    s.emplace_back("move_ms", JsonValue::object({{"reveal", JsonValue::number(median(revealMove))},
                                                 {"tab", JsonValue::number(median(tabMove))},
                                                 {"collapse", JsonValue::number(median(collapseMove))}}));
    // The cold summary holds a single window, so its medians are simply that cycle's own figures.
    if (!cycles.empty()) {
        const Cycle& first = cycles.front();
        s.emplace_back("reveal_cold", phaseSummary({inputs.window(first.open, first.openLength)}, {first.openSync - first.open},
                                                   inputs.names, inputs.events));
    }
    if (!tab.empty()) s.emplace_back("tab", phaseSummary(tab, tabSync, inputs.names, inputs.events));
    s.emplace_back("collapse", phaseSummary(collapse, {}, inputs.names, inputs.events));
    s.emplace_back("grace_ms", JsonValue::number(median(grace)));
    // The count tables follow the snapshots in order: before opening, after the opening has
    // settled, before leaving, at the end. Each table starts from the snapshot where the one
    // before it stopped, so a change is attributed to one stage only.
    s.emplace_back("counts_per_open", countChanges(warm, &Cycle::countsBeforeOpen, &Cycle::countsAfterOpenSettled));
    if (state == TabState::library || state == TabState::settings)
        s.emplace_back("counts_per_tab", countChanges(warm, &Cycle::countsAfterOpenSettled, &Cycle::countsBeforeLeave));
    s.emplace_back("counts_per_close", countChanges(warm, &Cycle::countsBeforeLeave, &Cycle::countsAtEnd));
    s.emplace_back("main_thread_cpu_ms_per_open", JsonValue::number(median(cpu)));
    s.emplace_back("controller_body_ms", statsValue(body));
    s.emplace_back("reveal_first_body_pass", firstPassValue(revealPass));
    s.emplace_back("synchronous_passes",
                   JsonValue::object({{"reveal", JsonValue::number(median(revealPasses))}, {"tab", JsonValue::number(median(tabPasses))}}));
    if (!tabPass.triggerToPass.empty()) s.emplace_back("tab_first_body_pass", firstPassValue(tabPass));
    s.emplace_back("cycles", JsonValue::integer(static_cast<std::int64_t>(cycles.size())));
    // Counted over all cycles, the cold one included. Tainted cycles aren't removed from the
    // statistics above, so this number tells how far to rely on them.
    s.emplace_back("tainted_cycles",
                   JsonValue::integer(std::count_if(cycles.begin(), cycles.end(), [](const Cycle& c) { return c.tainted; })));
    return JsonValue::object(std::move(s));
}

// Fills text with spaces to width characters and also cuts a longer one down to it: width 3 makes
// "abcde" into "abc" and "a" into "a" with two spaces. A text that just fills the width is
// followed by no space.
std::string pad(std::string text, std::size_t width) {
    // Widths count characters, so a cut never splits one.
    std::size_t characters = 0;
    std::size_t cut = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        // In UTF-8 the second and later bytes of a character have the bit pattern 10xxxxxx.
        // Skipping them counts characters instead of bytes and makes sure that a cut falls on a
        // first byte.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (characters == width) {
            cut = i;
            break;
        }
        ++characters;
    }
    if (cut < text.size()) return text.substr(0, cut);
    // Getting here means that no more than width characters were counted, so the unsigned
    // subtraction can't wrap.
    return text + std::string(width - characters, ' ');
}

// Works from the report alone, with no access to the cycles, so a figure must be in the JSON
// before it can be printed. Phases that are absent or empty are left out rather than shown as rows
// of zeros.
std::vector<std::string> summaryLines(TabState state, const JsonValue& summary) {
    std::vector<std::string> lines;
    lines.emplace_back();
    lines.push_back("== hover " + std::string(rawValue(state)) + " ==");
    lines.emplace_back(
        "phase        frames  int p50/p95/max ms   first100ms p95/max  dropped first/rest (reps)  lat250 p95/max ms  busy250 max "
        "p50/max ms  sync p50/max ms");
    for (const char* phase : {"reveal_cold", "reveal", "tab", "collapse"}) {
        const JsonValue* p = member(summary, phase);
        if (!isNonEmptyObject(p)) continue;
        const JsonValue* frames = member(*p, "frames_median");
        const auto value = [&](std::string_view key) { return described(member(*p, key), "0"); };
        // Each column is padded to a fixed width, and pad cuts an entry that is too long, so one
        // large value can't push the later columns out of line.
        std::string row = pad(phase, 12);
        row += fmt::format("{:6.0f}", frames ? frames->asDouble() : 0.0);
        row += "  " + pad(statEntry(*p, "interval_ms", "p50") + "/" + statEntry(*p, "interval_ms", "p95") + "/" +
                              statEntry(*p, "interval_ms", "max"),
                          21);
        row += pad(statEntry(*p, "interval_first_100ms_ms", "p95") + "/" + statEntry(*p, "interval_first_100ms_ms", "max"), 20);
        row += pad(value("dropped_first_100ms_total") + "/" + value("dropped_rest_total") + " (" + value("reps_with_drops") + "/" +
                       value("reps") + ")",
                   27);
        row += pad(statEntry(*p, "main_latency_first_250ms_ms", "p95") + "/" + statEntry(*p, "main_latency_first_250ms_ms", "max"),
                   19);
        row += pad(statEntry(*p, "busy_span_max_first_250ms_ms", "p50") + "/" + statEntry(*p, "busy_span_max_first_250ms_ms", "max"),
                   24);
        row += statEntry(*p, "sync_trigger_ms", "p50") + "/" + statEntry(*p, "sync_trigger_ms", "max");
        lines.push_back(std::move(row));
    }
    for (const char* key : {"counts_per_open", "counts_per_tab", "counts_per_close"}) {
        const JsonValue* counts = member(summary, key);
        if (!isNonEmptyObject(counts)) continue;
        std::vector<std::pair<std::string, double>> entries;
        for (const auto& [name, v] : counts->asObject()) entries.emplace_back(name, v.asDouble());
        // Sorted by name, not by size, so that the lines of two runs can be compared side by side.
        std::sort(entries.begin(), entries.end());
        std::vector<std::string> parts;
        for (const auto& [name, v] : entries) parts.push_back(name + " " + percentG(v));
        std::string label = key;
        std::replace(label.begin(), label.end(), '_', ' ');
        lines.push_back(label + ": " + joined(parts, ", "));
    }
    // Prints a heading and rows only if the table has rows. The limit applies on top of the one
    // used when the report was built: stall_app_frames holds up to 15 rows, of which 8 are shown,
    // so raising a limit here beyond the stored number has no effect.
    const auto frameRows = [&](const JsonValue& phase, const char* key, const char* label, std::size_t limit) {
        const JsonValue* rows = member(phase, key);
        if (!isNonEmptyArray(rows)) return;
        lines.push_back(std::string("  ") + label + ":");
        for (std::size_t i = 0; i < rows->asArray().size() && i < limit; ++i) {
            const JsonValue& row = rows->asArray()[i];
            const JsonValue* example = member(row, "example");
            lines.push_back("    " + described(member(row, "samples"), "0") + "  " + (example ? example->asString() : ""));
        }
    };
    for (const char* phaseName : {"reveal", "tab", "collapse"}) {
        const JsonValue* p = member(summary, phaseName);
        if (!isNonEmptyObject(p)) continue;
        const JsonValue* timeIn = member(*p, "first_250ms_time_in_ms");
        // A phase in which no probe ran right after the trigger is passed over whole, its stack
        // and profile lines included.
        if (!isNonEmptyObject(timeIn)) continue;
        const std::string phase = phaseName;
        std::vector<std::pair<std::string, double>> entries;
        for (const auto& [name, v] : timeIn->asObject())
            if (!name.ends_with("(calls)")) entries.emplace_back(name, v.asDouble());
        // The largest time comes first; equal ones keep the order of the report, which is that of
        // the probe counters.
        std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        std::vector<std::string> parts;
        for (const auto& [name, v] : entries) {
            const JsonValue* calls = member(*timeIn, name + " (calls)");
            parts.push_back(fmt::format("{} {:.2f} ms \u00d7{}", name, v, percentG(calls ? calls->asDouble() : 0)));
        }
        lines.push_back(phase + " first 250 ms, median per rep: " + joined(parts, ", "));
        lines.push_back(phase + " main-thread stack samples while a ping waited > 10 ms: " + described(member(*p, "stall_samples"), "0"));
        frameRows(*p, "stall_app_frames", "in this app", 8);
        frameRows(*p, "stall_system_frames", "blocking system calls", 8);
        if (const JsonValue* busy = member(*p, "busy_span_whole_move_ms"); busy && busy->kind() == JsonValue::Kind::object)
            lines.push_back(phase + " run-loop turns over the whole move: " + describe(*busy) + ", busy per move (median) " +
                            described(member(*p, "busy_ms_per_move_median"), "0") + " ms");
        // phaseSummary writes this key only when profile samples were taken, so its presence
        // decides whether the profile tables are printed.
        if (const JsonValue* samples = member(*p, "profile_samples")) {
            lines.push_back(phase + " --profile samples " + describe(*samples) + ":");
            frameRows(*p, "profile_app_frames", "in this app", 12);
            frameRows(*p, "profile_system_frames", "system", 16);
        }
    }
    for (const char* key : {"reveal_first_body_pass", "tab_first_body_pass"}) {
        const JsonValue* pass = member(summary, key);
        if (!pass || pass->kind() != JsonValue::Kind::object) continue;
        std::string label = key;
        std::replace(label.begin(), label.end(), '_', ' ');
        lines.push_back(label + ": trigger\u2192pass " + described(member(*pass, "trigger_to_pass_ms"), "-") +
                        " ms, run-loop turn holding it " + described(member(*pass, "run_loop_turn_ms"), "-") + " ms");
    }
    // These values are whole objects, so describe prints them in its bracket form, each figure
    // with its key.
    lines.push_back("move lengths (median ms): " + described(member(summary, "move_ms"), "-") +
                    "; IslandView passes inside the trigger (median): " + described(member(summary, "synchronous_passes"), "-"));
    lines.push_back("main-thread CPU per open (median): " + described(member(summary, "main_thread_cpu_ms_per_open"), "0") +
                    " ms; DudidWindowController.body(for:\u2026) " + described(member(summary, "controller_body_ms"), "-") +
                    " ms; collapse grace (median) " + described(member(summary, "grace_ms"), "0") + " ms; tainted cycles " +
                    described(member(summary, "tainted_cycles"), "0"));
    return lines;
}

// Looks for moves of the panel that the harness didn't ask for. It sorts out unexpected
// transitions, counts the hover calls that didn't come from the harness, and lists the veto
// misses, giving all three both as lines and as a report.
Flapping flapping(const std::vector<Rig::Transition>& transitions, const std::vector<Rig::HoverCall>& hoverCalls,
                  const std::vector<Rig::VetoMiss>& vetoMisses, double movedAt, const std::vector<Cycle>& cycles) {
    JsonValue::Array unexpected;
    for (const auto& t : transitions) {
        // Opening is expected only while the harness itself is making the call, closing only while
        // its intent is to leave. A close with any other intent is listed, and so is an opening
        // that happened on its own.
        const bool expected = (t.expanded && t.duringHarnessCall) || (!t.expanded && t.intent == Rig::Intent::leaving);
        if (expected) continue;
        unexpected.push_back(JsonValue::object({
            {"time", JsonValue::number(t.time)},
            {"expanded", JsonValue::boolean(t.expanded)},
            {"intent", JsonValue::string(std::string(rawValue(t.intent)))},
            {"pointer", point(t.pointer.x, t.pointer.y)},
            {"pointer_still_for_ms", JsonValue::number(tenths(t.pointerStillFor))},
        }));
    }
    std::int64_t island = 0, inside = 0, whileExpanded = 0;
    JsonValue::Array real;
    for (const auto& call : hoverCalls) {
        if (call.fromHarness) continue;
        ++island;
        // The flags are booleans and add 0 or 1 to the counts.
        inside += call.inside;
        whileExpanded += call.expanded;
        // Keeps the first eight calls as examples; the counters above go on past them.
        if (real.size() < 8)
            real.push_back(JsonValue::object({{"inside", JsonValue::boolean(call.inside)},
                                              {"expanded", JsonValue::boolean(call.expanded)},
                                              {"real", point(call.realPointer.x, call.realPointer.y)}}));
    }
    JsonValue::Array misses;
    for (const auto& miss : vetoMisses)
        misses.push_back(JsonValue::object({
            {"time", JsonValue::number(miss.time)},
            {"intent", JsonValue::string(std::string(rawValue(miss.intent)))},
            {"pointer", point(miss.pointer.x, miss.pointer.y)},
            {"rect", JsonValue::object({{"x", JsonValue::number(miss.rect.x)},
                                        {"y", JsonValue::number(miss.rect.y)},
                                        {"w", JsonValue::number(miss.rect.width)},
                                        {"h", JsonValue::number(miss.rect.height)}})},
            {"pointer_still_for_ms", JsonValue::number(tenths(miss.time - movedAt))},
        }));
    const auto tainted = std::count_if(cycles.begin(), cycles.end(), [](const Cycle& c) { return c.tainted; });
    const auto waited = std::count_if(cycles.begin(), cycles.end(), [](const Cycle& c) { return c.waitedForRealPointer; });
    // Each cycle should open and close the panel once, so 20 cycles are expected to make 40
    // transitions.
    const auto expectedCount = static_cast<std::int64_t>(2 * cycles.size());

    Flapping result;
    result.lines = {"", "== hover flapping ==",
                    fmt::format("transitions {} (expected {}), unexpected {}; Island .onHover calls {} ({} inside); departure-veto "
                                "misses with the pointer on the panel {}",
                                transitions.size(), expectedCount, unexpected.size(), island, inside, misses.size())};
    for (std::size_t i = 0; i < unexpected.size() && i < 10; ++i) result.lines.push_back("  unexpected: " + describe(unexpected[i]));
    for (std::size_t i = 0; i < misses.size() && i < 10; ++i) result.lines.push_back("  veto miss: " + describe(misses[i]));
    // Must come after the lines above, because it moves the arrays into the report and their sizes
    // and entries can't be read from them afterwards. The report holds all unexpected transitions
    // and misses, where the lines show ten of each.
    result.report = JsonValue::object({
        {"transitions", JsonValue::integer(static_cast<std::int64_t>(transitions.size()))},
        {"expected_transitions", JsonValue::integer(expectedCount)},
        {"unexpected_transitions", JsonValue::array(std::move(unexpected))},
        {"island_hover_calls", JsonValue::integer(island)},
        {"island_hover_calls_inside", JsonValue::integer(inside)},
        {"island_hover_calls_while_expanded", JsonValue::integer(whileExpanded)},
        {"island_hover_calls_real_pointer", JsonValue::array(std::move(real))},
        {"veto_misses_with_pointer_on_panel", JsonValue::array(std::move(misses))},
        {"tainted_cycles", JsonValue::integer(tainted)},
        {"cycles_that_waited_for_the_real_pointer", JsonValue::integer(waited)},
    });
    return result;
}

// Percentage of the instructions retired between two readings that ran on performance cores, to
// one decimal: 873,456 of 1,000,000 gives 87.3. The counts are running totals, so before has to be
// the earlier reading or the unsigned subtraction wraps.
double performanceShare(const InstructionCounts& before, const InstructionCounts& after) {
    const std::uint64_t all = after.total - before.total;
    const std::uint64_t performance = after.performance - before.performance;
    // No instructions between the readings, as when a refused counter reads 0 both times, gives 0
    // instead of a division by zero.
    if (all == 0) return 0;
    return std::round(static_cast<double>(performance) / static_cast<double>(all) * 1000) / 10;
}

}  // namespace quillbay::PerfHarness
