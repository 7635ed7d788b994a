/*
 * Takes one recording from the microphone question to a filed note and gathers what it measured in
 * a Verdict; the waiting, verdict and console helpers here also serve the throughput mode. run
 * goes in a fixed order: permission, store, start, metering, stop, measurements, note, leftover
 * recordings, cleanup. Calls that block run on a Worker that puts its answer in a Handoff, while
 * the calling thread pumps the main queue through runLoopWait. A failure up to the stop returns
 * early through Console::fail; later ones go into the verdict and decide ok at the end.
 */
#include "quillbay/checks/self-test.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <system_error>

#include "pipeline/note-writer.hpp"
#include "platform/audio/audio-file.hpp"
#include "platform/concurrency/main-queue.hpp"
#include "platform/random/uuid.hpp"
#include "platform/time/time-zone.hpp"
#include "quillbay/checks/handoff.hpp"
#include "quillbay/recording/model/meter-level.hpp"
#include "quillbay/recording/model/start-trace.hpp"
#include "tarnwick/ingest/inbox-handover.hpp"
#include "tarnwick/ingest/ingest-recordings.hpp"
#include "transcription/nemotron-segments.hpp"
#include "transcription/timecode.hpp"

namespace quillbay::SelfTest {

namespace fs = std::filesystem;
using platform::JsonValue;
using Clock = std::chrono::steady_clock;

namespace {

// Seconds the queue runs per turn. run also passes it to MeterBallistics::step as the elapsed
// time, so a change alters both how often conditions are checked and how the meter moves.
constexpr double slice = 1.0 / 30;
// The longest that throwAway waits for a timed-out call to end before it gives up ownership of the
// recorder.
constexpr double abandonGraceSeconds = 10;

std::string errorText(const std::exception& error) {
    // Filesystem errors are system_errors too, so a failed folder creation yields the bare system
    // message without the path; run adds the path itself.
    if (const auto* code = dynamic_cast<const std::system_error*>(&error)) return code->code().message();
    return error.what();
}

JsonValue strings(const std::vector<std::string>& values) {
    JsonValue::Array array;
    for (const std::string& value : values) array.push_back(JsonValue::string(value));
    return JsonValue::array(std::move(array));
}

JsonValue optionalNumber(const std::optional<double>& value) {
    // A missing measurement becomes a default JsonValue, so its key still appears in the verdict.
    return value ? JsonValue::number(*value) : JsonValue();
}

std::int64_t fileBytes(const std::optional<fs::path>& file) {
    if (!file) return 0;
    std::error_code error;
    const auto size = fs::file_size(*file, error);
    // No file, a failed size query and a size beyond int64_t all give 0, so a zero in the verdict
    // does not tell them apart. The range test keeps the cast from turning negative.
    if (error || size > static_cast<std::uintmax_t>(std::numeric_limits<std::int64_t>::max())) return 0;
    return static_cast<std::int64_t>(size);
}

}  // namespace

Clock::time_point secondsFromNow(double seconds) {
    // NaN is handled first because clamp would pass it through and its conversion to clock ticks
    // is undefined. A billion seconds is 1e18 nanoseconds, within the 9.2e18 or so that a signed
    // 64-bit count holds.
    const double held = std::isnan(seconds) ? 0 : std::clamp(seconds, -1e9, 1e9);
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(held));
}

float percentile(std::vector<float> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // With ten values, 0.5 gives index 5, the sixth smallest, and 0.9 gives index 9, the largest;
    // a fraction of 1 gives 10, which is clamped back to 9.
    const double index = std::trunc(fraction * static_cast<double>(values.size()));
    // Relies on the empty check above: with a size of 0 the unsigned subtraction would wrap to a
    // huge index.
    const double last = static_cast<double>(values.size() - 1);
    // A negative or non-numeric fraction takes the first element.
    const double held = std::isnan(index) ? 0 : std::clamp(index, 0.0, last);
    return values[static_cast<std::size_t>(held)];
}

void runLoopWait(platform::MainQueue& queue, const std::function<bool()>& condition, Clock::time_point deadline,
                 const std::function<bool()>& stopAfterSlice) {
    // The condition means "keep waiting" and is tested before the first slice, so a result that is
    // already there returns without running the queue. The return does not say whether the
    // condition or the deadline ended the wait, so callers test again, and the wait can overshoot
    // the deadline by about a slice.
    while (condition() && Clock::now() < deadline) {
        queue.runFor(slice);
        if (stopAfterSlice && stopAfterSlice()) return;
    }
}

