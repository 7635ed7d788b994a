#pragma once
// The headless self-checks of the quillbay executable: a real recording filed as a note,
// the live pipeline's throughput over a long feed, one channel's analysis with RTTM files,
// and a dictation replayed from a file. Each prints one JSON verdict with a Boolean "ok"
// (pretty-printed, keys sorted, a line feed after it) and returns the exit status: 0 for
// a pass, 1 otherwise. They run on the main thread and pump the main queue while they
// wait; the blocking work (model loading, the recorder's start and stop, the analysis)
// runs on threads of its own and hands its results back through small locked boxes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json-value.hpp"
#include "platform/ui/geometry.hpp"
#include "quillbay/program/permissions.hpp"
#include "quillbay/recording/model/recorder.hpp"
#include "quillbay/store/quill-store.hpp"
#include "transcription/segment.hpp"

namespace platform {
class MainQueue;
}
namespace quillbay::dictation {
class DictationPill;
}
namespace pipeline {
class ChannelAnalyzer;
class DictationTranscriber;
class DictationVoiceActivity;
}  // namespace pipeline

namespace quillbay::SelfTest {

// 0 for none, else the element at min(count - 1, trunc(fraction * count)) of the sorted values.
float percentile(std::vector<float> values, double fraction);

// A moment the seconds from now; lengths beyond any run (or not a number) are held to a
// billion seconds either way so that the clock arithmetic cannot overflow.
std::chrono::steady_clock::time_point secondsFromNow(double seconds);

// While condition holds and the deadline is ahead, runs the queue for 1/30 s; also leaves
// after a slice once stopAfterSlice holds.
void runLoopWait(platform::MainQueue& queue, const std::function<bool()>& condition,
                 std::chrono::steady_clock::time_point deadline, const std::function<bool()>& stopAfterSlice = {});

// A verdict being built: members in the order set, a key set again keeps its place.
class Verdict {
public:
    void set(std::string_view key, platform::JsonValue value);
    const platform::JsonValue* find(std::string_view key) const;
    // The pretty, sorted text and a line feed; none when a value cannot be written.
    std::optional<std::string> text() const;

private:
    platform::JsonValue::Object members_;
};

// Where a mode's text goes: standard output, flushed after every piece, unless replaced.
struct Console {
    std::function<void(std::string_view)> write;
    static Console standardOutput();
    // Writes the verdict (nothing when it cannot be written); returns 0 when ok, else 1.
    int finish(const Verdict& verdict, bool ok) const;
    // Sets "ok" false and "error" to the text, writes the verdict and returns 1.
    int fail(Verdict& verdict, const std::string& error) const;
};

// What the analysis modes reach outside themselves; tests pass their own.
struct AnalysisEffects {
    platform::MainQueue* mainQueue = nullptr;
    // One channel of a file as 16 kHz mono samples; none when unreadable or out of range.
    std::function<std::optional<std::vector<float>>(std::int64_t channel, const std::filesystem::path& file)> readChannel;
    std::function<std::unique_ptr<pipeline::ChannelAnalyzer>(const std::string& prefix)> makeAnalyzer;
    // The feeder's back-pressure pause.
    std::function<void(std::chrono::steady_clock::duration)> sleep;
    Console console;

