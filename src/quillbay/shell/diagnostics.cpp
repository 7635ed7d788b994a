/*
 * Describes the process, its screens and hot keys, and optionally a window and a session, as one
 * JSON object that goes to a file or to standard output. A snapshot is put together on the
 * caller's thread from the callbacks in DiagnosticsFacts and handed by value to a
 * DiagnosticsWriter, whose executor compares it with the last text and writes when they differ.
 * The probe takes the same snapshot path with a fresh session, adds the sound devices and prints
 * the result instead of filing it.
 */
#include "quillbay/shell/diagnostics.hpp"

#include <unistd.h>

#include <cstdio>
#include <future>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "platform/capture/sound-server.hpp"
#include "platform/files/files.hpp"
#include "platform/folders/folders.hpp"
#include "platform/host/host-facts.hpp"
#include "platform/host/x11-display.hpp"
#include "platform/ui/active-window.hpp"
#include "platform/ui/application.hpp"
#include "quillbay/design/dudid-geometry.hpp"
#include "quillbay/program/build-settings.hpp"
#include "quillbay/program/perf-probe.hpp"
#include "quillbay/program/permissions.hpp"
#include "quillbay/recording/model/audio-device.hpp"
#include "quillbay/recording/model/session.hpp"
#include "quillbay/shell/dudid-window-controller.hpp"
#include "version/build-version.hpp"

namespace quillbay::shell {

namespace fs = std::filesystem;
using platform::JsonValue;

namespace {

constexpr std::string_view noBundle = "(none — not running from a bundle)";

std::string timestamp(std::chrono::system_clock::time_point when) {
    // Fractions are cut, not rounded: 12:00:05.9 prints as 12:00:05Z. The system clock counts in
    // UTC, so the literal Z holds.
    return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(when));
}

// The snapshot without its time stamp, compact and with sorted keys, to compare.
std::optional<std::string> comparable(const JsonValue& snapshot) {
    // Anything but an object compares as none, and writeNow then drops it.
    if (snapshot.kind() != JsonValue::Kind::object) return std::nullopt;
    JsonValue::Object members;
    // Only the top level is filtered; a "generated" deeper in the tree would count as a change.
    for (const auto& member : snapshot.asObject())
        if (member.first != "generated") members.push_back(member);
    try {
        // The pretty form sorts; its line breaks and indents are the same for equal trees.
        return JsonValue::object(std::move(members)).dumpPrettySorted();
    } catch (const platform::JsonError&) {
        // A tree that cannot be dumped is treated like one that is no object: there is nothing to
        // compare, so nothing is written.
        return std::nullopt;
    }
}

}  // namespace

DiagnosticsFacts DiagnosticsFacts::live() {
    DiagnosticsFacts facts;
    // The application's own connection answers for the display; only a mode without one
    // opens a connection to ask.
    const bool display = platform::ui::applicationHoldsX11Display() || !platform::x11DisplayProblem();
    // The answer about the display is captured by value, so these callbacks keep what was found
    // when live() ran; a display that comes or goes later does not change it.
    facts.isActive = [display] { return display && platform::ui::applicationIsActive(); };
    facts.frontmostApp = [display]() -> std::optional<std::string> {
        if (!display) return std::nullopt;
        return platform::ui::activeWindowClass();
    };
    facts.screens = [display] { return display ? platform::ui::screens() : std::vector<platform::ui::Screen>{}; };
    facts.hotkeys = [display] {
        // A center not made yet has no keys; making it here would start its grab thread and
        // connection long before dictation asks for one.
        const dictation::HotkeyCenter* center = display ? dictation::HotkeyCenter::sharedIfMade() : nullptr;
        return center ? center->bindings() : std::vector<dictation::HotkeyCenter::Binding>{};
    };
    return facts;
}

DiagnosticsWriter::DiagnosticsWriter(std::function<fs::path()> file) : file_(std::move(file)) {}

// Queued jobs hold this object's address and use file_ and lastWritten_, so they have to finish
// before the members go.
DiagnosticsWriter::~DiagnosticsWriter() { flush(); }

void DiagnosticsWriter::write(JsonValue snapshot) {
    // The snapshot moves into the job, which leaves the caller nothing to share with the
    // executor's thread.
    executor_.post([this, snapshot = std::move(snapshot)] { writeNow(snapshot); });
}

void DiagnosticsWriter::flush() {
    // An empty job takes its place behind the writes already queued; when it has run, so have
    // they.
    executor_.run([] {});
}

void DiagnosticsWriter::writeNow(const JsonValue& snapshot) {
    const auto text = comparable(snapshot);
    // lastWritten_ starts as none, which equals no text, so the first usable snapshot is written.
    if (!text || text == lastWritten_) return;
    // Set before writing: a file that cannot be written is not tried again until something changes.
    lastWritten_ = text;
    std::string bytes;
    try {
        // Dumped again with its time stamp. The stamp in the file is thus the moment the content
        // last changed, not the moment of the latest snapshot.
        bytes = snapshot.dumpPrettySorted();
    } catch (const platform::JsonError&) {
        return;
    }
    try {
        // The path is asked for at each write and inside the try, so a folder that cannot be found
        // is swallowed like a write that fails.
        platform::writeFileAtomically(file_(), bytes, platform::Durability::unsynced);
    } catch (const std::exception&) {
        // Nothing reports a failed write: the next change tries again.
    }
}