void Verdict::set(std::string_view key, JsonValue value) {
    // Searching first keeps the keys unique, so that Console::fail can set ok on a verdict that
    // already has one and it is still written once.
    for (auto& [name, member] : members_) {
        if (name == key) {
            member = std::move(value);
            return;
        }
    }
    members_.emplace_back(std::string(key), std::move(value));
}

// The pointer leads into members_: a later set may overwrite the value or, by adding a key, move
// it, so use it before changing the verdict.
const JsonValue* Verdict::find(std::string_view key) const {
    for (const auto& [name, member] : members_)
        if (name == key) return &member;
    return nullptr;
}

std::optional<std::string> Verdict::text() const {
    try {
        // Keys are sorted on writing, so the order of the set calls does not show in the output.
        return JsonValue::object(members_).dumpPrettySorted() + "\n";
    } catch (const platform::JsonError&) {
        return std::nullopt;
    }
}

Console Console::standardOutput() {
    return {[](std::string_view text) {
        // The length is passed explicitly because a string_view need not end in a zero byte.
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }};
}

int Console::finish(const Verdict& verdict, bool ok) const {
    // The status follows ok alone, not whether the text could be written. The caller sets the "ok"
    // member itself and must keep it in step with the argument.
    if (auto text = verdict.text()) write(*text);
    return ok ? 0 : 1;
}

int Console::fail(Verdict& verdict, const std::string& error) const {
    // Members set earlier stay, so a failed run still shows how far it came.
    verdict.set("ok", JsonValue::boolean(false));
    verdict.set("error", JsonValue::string(error));
    return finish(verdict, false);
}

RecordingEffects RecordingEffects::live() {
    RecordingEffects live;
    // The queue and the trace are fetched at once, while permissions, store, recorder and
    // temporary folder are looked up when run calls for them.
    live.mainQueue = &platform::MainQueue::shared();
    live.microphoneAccess = [] { return Permissions::Effects::live().microphone(); };
    live.requestMicrophone = Permissions::requestMicrophone;
    live.screenCapturePreflight = [] { return Permissions::Effects::live().screenRecordingHeld(); };
    live.resolveStore = [] { return QuillStore::resolve(); };
    live.makeRecorder = [](const fs::path& inbox, const std::string& stem, Recorder::Options options) {
        return std::make_unique<Recorder>(inbox, stem, options, RecorderEffects::live());
    };
    live.temporaryFolder = [] { return fs::temp_directory_path(); };
    live.console = Console::standardOutput();
    live.trace = liveStartTrace();
    return live;
}