    // The main queue, the audio reader, the pipeline's analyzers over the shared models,
    // the steady clock's sleep and standard output.
    static AnalysisEffects live();
};

// Feeds the file looped to the minutes through a microphone and a system analyzer as fast
// as they take it, timing the live panel text's derivation on every update; a progress
// line per ten minutes of audio, then the verdict.
int throughput(const std::string& path, double minutes, const AnalysisEffects& effects = AnalysisEffects::live());

inline constexpr double throughputSampleRate = 16000;
inline constexpr std::size_t throughputChunk = 1600;
inline constexpr double throughputMaxBacklog = 20.0;  // seconds
inline constexpr std::int64_t throughputReportInterval = 9'600'000;  // samples: ten minutes

// The live analysis of one channel as fast as it goes; speakers, airtime, turns and
// segments, optionally written as RTTM (all turns, pruned turns) and a segment list.
int analyzeFile(const std::string& path, std::int64_t channel, const std::optional<std::string>& rttm,
                const std::optional<std::string>& prunedRTTM, const std::optional<std::string>& segments,
                const AnalysisEffects& effects = AnalysisEffects::live());

// One SPEAKER line per turn, the channel field always 1; whitespace in the file id becomes "_".
std::string rttmText(const std::string& fileID, const std::vector<transcription::SpeakerTurn>& turns);
// "start end text" per segment, two decimals.
std::string segmentListText(const std::vector<transcription::Segment>& segments);

// What the file dictation reaches outside itself; tests pass their own.
struct DictationEffects {
    platform::MainQueue* mainQueue = nullptr;
    std::function<std::optional<std::vector<float>>(std::int64_t channel, const std::filesystem::path& file)> readChannel;
    std::function<bool(pipeline::DictationTranscriber&)> prepareTranscriber;
    std::function<bool(pipeline::DictationVoiceActivity&)> prepareVoiceActivity;
    Console console;

    // The shared live models, the voice-activity model where it is looked for.
    static DictationEffects live();
};

// Channel 0 replayed through the dictation's transcriber, voice detector and silence gate.
int dictateFile(const std::string& path, bool printText, const DictationEffects& effects = DictationEffects::live());

// What the pill check reaches outside itself; tests pass their own.
struct PillCheckEffects {
    platform::MainQueue* mainQueue = nullptr;
    // The main screen's visible frame; none without a main screen.
    std::function<std::optional<platform::ui::Rect>()> mainScreenFrame;
    std::function<std::unique_ptr<dictation::DictationPill>()> makePill;
    // Delivers the windows' pending events after each slice of the wait.
    std::function<void()> processWindowEvents;
    Console console;

    // The X display's primary screen and the live pill; none when there is no display.
    static std::optional<PillCheckEffects> live();
};

inline constexpr double pillSettleSeconds = 0.2;
inline constexpr double pillMinimumSide = 20;

// The dictation pill on the screen in five states, each checked for a sensible size inside
// the main screen's visible frame, visible and not transparent.
int pillCheck(const PillCheckEffects& effects);
// The live one; without an X display the verdict says so.
int pillCheck();

// What the recording self-test reaches outside itself; tests pass their own.
struct RecordingEffects {
    platform::MainQueue* mainQueue = nullptr;
    // The microphone's authorisation as it stands, without asking.
    std::function<Permissions::Access()> microphoneAccess;
    // Asks when not determined; blocks until answered.
    std::function<Permissions::Access()> requestMicrophone;
    // Whether the screen (and with it the computer's own audio) may be captured; never asks.
    std::function<bool()> screenCapturePreflight;
    std::function<QuillStore()> resolveStore;
    std::function<std::unique_ptr<Recorder>(const std::filesystem::path& inbox, const std::string& stem,
                                            Recorder::Options options)>
        makeRecorder;
    std::function<std::filesystem::path()> temporaryFolder;
    Console console;
    double startTimeoutSeconds = 20;
    // Told the start request, as the recorder's trace tells its own steps.
    std::function<void(const char* step)> trace;

    // The sound server's answer, the X display, QUILL_HOME or the home folder, the live
    // recorder, the system temporary folder and standard output.
    static RecordingEffects live();
};

inline constexpr double tooShortSeconds = 0.25;

// Records for the seconds into the store's inbox, files the recording as a note (in a fresh
// temporary store unless QUILL_HOME chose the store) and measures the capture chain.
int run(double seconds, bool keep, bool captureScreen, const RecordingEffects& effects = RecordingEffects::live());

}  // namespace quillbay::SelfTest