namespace Diagnostics {

fs::path url() {
    const fs::path folder = platform::applicationSupportFolder() / "Quillbay";
    std::error_code ignored;
    // A folder that cannot be made is not reported here; it shows when a file inside it is
    // written.
    fs::create_directories(folder, ignored);
    return folder / "diagnostics.json";
}

JsonValue snapshot(const Session* session, const DudidWindowController* window, const DiagnosticsFacts& facts) {
    // With the probe off the clock is not read at all. With it on, a build that throws leaves no
    // record.
    if (!PerfProbe::enabled()) return snapshotContents(session, window, facts);
    const double start = PerfProbe::mediaTime();
    JsonValue contents = snapshotContents(session, window, facts);
    PerfProbe::record(PerfProbe::Counter::diagnosticsSnapshot, start, PerfProbe::mediaTime());
    return contents;
}

JsonValue snapshotContents(const Session* session, const DudidWindowController* window, const DiagnosticsFacts& facts) {
    // Made once what never changes while the process runs: made every second, they read their
    // strings back from the program's pages each time.
    static const std::string os = platform::currentOperatingSystemVersion();
    static const std::string bundleID(program::buildSettings().bundleID.empty() ? noBundle : program::buildSettings().bundleID);
    static const std::string bundlePath(program::buildSettings().bundlePath);
    static const std::string fullVersion = version::fullVersion();
    // Calling an empty std::function throws, so these four are tested before use and an unset one
    // reads as false, none or an empty list. facts.now is called untested: it has a default and
    // must not be cleared.
    const bool active = facts.isActive && facts.isActive();
    std::optional<std::string> frontmost = facts.frontmostApp ? facts.frontmostApp() : std::nullopt;

    JsonValue::Array screens;
    if (facts.screens)
        for (const auto& screen : facts.screens()) screens.push_back(DudidGeometry::of(screen).describedForDiagnostics());
    JsonValue::Array hotkeys;
    if (facts.hotkeys)
        for (const auto& binding : facts.hotkeys())
            hotkeys.push_back(JsonValue::object({{"description", JsonValue::string(binding.description)},
                                                 {"registered", JsonValue::boolean(binding.registered)}}));

    // The order here does not matter to the file, whose dump sorts the keys. An active window with
    // an empty class is written as "(none)", the same as no window.
    JsonValue::Object members = {
        {"generated", JsonValue::string(timestamp(facts.now()))},
        {"pid", JsonValue::integer(static_cast<std::int64_t>(::getpid()))},
        {"bundle_id", JsonValue::string(bundleID)},
        {"bundle_path", JsonValue::string(bundlePath)},
        // A tray application without a taskbar entry.
        {"activation_policy", JsonValue::string("accessory")},
        {"is_active", JsonValue::boolean(active)},
        {"frontmost_app", JsonValue::string(frontmost && !frontmost->empty() ? *frontmost : "(none)")},
        {"os", JsonValue::string(os)},
        {"version", JsonValue::string(fullVersion)},
        {"screens", JsonValue::array(std::move(screens))},
        {"hotkeys", JsonValue::array(std::move(hotkeys))},
    };
    // Without a window or session the key is left out, not set to null, so a reader has to test
    // for it.
    if (window) members.emplace_back("window", window->diagnostics());
    if (session) members.emplace_back("session", session->diagnostics());
    return JsonValue::object(std::move(members));
}

JsonValue snapshot(const Session* session, const DudidWindowController* window) {
    // Made at the first call and kept, so the display is looked for once, at the first snapshot,
    // and not again for each one.
    static const DiagnosticsFacts facts = DiagnosticsFacts::live();
    return snapshot(session, window, facts);
}

void write(JsonValue snapshot) {
    // Made at the first write and destroyed at normal process exit, where its destructor still
    // runs the queued writes. The function url is passed, not its result, so the folder is made
    // again if it vanished.
    static DiagnosticsWriter writer(url);
    writer.write(std::move(snapshot));
}

std::string probeDocument() {
    // The snapshot gets a bare pointer; this shared pointer keeps the session alive through the
    // rest of the function.
    const std::shared_ptr<Session> session = Session::make(SessionEffects::live());
    // Copied out of the finished snapshot so that the probe's own members can be added to it.
    JsonValue::Object members = snapshot(session.get(), nullptr).asObject();
    platform::SoundServer& server = *platform::SoundServer::shared();
    JsonValue::Array inputs;
    for (const AudioInputDevice& device : AudioDevice::inputDevices(server))
        inputs.push_back(JsonValue::object({
            {"name", JsonValue::string(device.name)},
            {"uid", JsonValue::string(device.uid)},
            {"sample_rate", JsonValue::number(device.sampleRate)},
            {"device_id", JsonValue::integer(device.rawID)},
        }));
    const bool screenRecording = Permissions::Effects::live().screenRecordingHeld();
    members.emplace_back("screen_recording_permission", JsonValue::boolean(screenRecording));
    members.emplace_back("output_route", JsonValue::string(std::string(rawValue(AudioDevice::defaultOutputRoute(server)))));
    members.emplace_back("output_device", JsonValue::string(AudioDevice::defaultOutputName(server).value_or("(none)")));
    members.emplace_back("input_devices", JsonValue::array(std::move(inputs)));
    return JsonValue::object(std::move(members)).dumpPrettySorted();
}

int runProbe() {
    // Built completely before anything is printed: a failure half way leaves standard output
    // empty, not holding broken JSON.
    std::string document;
    try {
        document = probeDocument();
    } catch (const std::exception&) {
        return 0;  // the probe never fails visibly
    }
    document += '\n';
    std::fwrite(document.data(), 1, document.size(), stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace Diagnostics

}  // namespace quillbay::shell