// Needs effects.mainQueue and the functions in effects to be set, except trace, which is tested
// before its call. Returns 0 when the final ok holds, else 1.
int run(double seconds, bool keep, bool captureScreen, const RecordingEffects& effects) {
    platform::MainQueue& queue = *effects.mainQueue;
    Verdict verdict;
    auto fail = [&](const std::string& text) { return effects.console.fail(verdict, text); };
    verdict.set("seconds_requested", JsonValue::number(seconds));

    if (effects.trace) effects.trace("click");
    Permissions::Access access = effects.microphoneAccess();
    if (access == Permissions::Access::notDetermined) {
        auto answer = std::make_shared<Handoff<Permissions::Access>>();
        // The worker holds its own share of the answer and its own copy of the request, so a reply
        // that comes after the wait has ended still finds both alive.
        Worker asking([answer, request = effects.requestMicrophone] { answer->put(request()); });
        runLoopWait(queue, [&] { return !answer->has(); }, secondsFromNow(60));
        // No reply within 60 seconds leaves the access at notDetermined, which the check below
        // turns into a failure.
        access = answer->get().value_or(Permissions::Access::notDetermined);
    }
    const std::string accessText(Permissions::rawValue(access));
    verdict.set("microphone", JsonValue::string(accessText));
    if (access != Permissions::Access::granted) return fail("microphone access is " + accessText);

    verdict.set("screen_recording_permission", JsonValue::boolean(effects.screenCapturePreflight()));
    verdict.set("capture_screen_requested", JsonValue::boolean(captureScreen));

    const QuillStore store = effects.resolveStore();
    verdict.set("store_root", JsonValue::string(store.root.string()));
    try {
        store.ensureInbox();
    } catch (const std::exception& error) {
        return fail("cannot create " + store.inbox().string() + ": " + errorText(error));
    }

    const auto startDate = std::chrono::system_clock::now();
    // The stem names the recording here and, further down, the audio and sidecar in the note's
    // store, so the files of one recording can be matched by name.
    const std::string stem = store.freeStem(QuillStore::stem(startDate));
    // The computer's own audio is asked for whenever the screen permission is held, even if the
    // caller wants no video.
    const Recorder::Options options{.captureScreen = captureScreen, .systemAudio = effects.screenCapturePreflight()};
    std::unique_ptr<Recorder> recorder = effects.makeRecorder(store.inbox(), stem, options);
    // Shared ownership, because a recorder released by throwAway keeps its callbacks after run has
    // returned; references to locals would dangle.
    auto updates = std::make_shared<std::int64_t>(0);
    auto modelNote = std::make_shared<std::string>();
    recorder->onTranscript = [updates](const transcription::LiveTranscriptDerived&) { ++*updates; };
    recorder->onModelNote = [modelNote](const std::string& note) { *modelNote = note; };
    recorder->onFileFailed = [](const std::string& warning) { std::fprintf(stderr, "recording warning: %s\n", warning.c_str()); };

    // The check's partial recording must not stay in the inbox to be filed later: it is
    // abandoned now, and again once the call that timed out has ended (a late start opens
    // its files). A call that does not end within the grace keeps the recorder, which is
    // then left to the process's end.
    auto throwAway = [&](std::unique_ptr<Recorder>& stuck, Worker& call) {
        stuck->abandon();
        runLoopWait(queue, [&] { return !call.done(); }, secondsFromNow(abandonGraceSeconds));
        if (!call.done()) {
            (void)stuck.release();
            return;
        }
        // The call must be over before the second abandon and the recorder's destruction, since it
        // works on the same recorder through a raw pointer.
        call.join();
        stuck->abandon();
    };

    // A sample rate means the start succeeded; without one, error holds the reason.
    struct StartResult {
        std::optional<double> sampleRate;
        std::string error;
    };
    auto started = std::make_shared<Handoff<StartResult>>();
    {
        // The worker gets a raw pointer, so the recorder has to outlive the call: either the join
        // below or throwAway sees to that.
        Worker starting([started, recorder = recorder.get()] {
            try {
                started->put({recorder->start().sampleRate, {}});
            } catch (const std::exception& error) {
                // Passing the error on as a result ends the wait at once; otherwise it would run
                // until the timeout.
                started->put({std::nullopt, errorText(error)});
            }
        });
        runLoopWait(queue, [&] { return !started->has(); }, secondsFromNow(effects.startTimeoutSeconds));
        if (!started->has()) {
            throwAway(recorder, starting);
            return fail("start timed out");
        }
        starting.join();
    }
    // The Handoff is known to be filled here, as the branch without an answer has returned.
    const StartResult start = *started->get();
    if (!start.sampleRate) return fail(start.error.empty() ? "start timed out" : start.error);
    verdict.set("mic_sample_rate", JsonValue::number(*start.sampleRate));

    // Record, sampling the meter between slices.
    std::vector<float> meterSamples, dbfsSamples;
    float meter = 0;
    const Clock::time_point end = secondsFromNow(seconds);
    const Clock::time_point hardEnd = secondsFromNow(seconds + 1);
    // Zero or negative seconds skip the metering, and the sample vectors stay empty.
    if (Clock::now() < end) {
        while (Clock::now() < hardEnd) {
            queue.runFor(slice);
            const Recorder::MeterReading reading = recorder->takeMeterReading();
            // The meter carries over from slice to slice, so a sample depends on the earlier
            // readings as well as on the newest one.
            meter = MeterBallistics::step(meter, reading.level, slice);
            meterSamples.push_back(meter);
            // An RMS of 1 gives 0 dB and 0.1 gives -20. At 1e-7 the formula reaches -140, so the
            // floor joins on without a jump and log10 is not given a zero.
            dbfsSamples.push_back(reading.micRMS > 1e-7f ? 20.0f * std::log10(reading.micRMS) : -140.0f);
            if (Clock::now() >= end) break;
        }
    }

    auto stopped = std::make_shared<Handoff<std::optional<Recorder::Outcome>>>();
    {
        Worker stopping([stopped, recorder = recorder.get()] { stopped->put(recorder->stop()); });
        // The allowance grows with the recording: 60 seconds give 126 + 15 = 141, and 600 seconds
        // give 276.
        runLoopWait(queue, [&] { return !stopped->has(); }, secondsFromNow(seconds > 0 ? 126 + seconds * 0.25 : 126));
        if (!stopped->has()) {
            throwAway(recorder, stopping);
            return fail("stop timed out");
        }
        stopping.join();
    }
    // Callbacks the stop posted last.
    queue.runPending();
    const std::optional<Recorder::Outcome> stoppedOutcome = *stopped->get();
    // stop can also hand back no outcome of its own accord; that is reported with the same text as
    // a wait that ran out.
    if (!stoppedOutcome) return fail("stop timed out");
    const Recorder::Outcome& outcome = *stoppedOutcome;

    verdict.set("duration_sec", JsonValue::number(outcome.duration));
    verdict.set("saw_mic_signal", JsonValue::boolean(outcome.sawMicSignal));
    verdict.set("saw_system_audio", JsonValue::boolean(outcome.sawSystemAudio));
    verdict.set("caveats", strings(outcome.caveats));
    // Without a video the name is empty and the size 0, so both keys are present either way.
    verdict.set("video_file", JsonValue::string(outcome.video ? outcome.video->filename().string() : ""));
    verdict.set("video_bytes", JsonValue::integer(fileBytes(outcome.video)));
    verdict.set("transcript_updates", JsonValue::integer(*updates));
    verdict.set("transcript", JsonValue::string(outcome.transcript.noteText()));
    verdict.set("speakers", JsonValue::integer(static_cast<std::int64_t>(outcome.transcript.distinctSpeakers())));
    // max_element of an empty range returns its end, which must not be dereferenced, hence the
    // fallback.
    verdict.set("meter_max", JsonValue::number(meterSamples.empty() ? 0.0f : *std::max_element(meterSamples.begin(), meterSamples.end())));
    verdict.set("meter_p50", JsonValue::number(percentile(meterSamples, 0.5)));
    verdict.set("meter_p90", JsonValue::number(percentile(meterSamples, 0.9)));
    verdict.set("mic_dbfs_p50", JsonValue::number(percentile(dbfsSamples, 0.5)));
    verdict.set("mic_dbfs_p90", JsonValue::number(percentile(dbfsSamples, 0.9)));
    verdict.set("mic_dbfs_max", JsonValue::number(dbfsSamples.empty() ? -140.0f : *std::max_element(dbfsSamples.begin(), dbfsSamples.end())));
    const MicSource::Diagnostics diagnostics = recorder->micDiagnostics();
    verdict.set("mic_buffers", JsonValue::integer(diagnostics.buffers));
    verdict.set("mic_config_changes", JsonValue::integer(diagnostics.configurationChanges));
    verdict.set("mic_first_config_change_after", optionalNumber(diagnostics.firstConfigurationChangeAfter));
    verdict.set("engine_running_at_stop", JsonValue::boolean(diagnostics.engineRunning));
    verdict.set("mic_restarts", JsonValue::integer(diagnostics.restarts));
    verdict.set("only_digital_silence", JsonValue::boolean(outcome.onlyDigitalSilence));
    verdict.set("model_note", JsonValue::string(*modelNote));
    verdict.set("prepare_seconds", optionalNumber(recorder->modelsReadySeconds()));

    // Both stay 0 when the audio file cannot be opened, and the channel test at the end then fails
    // the check.
    std::int64_t fileChannels = 0;
    double fileSeconds = 0;
    try {
        const platform::AudioFile file(outcome.audio);
        fileChannels = file.processingFormat().channelCount();
        // Length over sample rate: 480000 at 48000 Hz gives 10 seconds.
        fileSeconds = static_cast<double>(file.length()) / file.processingFormat().sampleRate();
    } catch (const platform::AudioFileError&) {
    }
    verdict.set("file", JsonValue::string(outcome.audio.string()));
    verdict.set("file_channels", JsonValue::integer(fileChannels));
    verdict.set("file_seconds", JsonValue::number(fileSeconds));

    std::optional<fs::path> temporaryRoot;
    QuillStore noteStore = store;
    // The recording was made in store in either case; just the note goes elsewhere. A set
    // temporaryRoot also marks what the cleanup may delete, so a store chosen by the environment
    // is not removed.
    if (!store.fromEnvironment) {
        temporaryRoot = effects.temporaryFolder() / ("quillbay-selftest-" + platform::Uuid::random().text());
        noteStore = QuillStore{*temporaryRoot, false};
    }
    verdict.set("note_store_root", JsonValue::string(noteStore.root.string()));

    std::optional<std::string> noteError;
    bool noteWritten = false;
    // The first matching reason wins, so a silent recording that is also short is reported as
    // silent. A file failure with some seconds kept passes this test and can still be filed.
    if (outcome.fileFailure && !(outcome.keptSeconds > 0)) {
        noteError = "Nothing was recorded: " + *outcome.fileFailure + ".";
    } else if (outcome.onlyDigitalSilence) {
        noteError = "The microphone delivered only digital silence — it may be muted, or Quillbay may not have microphone access.";
    } else if (outcome.duration <= tooShortSeconds) {
        noteError = "the recording was too short to file";
    } else {
        std::string text = outcome.transcript.noteText();
        // Caveats follow the transcript after a blank line, separated by spaces: "a" and "b"
        // become "a b". An empty transcript stays empty and does not turn into a note text made of
        // caveats.
        if (!text.empty() && !outcome.caveats.empty()) {
            text += "\n\n";
            for (std::size_t i = 0; i < outcome.caveats.size(); ++i) text += (i ? " " : "") + outcome.caveats[i];
        }
        const std::string engine = outcome.transcript.isEmpty() ? "" : std::string(transcription::nemotronLiveEngineName);
        // One id goes into both the sidecar and the note, which ties the two together.
        const std::string recordingID = platform::Uuid::random().text();
        try {
            noteStore.ensureInbox();
            QuillStore::Sidecar sidecar{recordingID, startDate, outcome.duration, outcome.sawMicSignal,
                                        outcome.transcript.flatText(), engine};
            const fs::path audio = noteStore.inbox() / (stem + outcome.audio.extension().string());
            const fs::path sidecarFile = noteStore.inbox() / (stem + ".json");
            // Has to come before the note is written, because the recording given to NoteWriter
            // names the audio and sidecar at these places.
            tarnwick::commitInboxRecording(outcome.audio, audio, sidecarFile, sidecar.dictionary().dumpPrettySorted());
            pipeline::NoteWriter::Recording recording;
            recording.audio = audio;
            recording.sidecar = sidecarFile;
            recording.transcript = std::move(text);
            recording.startedAt = startDate;
            recording.durationSec = outcome.duration;
            recording.recordingID = recordingID;
            recording.engine = engine;
            recording.hasSystemChannel = true;
            recording.video = outcome.video;
            const pipeline::NoteWriter::WriteResult result = pipeline::NoteWriter::write(noteStore.root, recording);
            if (const auto* written = std::get_if<pipeline::NoteWriter::Written>(&result)) {
                verdict.set("note_path", JsonValue::string(written->notePath));
                noteWritten = true;
            } else {
                noteError = std::get<pipeline::NoteWriter::WriteError>(result).description();
            }
        } catch (const std::exception& error) {
            noteError = errorText(error);
            if (outcome.fileFailure) {
                // The audio stays where it is, and the next ingest files it.
                *noteError += "; " + transcription::Timecode::format(outcome.keptSeconds) + " of the recording is kept in " +
                              outcome.audio.string();
            }
        }
    }
    // Present when something kept the note from being written, while note_written is set in both
    // cases.
    if (noteError) verdict.set("note_error", JsonValue::string(*noteError));
    verdict.set("note_written", JsonValue::boolean(noteWritten));

    // A check killed before it could file its recording left it hidden in the inbox: it is
    // filed now, into the store it was recorded into, once this check's own recording is
    // done so that it never holds up a start.
    try {
        // The empty callback drops the messages, and a failure here does not touch ok: leftovers
        // of another run do not decide this check.
        tarnwick::fileRecordingsACrashLeft(tarnwick::Store(store.root), tarnwick::inboxSettleSeconds,
                                           platform::TimeZone::current(), [](std::string_view) {});
    } catch (const std::exception&) {
        // Left for the tray app's launch and the next `quill ingest recordings`.
    }

    // Caveats are plain text, so the pass depends on this wording; rephrasing the recorder's
    // caveat without changing this search would let an unfinished recording through.
    const bool unfinished = std::any_of(outcome.caveats.begin(), outcome.caveats.end(),
                                        [](const std::string& caveat) { return caveat.find("did not finish") != std::string::npos; });
    // One second may be missing: a request for 10 seconds passes from 9 seconds of audio on.
    const bool ok = fileChannels == 2 && fileSeconds >= seconds - 1 && noteWritten && !unfinished;
    verdict.set("ok", JsonValue::boolean(ok));

    // Cleanup errors are dropped so they cannot change the result. Removing a file that is already
    // gone is no error either, so the audio may have been moved by the commit.
    std::error_code ignored;
    if (keep) {
        if (temporaryRoot) verdict.set("kept_store", JsonValue::string(temporaryRoot->string()));
    } else {
        if (temporaryRoot) fs::remove_all(*temporaryRoot, ignored);
        fs::remove(outcome.audio, ignored);
        if (outcome.video) fs::remove(*outcome.video, ignored);
    }
    return effects.console.finish(verdict, ok);
}

}  // namespace quillbay::SelfTest
