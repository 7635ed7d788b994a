/*
 * Turns the arguments of a --perf run into options, poses preferences without saving them, works
 * out where the pointer goes and formats values for the report. Parsing runs from the raw argument
 * list through a text lookup to a strict integer or a comma-separated list, so an unreadable value
 * ends as a default or is dropped, not as an error. The pointer places are computed afresh from
 * the geometry or presentation passed in, with y growing upward, so a rectangle's top edge is its
 * maxY.
 */
#include "quillbay/harness/perf-harness.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "platform/defaults/user-defaults.hpp"
#include "quillbay/design/dudid-geometry.hpp"
#include "quillbay/panel/model/presentation.hpp"
#include "quillbay/program/preference-flags.hpp"
#include "quillbay/shell/dudid-window-controller.hpp"

namespace quillbay::PerfHarness {

namespace {

constexpr TabState allStates[] = {TabState::recorderCold, TabState::library, TabState::settings, TabState::recorder};

// The argument after the first one equal to name; none when absent or last.
std::optional<std::string> valueOf(const std::vector<std::string>& arguments, std::string_view name) {
    const auto found = std::find(arguments.begin(), arguments.end(), name);
    if (found == arguments.end() || found + 1 == arguments.end()) return std::nullopt;
    return *(found + 1);
}

std::vector<std::string> pieces(const std::string& list) {
    std::vector<std::string> result;
    std::size_t from = 0;
    // Empty pieces are dropped: "hover,,idle" gives hover from 0 to 5, nothing at 6, then idle
    // from 7 to the end at 11; from becomes 12 and the loop stops.
    while (from <= list.size()) {
        const std::size_t comma = std::min(list.find(',', from), list.size());
        if (comma > from) result.push_back(list.substr(from, comma - from));
        from = comma + 1;
    }
    return result;
}

// A decimal integer with an optional sign, the whole text.
std::optional<std::int64_t> decimal(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    std::string_view digits = *text;
    // std::from_chars accepts a minus sign but no plus, so one leading plus is dropped first.
    if (digits.front() == '+') digits.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The end must be reached as well: "12x" parses as 12 but stops early, and a number past 64
    // bits reports an error; both give none.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

template <class Map>
std::string printedMap(const Map& map) {
    if (map.empty()) return "[:]";
    std::string text = "[";
    for (const auto& [key, value] : map) {
        if (text.size() > 1) text += ", ";
        text += "\"" + key + "\": ";
        if constexpr (std::is_same_v<typename Map::mapped_type, double>) {
            text += printed(value);
        } else {
            text += std::to_string(value);
        }
    }
    return text + "]";
}

}  // namespace

std::string_view rawValue(TabState state) {
    switch (state) {
    case TabState::recorderCold: return "recorder-before-library";
    case TabState::library: return "library";
    case TabState::settings: return "settings";
    case TabState::recorder: return "recorder";
    }
    return {};
}

std::optional<TabState> tabState(std::string_view raw) {
    for (TabState state : allStates)
        if (rawValue(state) == raw) return state;
    return std::nullopt;
}

Options Options::parse(const std::vector<std::string>& arguments) {
    Options options;
    if (auto value = valueOf(arguments, "--scenario")) options.scenarios = pieces(*value);
    const auto reps = decimal(valueOf(arguments, "--reps"));
    // A number that is too small is raised to 1, while an absent or unreadable one becomes 20:
    // `--reps 0` gives 1, `--reps ten` gives 20. The cold count below may be 0, which makes
    // hoverScenario skip that state.
    options.reps = reps ? std::max<std::int64_t>(1, *reps) : 20;
    const auto coldReps = decimal(valueOf(arguments, "--cold-reps"));
    options.coldReps = coldReps ? std::max<std::int64_t>(0, *coldReps) : 5;
    const auto meterSeconds = decimal(valueOf(arguments, "--meter-seconds"));
    options.meterSeconds = meterSeconds ? std::max<std::int64_t>(1, *meterSeconds) : 6;
    if (auto value = valueOf(arguments, "--states")) {
        options.states.clear();
        for (const auto& piece : pieces(*value))
            if (auto state = tabState(piece)) options.states.push_back(*state);
    }
    options.out = valueOf(arguments, "--out");
    const auto has = [&](std::string_view flag) { return std::find(arguments.begin(), arguments.end(), flag) != arguments.end(); };
    options.diagnosticsTimer = !has("--no-diagnostics-timer");
    options.profile = has("--profile");
    return options;
}

void poseDefaults(platform::UserDefaults& defaults) {
    defaults.pose(DudidHoverFlag::key, platform::JsonValue::boolean(true));
    defaults.pose(DudidWindowController::firstRunHintSeenKey, platform::JsonValue::boolean(true));
    defaults.pose(GlowWhileRecording::key, platform::JsonValue::boolean(false));
}

// A posed null hides the saved value: none here, as the domain's typed reads answer.
std::optional<platform::JsonValue> PosingDefaults::object(std::string_view key) const {
    auto value = domain_->object(key);
    if (value && value->isNull()) return std::nullopt;
    return value;
}

std::optional<bool> PosingDefaults::boolean(std::string_view key) const { return domain_->boolean(key); }

std::optional<std::string> PosingDefaults::string(std::string_view key) const { return domain_->string(key); }

void PosingDefaults::set(std::string_view key, platform::JsonValue value) { domain_->pose(key, std::move(value)); }

// Posing null hides the saved value; merely dropping the posed one would let the saved value show
// through again.
void PosingDefaults::remove(std::string_view key) { domain_->pose(key, platform::JsonValue()); }

platform::ui::Rect collapsedBodyRect(const DudidGeometry& geometry) {
    const platform::ui::Rect& screen = geometry.screenFrame;
    // On a 1440 × 900 screen at the origin with a 24-point menu bar the capsule is at (646, 844),
    // its top at 870. The result is (628, 810), 184 × 60: the extra 34 points go below and the top
    // stays at 870.
    const platform::ui::Rect body = geometry.dudidRect.value_or(
        platform::ui::Rect{screen.midX() - 74, screen.maxY() - 26 - (geometry.menuBarHeight + 6), 148, 26});
    return {body.x - 18, body.y - 34, body.width + 36, body.height + 34};
}

platform::ui::Rect heldBody(const platform::ui::Rect& panelFrame, const Presentation& presentation) {
    const double inset = presentation.expanded() && presentation.hasDudid() ? 22 : 3;
    const platform::ui::Size size = presentation.bodySize();
    if (!(size.width > 0 && size.height > 0)) return {};
    // The sides lose the inset and the bottom loses 3 points, while the top stays on the panel's
    // top edge. A 400-point-wide body with inset 22 holds over 356 points; one narrower than twice
    // the inset gets width 0, not a negative one.
    return {panelFrame.midX() - size.width / 2 + presentation.bodyOffsetX() + inset, panelFrame.maxY() - size.height + 3,
            std::max(0.0, size.width - 2 * inset), std::max(0.0, size.height - 3)};
}

platform::ui::Point awayPoint(const DudidGeometry& geometry) {
    const platform::ui::Rect& screen = geometry.screenFrame;
    return {screen.midX() - 0.3 * screen.width, screen.minY() + 0.25 * screen.height};
}

float simulatedMeterLevel(double t) {
    // A pure function of t, so each run sees the same curve. The terms stay within 0.42 ± 0.42,
    // that is 0 to 0.84, so the clamp only catches rounding.
    const double level = 0.3 * std::sin(2.3 * t) * std::sin(0.7 * t) + 0.42 + 0.12 * std::sin(17 * t);
    return static_cast<float>(std::clamp(level, 0.0, 1.0));
}

std::string printed(double value) {
    char text[32];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    std::string shortest(text, error == std::errc() ? end : text);
    // 20 prints as "20" and gains ".0"; "1e+22", "inf" and "nan" already hold one of the searched
    // letters and stay as they are.
    if (shortest.find_first_of(".eEn") == std::string::npos) shortest += ".0";
    return shortest;
}

void printLine(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
}

std::string printed(const std::map<std::string, double>& record) { return printedMap(record); }
std::string printed(const std::map<std::string, std::int64_t>& counts) { return printedMap(counts); }

}  // namespace quillbay::PerfHarness
