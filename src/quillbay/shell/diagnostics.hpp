#pragma once
// The running application's description of itself, diagnostics.json: a snapshot of the
// process, its screens, hot keys and recording session, built on the main thread and
// written from a background queue only when something besides its time stamp changed.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/concurrency/serial-executor.hpp"
#include "platform/json/json-value.hpp"
#include "platform/ui/screens.hpp"
#include "quillbay/dictation/model/hotkey-center.hpp"

namespace quillbay {
class DudidWindowController;
class Session;
}

namespace quillbay::shell {

// What a snapshot reads of the process and the desktop; tests pass their own.
struct DiagnosticsFacts {
    std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
    std::function<bool()> isActive;
    // The WM_CLASS of the active window; none without one.
    std::function<std::optional<std::string>()> frontmostApp;
    std::function<std::vector<platform::ui::Screen>()> screens;
    std::function<std::vector<dictation::HotkeyCenter::Binding>()> hotkeys;

    // Without an X display there are no screens, hot keys or active window.
    static DiagnosticsFacts live();
};

// Writes snapshots to one file, in the order they are handed in, skipping one whose content
// apart from "generated" equals the last written.
class DiagnosticsWriter {
public:
    explicit DiagnosticsWriter(std::function<std::filesystem::path()> file);
    // Runs the writes still queued.
    ~DiagnosticsWriter();
    DiagnosticsWriter(const DiagnosticsWriter&) = delete;
    DiagnosticsWriter& operator=(const DiagnosticsWriter&) = delete;

    // Any thread; returns at once.
    void write(platform::JsonValue snapshot);
    // Waits until every write handed in so far has run.
    void flush();

private:
    void writeNow(const platform::JsonValue& snapshot);

    std::function<std::filesystem::path()> file_;
    std::optional<std::string> lastWritten_;  // touched only on executor_
    platform::SerialExecutor executor_;
};

namespace Diagnostics {

// $XDG_DATA_HOME/Quillbay/diagnostics.json; the folder is made when missing.
std::filesystem::path url();
// Main thread. "window" and "session" are there when given; "library" is never present (the
// library has no diagnostics of its own). Each build is timed by the performance probe
// while it is on.
platform::JsonValue snapshot(const Session* session, const DudidWindowController* window, const DiagnosticsFacts& facts);
// The same untimed.
platform::JsonValue snapshotContents(const Session* session, const DudidWindowController* window,
                                     const DiagnosticsFacts& facts);
platform::JsonValue snapshot(const Session* session, const DudidWindowController* window);
// Through the process's one writer to url().
void write(platform::JsonValue snapshot);

// The --probe document: the snapshot of a fresh session, the screen-recording grant and the
// sound server's devices. Pretty-printed with sorted keys.
std::string probeDocument();
// Prints the probe document; always 0.
int runProbe();

}  // namespace Diagnostics

}  // namespace quillbay::shell
