#pragma once
// The --perf mode's options, the defaults it poses, the places its pointer aims at and the
// forms its report prints in.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/defaults/defaults-store.hpp"
#include "platform/ui/geometry.hpp"

namespace platform {
class UserDefaults;
}

namespace quillbay {

struct DudidGeometry;
class Presentation;

namespace PerfHarness {

enum class TabState { recorderCold, library, settings, recorder };
std::string_view rawValue(TabState state);
std::optional<TabState> tabState(std::string_view raw);

struct Options {
    std::vector<std::string> scenarios = {"hover", "library", "record", "idle"};
    std::int64_t reps = 20;
    std::int64_t coldReps = 5;
    std::int64_t meterSeconds = 6;  // seconds of each of the recording scenario's two meter windows
    std::vector<TabState> states = {TabState::recorderCold, TabState::library, TabState::settings, TabState::recorder};
    std::optional<std::string> out;  // none: no report file
    bool diagnosticsTimer = true;
    bool profile = false;

    // From the process's arguments; never fails (unreadable numbers and names fall back or
    // drop out).
    static Options parse(const std::vector<std::string>& arguments);
};

// The --perf mode: builds the real library, session and notch panel, drives the panel
// through the scenarios the options name, prints its report (and writes it with --out)
// and returns 0 when the saved preferences were left alone, else 1. Main thread.
int run(const std::vector<std::string>& arguments);

// One line of the report on standard output.
void printLine(std::string_view line);

// A pause of max(0, seconds) on the real event loop, which serves the panel, its timers
// and the instruments meanwhile and sleeps while nothing is due.
void sleep(double seconds);

// The preferences domain's saved dictionary as a whole: its file's members, none when there
// is no file (or no dictionary in it).
struct SavedPreferences {
    std::string canonical;  // the members sorted, one form for equal dictionaries
    std::size_t keys = 0;

    static SavedPreferences read(const std::filesystem::path& file);
    bool operator==(const SavedPreferences&) const = default;
};
// The check's line: "PASS  preferences untouched (domain, N keys)" or "FAIL  preferences
// changed in domain".
std::string preferencesLine(std::string_view domain, const SavedPreferences& before, const SavedPreferences& after);

// Poses the panel's first-hover and first-run hints as seen and the recording glow off, in
// the defaults' argument overlay only: nothing of it is saved.
void poseDefaults(platform::UserDefaults& defaults);

// A domain's values with every write posed over them: reads answer the domain's overlay
// first, so each reader of the domain sees the writes, and its file never changes. A key
// removed here is posed as null: absent to this store and to the domain's typed reads, a
// null to the domain's own object().
class PosingDefaults : public platform::DefaultsStore {
public:
    explicit PosingDefaults(std::shared_ptr<platform::UserDefaults> domain) : domain_(std::move(domain)) {}
    std::optional<platform::JsonValue> object(std::string_view key) const override;
    std::optional<bool> boolean(std::string_view key) const override;
    std::optional<std::string> string(std::string_view key) const override;
    void set(std::string_view key, platform::JsonValue value) override;
    void remove(std::string_view key) override;
    void synchronize() override {}

private:
    std::shared_ptr<platform::UserDefaults> domain_;
};

// Where the pointer opens the collapsed panel: the housing, or on a screen without one a
// 148 × 26 capsule 6 points under the menu bar, widened by 18 points each side and 34 down.
platform::ui::Rect collapsedBodyRect(const DudidGeometry& geometry);
// Where the open body holds the panel open, from the panel's frame and the presentation;
// all zeros while the body has no size.
platform::ui::Rect heldBody(const platform::ui::Rect& panelFrame, const Presentation& presentation);
// The pointer's place away from the notch.
platform::ui::Point awayPoint(const DudidGeometry& geometry);

// The recording scenario's meter t seconds after it started, within 0...1.
float simulatedMeterLevel(double t);

// Printed forms: the shortest decimal that reads back as the value, always with a decimal
// point; a dictionary as ["key": value, ...], an empty one as [:].
std::string printed(double value);
std::string printed(const std::map<std::string, double>& record);
std::string printed(const std::map<std::string, std::int64_t>& counts);

}  // namespace PerfHarness
}  // namespace quillbay
