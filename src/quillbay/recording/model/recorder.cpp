/*
 * Records the microphone and, where the plan allows, system audio and the screen, while analyzers
 * turn both lanes into a live transcript. Source callbacks post their buffers to the mix queue,
 * where the mixer joins the lanes into frames and handle writes them, meters them and feeds the
 * analyzers. Watchdogs, caveats and listener callbacks run on the main queue, and slow work runs
 * on the threads in tasks_. State that crosses threads sits behind stateLock_, meterLock_ or
 * tasksLock_. A recording is started once and then ended by stop, which returns an Outcome, or by
 * abandon, which deletes its files.
 */
#include "quillbay/recording/model/recorder.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <future>
#include <system_error>

#include "pipeline/channel-analyzer.hpp"
#include "pipeline/stream-resampler.hpp"
#include "platform/audio/audio-file.hpp"
#include "quillbay/program/permissions.hpp"
#include "quillbay/recording/model/audio-device.hpp"
#include "quillbay/recording/model/recording-texts.hpp"
#include "quillbay/recording/model/start-trace.hpp"
#include "quillbay/store/quill-store.hpp"
#include "tarnwick/vocabulary/vocabulary.hpp"
#include "transcription/model-catalogue.hpp"
#include "transcription/timecode.hpp"

namespace quillbay {

namespace {

constexpr double lagSeconds = 0.5;
constexpr std::size_t analysisBatch = 1600;  // 0.1 s at 16 kHz
// Compared in runStop with the largest absolute sample of the whole recording, so one sample of
// 0.06 is enough to count a lane as heard, while a lane that peaks at 0.05 counts as not heard.
constexpr float signalPeak = 0.06f;

const std::string notGranted = "System audio was not captured: Screen Recording is not granted.";
const std::string onTheSpeakers = Recorder::playbackIntoTheRoom;
const std::string screenNotStarted = "The screen recording could not be started.";
const std::string screenSizeChanged =
    "The screen size changed before capture started; the screen recording may be letterboxed.";
const std::string micNoAudio = "The microphone delivered no audio.";
const std::string micDigitalSilence =
    "The microphone delivered only digital silence \u2014 it may be muted, or Quillbay may not have microphone access.";

struct LanePeaks {
    float peak = 0;
    float rms = 0;
};

LanePeaks measure(const std::vector<float>& samples) {
    LanePeaks lane;
    float squares = 0;
    for (float sample : samples) {
        lane.peak = std::max(lane.peak, std::fabs(sample));
        squares += sample * sample;
    }
    lane.rms = std::sqrt(squares / float(std::max<std::size_t>(samples.size(), 1)));
    return lane;
}

// The pipeline's stream resampler behind the recorder's narrow face.
class PipelineResampler final : public LaneResampler {
public:
    PipelineResampler(double from, double to) : resampler_(from, to) {}
    std::vector<float> convert(std::span<const float> samples) override { return resampler_.convert(samples); }

private:
    pipeline::StreamResampler resampler_;
};

}  // namespace

// These are the very sentences startSystemLane notes when system audio is switched off or the plan
// refuses it. Whoever looks a caveat up here matches the exact text, so both places must go on
// using the same constants.
const std::set<std::string>& Recorder::expectedCaveats() {
    static const std::set<std::string> expected{notGranted, onTheSpeakers};
    return expected;
}

RecorderEffects RecorderEffects::live() {
    RecorderEffects live;
    live.soundServer = platform::SoundServer::shared();
    live.screenGrabber = platform::makeX11ScreenGrabber();
    live.mainQueue = &platform::MainQueue::shared();
    live.scheduler = platform::Scheduler::shared();
    // The lambdas capture their own copies of the server and grabber handles, not the local they
    // are stored in, which is gone from this scope once it is returned.
    live.outputRoute = [server = live.soundServer] { return AudioDevice::defaultOutputRoute(*server); };
    live.mainDisplay = [grabber = live.screenGrabber]() -> std::optional<platform::ScreenDisplay> {
        // A grabber error and an empty display list both end as none, which start turns into the
        // caveat that the screen recording could not be started.
        try {
            auto displays = grabber->displays();
            if (!displays.empty()) return displays.front();
        } catch (const platform::ScreenGrabberError&) {
        }
        return std::nullopt;
    };
    live.makeAnalyzer = [](const std::string& prefix) {
        return pipelineLaneAnalyzer(std::make_unique<pipeline::ChannelAnalyzer>(prefix));
    };
    live.makeResampler = [](double from, double to) { return std::make_unique<PipelineResampler>(from, to); };
    live.aliases = [] {
        return transcription::VocabularyRescoring::aliasReplacements(tarnwick::Vocabulary::load(QuillStore::resolve().root, 1));
    };
    live.microphoneAuthorized = [server = live.soundServer] {
        return Permissions::microphoneAccess(*server) == Permissions::Access::granted;
    };
    live.liveModelsMissing = []() -> std::optional<std::string> {
        if (transcription::SonavelModelProvisioning().isDownloaded(transcription::ModelFeature::live)) return std::nullopt;
        return std::string(recording::texts::liveModelNotDownloaded);
    };
    live.trace = liveStartTrace();
    return live;
}

// Files are only named here and get created in start; the stem "call" gives ".call.part.m4a". The
// resamplers and analyzers are built through effects_, so effects_ must stay declared before them
// in the class: members initialise in declaration order, and the parameter has been moved from.
Recorder::Recorder(const std::filesystem::path& inbox, const std::string& stem, Options options, RecorderEffects effects)
    : audioURL_(inbox / ("." + stem + ".part.m4a")),
      options_(options),
      effects_(std::move(effects)),
      mixer_(sampleRate, frameLength, lagSeconds, options.systemAudio),
      micAnalysis_(effects_.makeResampler(sampleRate, 16000)),
      systemAnalysis_(effects_.makeResampler(sampleRate, 16000)),
      micAnalyzer_(effects_.makeAnalyzer("mic:")),
      systemAnalyzer_(effects_.makeAnalyzer("sys:")),
      startedAt_(effects_.now()),
      mic_(effects_.soundServer, *effects_.mainQueue) {
    // A movie is planned only when system audio is asked for as well; without a videoURL_, start
    // makes no video writer and videoArrived drops its frames.
    if (options.captureScreen && options.systemAudio) videoURL_ = inbox / ("." + stem + ".screen.part.mov");
}

Recorder::~Recorder() {
    // Jobs posted through onMain and the watchdog hold life_ weakly, so from here on those still
    // waiting in the main queue do nothing instead of reaching a recorder that is going away.
    life_.reset();
    mic_.stop();
    std::shared_ptr<SystemSource> system;
    {
        std::lock_guard guard(stateLock_);
        system = system_;
    }
    if (system) system->stop();
    std::vector<std::jthread> tasks;
    {
        std::lock_guard guard(tasksLock_);
        // The threads are taken out under the lock but joined after it is released, so that the
        // joins don't hold up anyone who needs tasksLock_.
        tasks = std::move(tasks_);
    }
    // Every task is asked to stop before the first join, so they wind down side by side; clear
    // then joins each one, as the destructor of a jthread does.
    for (auto& task : tasks) task.request_stop();
    tasks.clear();
    // A start that was still running has now installed its streams: they stop before the
    // mix queue they feed goes.
    {
        std::lock_guard guard(stateLock_);
        system = system_;
    }
    if (system) system->stop();
}

// The job runs later, on the main queue, and only if life_ still exists when its turn comes.
// Callers therefore capture values and not references to their locals.
void Recorder::onMain(std::function<void()> job) {
    std::weak_ptr<char> life = life_;
    effects_.mainQueue->post([life, job = std::move(job)] {
        if (life.lock()) job();
    });
}

// Keeps caveats in the order they were first told and drops exact repeats: micNoAudio from the
// watchdog and again from runStop appears once. It takes stateLock_ itself, so it must not be
// called with that lock held.
void Recorder::note(const std::string& sentence) {
    std::lock_guard guard(stateLock_);
    if (std::find(caveats_.begin(), caveats_.end(), sentence) == caveats_.end()) caveats_.push_back(sentence);
}

std::vector<std::string> Recorder::caveats() {
    std::lock_guard guard(stateLock_);
    return caveats_;
}

std::string Recorder::elapsedText() {
    std::lock_guard guard(meterLock_);
    return transcription::Timecode::format(elapsed_);
}

void Recorder::trace(const char* step) {
    if (effects_.trace) effects_.trace(step);
}

Recorder::Started Recorder::start() {
    trace("recorder start");
    {
        std::lock_guard guard(stateLock_);
        // Set again here because the recorder may be built well before it starts. The time to
        // models ready and the one-second test for missing audio in runStop both count from this
        // moment.
        startedAt_ = effects_.now();
    }
    // The microphone first: every slower step below runs while it already records.
    // The sources stop before the recorder goes, so their callbacks may hold it plainly.
    mic_.onSamples = [this](std::vector<float> samples, std::optional<double> hostSeconds) {
        // The callback only hands the buffer over. The mixer, resamplers and silence trackers have
        // no lock of their own and rely on being used on the mix queue.
        mixQueue_.post([this, samples = std::move(samples), hostSeconds]() mutable {
            micArrived(std::move(samples), hostSeconds);
        });
    };
    mic_.onStopped = [this](const std::string& reason) { micStopped(reason); };
    mic_.onRestarted = [this](MicSource::Started started) { micRestarted(started); };
    const MicSource::Started started = mic_.start();
    trace("stream connected");
    auto resampler = effects_.makeResampler(started.sampleRate, sampleRate);
    mixQueue_.run([&] {
        micResampler_ = std::move(resampler);
        micRate_ = started.sampleRate;
        micEngineSilence_ = {};
        // The list is emptied before the replay, and micResampler_ is already set, so micArrived
        // processes these buffers instead of storing them again. Doing it inside this job puts
        // them ahead of buffers still waiting in the queue.
        for (auto& [samples, hostSeconds] : std::exchange(micEarly_, {})) micArrived(std::move(samples), hostSeconds);
    });

    // Loaded without holding the lock, so that the slow part keeps nobody waiting; the lock covers
    // just the move into aliases_, which the watch threads copy from.
    auto aliases = effects_.aliases ? effects_.aliases() : std::vector<transcription::VocabularyRescoring::Replacement>();
    {
        std::lock_guard guard(stateLock_);
        aliases_ = std::move(aliases);
    }
    // Built on the calling thread so that the mix queue goes on taking microphone buffers while
    // the file is being created.
    auto audio = std::make_unique<RecordingWriter>(audioURL_, platform::AssetFileType::appleM4A, sampleRate, std::nullopt,
                                                   effects_.writerSettings);
    trace("writer created");
    mixQueue_.run([&] {
        audioWriter_ = std::move(audio);
        writerPending_ = false;
        handle(std::exchange(unwritten_, {}));
    });
    if (videoURL_) {
        // Trouble with the screen costs the movie and not the recording: a missing display, or a
        // writer that can't be made, ends in one caveat, and videoWriter_ stays null.
        try {
            const auto display = effects_.mainDisplay ? effects_.mainDisplay() : std::nullopt;
            if (!display) throw std::runtime_error("no display");
            const auto size = SystemSource::videoSizeFor(display->width, display->height);
            auto movie = std::make_unique<RecordingWriter>(*videoURL_, platform::AssetFileType::quickTimeMovie,
                                                           sampleRate, size, effects_.writerSettings);
            mixQueue_.run([&] { videoWriter_ = std::move(movie); });
            std::lock_guard guard(stateLock_);
            // Kept so that systemStarted can compare it with the size the stream really delivers,
            // since the movie's size is fixed here, before capture begins.
            plannedVideoSize_ = size;
        } catch (const std::exception&) {
            note(screenNotStarted);
        }
    }
    {
        std::lock_guard guard(tasksLock_);
        // Model preparation: both lanes at once; the first of their sorted problems is told.
        // A preparation that waits for a download is told early, since it may take minutes
        // to end either way.
        tasks_.emplace_back([this](std::stop_token stop) {
            // The note told before the loads ended, if any; the preparation's threads write it.
            std::mutex toldLock;
            std::optional<std::string> toldEarly;
            // Repeating the same text posts nothing. The lock is released before posting, and the
            // note is copied into the job because the caller's string may be gone by the time the
            // main queue gets to it.
            const auto tellEarly = [&](const std::string& note) {
                {
                    std::lock_guard guard(toldLock);
                    if (toldEarly == note) return;
                    toldEarly = note;
                }
                onMain([this, note] {
                    if (onModelNote) onModelNote(note);
                });
            };
            const auto noEarlyNote = [](const std::string&) {};
            // The futures are declared after toldLock and toldEarly, and a future from std::async
            // waits in its destructor. The threads that use those locals by reference have
            // therefore ended before the locals go.
            auto systemProblems = std::async(std::launch::async, [&] { return systemAnalyzer_->prepare(stop, noEarlyNote); });
            // The microphone's recogniser gives the live words: its problem is told once known,
            // not after the speaker model's load too.
            auto micProblems = std::async(std::launch::async, [&] { return micAnalyzer_->prepare(stop, tellEarly); });
            // If the microphone's models are not ready within modelNoteSeconds, the recorder looks
            // for a reason itself. It speaks up only if a model is missing and the preparation has
            // not already told something.
            if (micProblems.wait_for(std::chrono::duration<double>(modelNoteSeconds)) != std::future_status::ready &&
                effects_.liveModelsMissing && !stop.stop_requested()) {
                bool told = false;
                {
                    std::lock_guard guard(toldLock);
                    told = toldEarly.has_value();
                }
                if (auto missing = effects_.liveModelsMissing(); missing && !told)
                    tellEarly(std::string(pipeline::ChannelAnalyzer::liveWordsProblem) + *missing);
            }
            auto problems = micProblems.get();
            auto more = systemProblems.get();
            {
                // Taken once both lanes' preparations have ended, whether or not they reported
                // problems.
                std::lock_guard guard(stateLock_);
                modelsReadySeconds_ = std::chrono::duration<double>(effects_.now() - startedAt_).count();
            }
            problems.insert(problems.end(), more.begin(), more.end());
            // Sorting makes the choice independent of which lane reported first, and unique merges
            // a problem both lanes share: {"b", "a"} and {"a"} leave "a", "b", and "a" is told.
            std::sort(problems.begin(), problems.end());
            problems.erase(std::unique(problems.begin(), problems.end()), problems.end());
            const std::string first = problems.empty() ? std::string() : problems.front();
            std::optional<std::string> told;
            {
                std::lock_guard guard(toldLock);
                told = toldEarly;
            }
            // Nothing is posted on a stop, when there was no problem and no early note, or when
            // the early note already said the same. If "A" was told early and the loads then
            // succeed, first is empty and differs from "A", so an empty note goes out to replace
            // it.
            if (stop.stop_requested() || (problems.empty() && !told) || told == first) return;
            onMain([this, first] {
                if (onModelNote) onModelNote(first);
            });
        });
        // One thread per lane, as each waits on its own analyzer; either one publishes a
        // transcript built from both.
        tasks_.emplace_back([this](std::stop_token stop) { watch(*micAnalyzer_, stop); });
        tasks_.emplace_back([this](std::stop_token stop) { watch(*systemAnalyzer_, stop); });
    }
    // The buffer count is read when this job runs, so delivery means buffers that came after that
    // moment: with 3 counted by then, a fourth has to arrive before the deadline.
    onMain([this] { armMicWatchdog(Check::startDelivery); });
    startSystemLane();
    return {started.sampleRate};
}

// Decides from the options and the output route whether a second stream is needed, then starts it
// on a thread of its own. Missing system audio is told as a caveat and doesn't end the method,
// because the plan may still ask for a stream that carries just the screen.
void Recorder::startSystemLane() {
    const auto route = effects_.outputRoute();
    const auto plan = ScreenCaptureDecision::plan(options_.captureScreen, options_.systemAudio, route);
    if (!options_.systemAudio || !plan.audio) {
        const std::string& caveat = options_.systemAudio ? onTheSpeakers : notGranted;
        note(caveat);
        onMain([this, caveat] {
            if (onSystemAudioCaveat) onSystemAudioCaveat(caveat);
        });
        // Tells the mixer that no system samples will come. It is posted because the mixer belongs
        // to the mix queue.
        mixQueue_.post([this] { mixer_.setExpectsSystem(false); });
    }
    if (!plan.needsStream()) return;
    auto system = std::make_shared<SystemSource>(plan.video, plan.audio, effects_.soundServer, effects_.screenGrabber,
                                                 effects_.systemSourceSettings);
    system->onAudio = [this](std::vector<float> samples, double seconds) {
        mixQueue_.post([this, samples = std::move(samples), seconds]() mutable { systemArrived(std::move(samples), seconds); });
    };
    system->onVideo = [this](const platform::VideoFrame& frame) {
        mixQueue_.post([this, frame] { videoArrived(frame); });
    };
    system->onStopped = [this](const std::string& reason) { onMain([this, reason] { systemStopped(reason); }); };
    {
        // Stored before the start task is launched, so that stop, abandon and the destructor can
        // reach a source that is still starting.
        std::lock_guard guard(stateLock_);
        system_ = system;
    }
    std::lock_guard guard(tasksLock_);
    // The task holds its own shared pointer, so the source outlives start() even if system_ is
    // reset meanwhile. The error text is copied because the exception ends with the catch block,
    // before the main queue runs the job.
    tasks_.emplace_back([this, system](std::stop_token) {
        try {
            system->start();
            onMain([this] { systemStarted(); });
        } catch (const std::exception& error) {
            onMain([this, message = std::string(error.what())] { systemFailed(message); });
        }
    });
}

void Recorder::micArrived(std::vector<float> samples, std::optional<double> hostSeconds) {
    {
        std::lock_guard guard(stateLock_);
        // Counts early buffers too, before any resampling, since the watchdog on the main queue
        // asks only whether the device delivers.
        ++micBuffers_;
    }
    if (!firstBufferTraced_) {
        firstBufferTraced_ = true;
        trace("first buffer");
    }
    if (!micResampler_) {
        // Before start has the stream's rate: kept, and replayed once it has.
        micEarly_.emplace_back(std::move(samples), hostSeconds);
        return;
    }
    // Comparing before and after observe catches the moment silence is established, so one stream
    // reports it once and not for each further buffer. micEngineSilence_ starts afresh with each
    // restart, while micRecordingSilence_ covers the whole recording for the verdict in runStop.
    const bool wasSilent = micEngineSilence_.isDigitalSilence();
    micEngineSilence_.observe(samples, micRate_);
    micRecordingSilence_.observe(samples, micRate_);
    if (!wasSilent && micEngineSilence_.isDigitalSilence()) onMain([this] { micDigitallySilent(); });
    const auto resampled = micResampler_->convert(samples);
    handle(mixer_.push(MixerChannel::mic, resampled, hostSeconds));
}

void Recorder::systemArrived(std::vector<float> samples, double seconds) {
    // Latches at the first sample that isn't zero; once set, the scan is skipped. runStop uses it
    // to judge whether the recording holds nothing but digital silence.
    if (!systemHeardSample_ && std::any_of(samples.begin(), samples.end(), [](float s) { return s != 0; }))
        systemHeardSample_ = true;
    handle(mixer_.push(MixerChannel::system, samples, seconds));
}

void Recorder::videoArrived(const platform::VideoFrame& frame) {
    // Video is timed from the mixer's origin so that it lines up with the audio: with an origin of
    // 100.0, a frame presented at 102.5 lands at 2.5 seconds. Frames that come before an origin
    // exists are dropped.
    const auto origin = mixer_.originHostSeconds();
    if (!origin || !videoWriter_) return;
    videoWriter_->appendVideo(frame, frame.presentationSeconds - *origin);
}

void Recorder::handle(const Frames& frames) {
    if (!frames.empty() && !firstFrameTraced_) {
        firstFrameTraced_ = true;
        trace("origin");
    }
    for (const MixedFrame& frame : frames) {
        // Mixed before the file exists: written, in order, when it does.
        if (writerPending_) unwritten_.push_back(frame);
        if (audioWriter_) {
            if (!firstKeptTraced_) {
                firstKeptTraced_ = true;
                trace("first kept sample");
            }
            audioWriter_->appendAudio(frame.stereo, frame.startSample);
            const double at = double(frame.startSample) / sampleRate;
            // Checked after each append, and each kind is told once. Failure is tested first,
            // because it is final and has to be recorded even when a stall was already reported.
            if (audioWriter_->failure() && !fileFailure_) {
                fileFailed(at);
            } else if (!fileStall_ && !fileFailure_) {
                if (const int stalled = audioWriter_->stalledErrorNumber()) fileStalled(stalled, at);
            }
        }
        if (videoWriter_) videoWriter_->appendAudio(frame.stereo, frame.startSample);
        const LanePeaks mic = measure(frame.mic);
        const LanePeaks system = measure(frame.system);
        const float level = std::max(MeterLevel::display(mic.rms), MeterLevel::display(system.rms));
        {
            std::lock_guard guard(meterLock_);
            levelHold_.add(level);
            micRMSHold_.add(mic.rms);
            // Time runs to the end of the frame and not its start, so elapsed_ matches the audio
            // mixed so far.
            elapsed_ = double(frame.startSample + std::int64_t(frame.mic.size())) / sampleRate;
            micPeak_ = std::max(micPeak_, mic.peak);
            systemPeak_ = std::max(systemPeak_, system.peak);
        }
        const auto micSamples = micAnalysis_->convert(frame.mic);
        micPending_.insert(micPending_.end(), micSamples.begin(), micSamples.end());
        const auto systemSamples = systemAnalysis_->convert(frame.system);
        systemPending_.insert(systemPending_.end(), systemSamples.begin(), systemSamples.end());
        ingestPending(false);
    }
}

// Puts the error into words that fit inside the warning sentences. Numbers without a case of their
// own fall back to the description the caller passes in.
std::string Recorder::fileFailureCause(int errorNumber, const std::string& description) {
    switch (errorNumber) {
        case ENOSPC:
        case EDQUOT: return "the disk is full";
        case EROFS: return "the store is read-only";
        default: return description;
    }
}

// fileStall_ stays set even if the disk recovers: it keeps handle from warning again and lets
// runStop tell how the stall ended. The warning is composed here on the mix queue, so the main
// queue job doesn't read these fields.
void Recorder::fileStalled(int errorNumber, double atSeconds) {
    fileStall_ = fileFailureCause(errorNumber, "the file could not be written: " + std::string(std::strerror(errorNumber)));
    fileStalledAt_ = atSeconds;
    onMain([this, warning = "The audio file stopped being written at " + transcription::Timecode::format(atSeconds) +
                            ": " + *fileStall_ + ". The recording is held in memory until the disk takes it again."] {
        if (onFileFailed) onFileFailed(warning);
    });
}

void Recorder::fileFailed(double atSeconds) {
    if (fileStall_) {
        // The memory filled up too: already told, from when the disk first refused.
        fileFailure_ = fileStall_;
        fileFailedAt_ = fileStalledAt_;
        return;
    }
    // failure() is dereferenced without a test; handle calls this method only after finding it
    // set.
    fileFailure_ = fileFailureCause(audioWriter_->failureErrorNumber(), *audioWriter_->failure());
    fileFailedAt_ = atSeconds;
    onMain([this, warning = "The audio file stopped being written at " + transcription::Timecode::format(atSeconds) +
                            ": " + *fileFailure_ + "."] {
        if (onFileFailed) onFileFailed(warning);
    });
}

// Hands over whatever has gathered once it reaches the batch size, not an exact batch: 1500
// waiting samples plus 200 new ones go out as 1700. With force, as at stop, a shorter remainder
// goes too, but an empty lane is not ingested.
void Recorder::ingestPending(bool force) {
    for (auto [pending, analyzer] : {std::pair{&micPending_, micAnalyzer_.get()}, std::pair{&systemPending_, systemAnalyzer_.get()}}) {
        if (pending->size() >= analysisBatch || (force && !pending->empty())) {
            analyzer->ingest(*pending);
            pending->clear();
        }
    }
}

// Checks after watchdogSeconds whether more buffers have come than were counted at arming. Each
// arming takes a new token, so a check armed earlier finds its token outdated and returns; the
// latest one counts.
void Recorder::armMicWatchdog(Check check, double elapsedAtRestart) {
    int token = 0;
    int buffers = 0;
    {
        std::lock_guard guard(stateLock_);
        token = ++micWatchdogToken_;
        buffers = micBuffers_;
    }
    std::weak_ptr<char> life = life_;
    effects_.mainQueue->postAfter(
        std::chrono::duration_cast<platform::Scheduler::Duration>(std::chrono::duration<double>(watchdogSeconds)),
        [this, life, check, token, buffers, elapsedAtRestart] {
            if (!life.lock()) return;
            bool delivered = false;
            {
                std::lock_guard guard(stateLock_);
                if (stopped_ || micWatchdogToken_ != token) return;
                delivered = micBuffers_ > buffers;
            }
            switch (check) {
            case Check::startDelivery:
                if (delivered) return;
                // A silent start gets one restart, followed by a second check that gives up if
                // there is still nothing.
                mic_.restartNow("the microphone delivered no audio");
                armMicWatchdog(Check::silentAtStart);
                return;
            case Check::silentAtStart:
                if (delivered) return;
                // Giving up ends the sources but doesn't set stopped_, so stop must still be
                // called to finish the files and collect the outcome.
                note(micNoAudio);
                mic_.stop();
                stopSystemLane();
                return;
            case Check::restarted:
                if (!delivered) return micStopped("the restarted microphone delivered no audio");
                // The change is mentioned only if something had been recorded before it: a restart
                // at 0.4 seconds passes without a note, one at 75 seconds is noted with that time.
                if (elapsedAtRestart >= 1.0 && buffers >= 1)
                    note("The microphone changed at " + transcription::Timecode::format(elapsedAtRestart) +
                         "; recording continued on the new device.");
                return;
            }
        },
        effects_.scheduler);
}

void Recorder::micRestarted(MicSource::Started started) {
    {
        std::lock_guard guard(stateLock_);
        if (stopped_) return;
    }
    // The new stream may run at another rate, so the resampler, the rate and the silence tracker
    // are replaced together in one queue job; no buffer is then converted with a mix of old and
    // new values.
    auto resampler = effects_.makeResampler(started.sampleRate, sampleRate);
    mixQueue_.run([&] {
        micResampler_ = std::move(resampler);
        micRate_ = started.sampleRate;
        micEngineSilence_ = {};
    });
    double elapsed = 0;
    {
        std::lock_guard guard(meterLock_);
        elapsed = elapsed_;
    }
    // The elapsed time is read now and passed along, so the note gives the time of the change and
    // not the later time when the check fires.
    armMicWatchdog(Check::restarted, elapsed);
}

// Without a single buffer there is no time to name, so the plain no-audio caveat is used. The
// system lane is stopped as well, while the files stay open until stop or abandon.
void Recorder::micStopped(const std::string& reason) {
    int buffers = 0;
    {
        std::lock_guard guard(stateLock_);
        if (stopped_) return;
        buffers = micBuffers_;
    }
    if (buffers < 1) note(micNoAudio);
    else note("The microphone stopped at " + elapsedText() + " (" + reason + "); nothing after that was recorded.");
    mic_.stop();
    stopSystemLane();
}

void Recorder::micDigitallySilent() {
    int silentEngines = 0;
    {
        std::lock_guard guard(stateLock_);
        if (stopped_) return;
        silentEngines = ++digitallySilentEngines_;
    }
    // The first silent stream is restarted if microphone access is granted, as a new stream may
    // bring sound. A second silent stream, or missing access, leads to the caveat: the count goes
    // from 1 to 2 and the restart is not tried again.
    if (silentEngines == 1 && effects_.microphoneAuthorized && effects_.microphoneAuthorized())
        return mic_.restartNow("the microphone delivered only digital silence");
    note(micDigitalSilence);
}

void Recorder::systemStarted() {
    std::shared_ptr<SystemSource> system;
    bool stopped = false;
    std::optional<SystemSource::VideoSize> planned;
    {
        std::lock_guard guard(stateLock_);
        system = system_;
        stopped = stopped_;
        planned = plannedVideoSize_;
    }
    if (!system) return;
    // The recording ended while the source was still starting. The source is stopped from a task,
    // so that the main queue doesn't wait for it.
    if (stopped) {
        std::lock_guard guard(tasksLock_);
        tasks_.emplace_back([system](std::stop_token) { system->stop(); });
        return;
    }
    const auto size = system->videoSize();
    if (size && planned && *size != *planned) note(screenSizeChanged);
    onMain([this] {
        if (onSystemAudioLive) onSystemAudioLive(true);
    });
}

void Recorder::systemFailed(const std::string& message) {
    {
        std::lock_guard guard(stateLock_);
        if (stopped_) return;
    }
    const std::string caveat = "System audio was not captured: " + message + ".";
    note(caveat);
    if (onSystemAudioCaveat) onSystemAudioCaveat(caveat);
    {
        std::lock_guard guard(stateLock_);
        system_.reset();
    }
    // The writer is moved out on the mix queue, so no later frame can reach it, and is then
    // finished and deleted on a task. No movie is left for runStop, whose outcome then carries no
    // video.
    std::unique_ptr<RecordingWriter> movie;
    mixQueue_.run([&] {
        mixer_.setExpectsSystem(false);
        movie = std::move(videoWriter_);
    });
    if (!movie) return;
    note(screenNotStarted);
    std::lock_guard guard(tasksLock_);
    tasks_.emplace_back([movie = std::shared_ptr<RecordingWriter>(std::move(movie))](std::stop_token) {
        movie->finish();
        std::error_code ignored;
        std::filesystem::remove(movie->path(), ignored);
    });
}

void Recorder::systemStopped(const std::string& reason) {
    const std::string at = elapsedText();
    // The text of the reason is the only sign used to recognise a sleeping display, so a reason
    // worded differently gets the general sentence.
    if (reason.find("displays or windows") != std::string::npos)
        note("The display went to sleep at " + at + "; system audio stops there.");
    else
        note("System audio stopped at " + at + ": " + reason + ".");
    mixQueue_.post([this] { mixer_.setExpectsSystem(false); });
    onMain([this] {
        if (onSystemAudioLive) onSystemAudioLive(false);
    });
}

void Recorder::stopSystemLane() {
    std::shared_ptr<SystemSource> system;
    {
        std::lock_guard guard(stateLock_);
        system = system_;
    }
    if (system) {
        std::lock_guard guard(tasksLock_);
        // stop() runs on a task to keep the caller free. system_ stays set, so runStop and the
        // destructor call stop() on the same source again.
        tasks_.emplace_back([system](std::stop_token) { system->stop(); });
    }
    mixQueue_.post([this] { mixer_.setExpectsSystem(false); });
    onMain([this] {
        if (onSystemAudioLive) onSystemAudioLive(false);
    });
}

// Runs on its own thread until waitForUpdate returns false or a stop is requested. Aliases and
// overrides are copied under the lock and the transcript is built outside it, so the main queue
// only has to deliver the finished result.
void Recorder::watch(LaneAnalyzer& analyzer, std::stop_token stop) {
    while (analyzer.waitForUpdate(stop)) {
        if (stop.stop_requested()) return;
        std::vector<transcription::VocabularyRescoring::Replacement> aliases;
        transcription::LiveSpeakerOverrides overrides;
        {
            std::lock_guard guard(stateLock_);
            aliases = aliases_;
            overrides = overrides_;
        }
        transcription::LiveTranscript transcript(micAnalyzer_->segments(), systemAnalyzer_->segments(),
                                                 micAnalyzer_->turns(), systemAnalyzer_->turns(), std::move(overrides));
        transcription::LiveTranscriptDerived derived(transcript.applyingAliases(aliases), false, true);
        onMain([this, derived = std::move(derived)] {
            if (onTranscript) onTranscript(derived);
        });
    }
}

Recorder::MeterReading Recorder::takeMeterReading() {
    // One lock for all three values, so that they describe the same moment of the recording.
    std::lock_guard guard(meterLock_);
    return {levelHold_.take(), micRMSHold_.take(), elapsed_};
}

void Recorder::waitForQueuedAudio() {
    // An empty job works as a barrier: run returns after it has had its turn, and so after the
    // buffers queued ahead of it.
    mixQueue_.run([] {});
}

std::optional<double> Recorder::modelsReadySeconds() {
    std::lock_guard guard(stateLock_);
    return modelsReadySeconds_;
}

MicSource::Diagnostics Recorder::micDiagnostics() {
    {
        std::lock_guard guard(stateLock_);
        // After a stop, the snapshot runStop took before it closed the microphone is returned, so
        // the figures describe the stream while it was running.
        if (micDiagnosticsAtStop_) return *micDiagnosticsAtStop_;
    }
    return mic_.diagnostics();
}

void Recorder::setOverrides(transcription::LiveSpeakerOverrides overrides) {
    std::lock_guard guard(stateLock_);
    overrides_ = std::move(overrides);
}

double Recorder::micBacklogSeconds() {
    return micAnalyzer_->backlogSeconds();
}

double Recorder::systemBacklogSeconds() {
    return systemAnalyzer_->backlogSeconds();
}

// The first caller does the work. One that comes while it runs waits for stopDone_ and gets the
// same outcome, a later one gets it at once, and after abandon there is none.
std::optional<Recorder::Outcome> Recorder::stop() {
    {
        std::unique_lock guard(stopLock_);
        if (ending_ == Ending::abandoned) return std::nullopt;
        if (ending_ != Ending::none) {
            stopDone_.wait(guard, [&] { return ending_ != Ending::stopping; });
            return finalOutcome_;
        }
        ending_ = Ending::stopping;
    }
    // Run without stopLock_, so that other callers can get as far as the wait instead of blocking
    // on the lock.
    Outcome outcome = runStop();
    std::lock_guard guard(stopLock_);
    finalOutcome_ = outcome;
    ending_ = Ending::stopped;
    stopDone_.notify_all();
    return outcome;
}

Recorder::Outcome Recorder::runStop() {
    {
        std::lock_guard guard(stateLock_);
        // Set before anything is closed: the watchdog and the microphone handlers test it, so they
        // don't restart the device or add notes about an end that was asked for.
        stopped_ = true;
    }
    const auto diagnostics = mic_.diagnostics();
    bool noAudio = false;
    std::shared_ptr<SystemSource> system;
    {
        std::lock_guard guard(stateLock_);
        micDiagnosticsAtStop_ = diagnostics;
        // A recording shorter than a second may end before the first buffer is due, so missing
        // audio counts only from one second on.
        noAudio = micBuffers_ == 0 && effects_.now() - startedAt_ >= std::chrono::seconds(1);
        system = system_;
    }
    if (noAudio) note(micNoAudio);
    // Both sources stop before the flush job is queued, so that the job runs behind the buffers
    // they have already posted.
    mic_.stop();
    if (system) system->stop();

    std::unique_ptr<RecordingWriter> audio, movie;
    std::int64_t dropped = 0, droppedVideo = 0;
    DigitalSilence recordingSilence;
    bool systemHeard = false;
    mixQueue_.run([&] {
        // Flushing brings out the mixer's remaining frames, and the forced ingest passes on a tail
        // shorter than a batch. Both must come before the writers are moved out, or the last
        // frames would miss the files.
        handle(mixer_.flush());
        ingestPending(true);
        audio = std::move(audioWriter_);
        movie = std::move(videoWriter_);
        // Both writers receive the same audio frames, so the larger count is taken and not the
        // sum: 3 dropped in the audio file and 5 in the movie are told as 5.
        dropped = std::max(audio ? audio->droppedAudioFrames() : 0, movie ? movie->droppedAudioFrames() : 0);
        droppedVideo = movie ? movie->droppedVideoFrames() : 0;
        recordingSilence = micRecordingSilence_;
        systemHeard = systemHeardSample_;
    });
    if (dropped >= 1) note("The encoder dropped " + std::to_string(dropped) + " audio frames.");
    if (droppedVideo >= 1) note("The encoder dropped " + std::to_string(droppedVideo) + " video frames.");
    std::optional<std::string> fileFailure, stall;
    double fileFailedAt = 0, stalledAt = 0;
    mixQueue_.run([&] {
        fileFailure = fileFailure_;
        fileFailedAt = fileFailedAt_;
        stall = fileStall_;
        stalledAt = fileStalledAt_;
    });
    if (audio) {
        auto problem = audio->finish();
        // A stall decides how a problem at the end is told: with one, the file counts as failed
        // from the moment the disk first refused; without one, it just didn't finish cleanly.
        if (problem && !fileFailure && stall) {
            // The disk never took the held audio back: the file ends where it first refused.
            fileFailure = stall;
            fileFailedAt = stalledAt;
        } else if (problem && !fileFailure) {
            note("The audio file did not finish cleanly: " + *problem + ".");
        } else if (!problem && stall) {
            note("The audio file stopped being written at " + transcription::Timecode::format(stalledAt) + " (" + *stall +
                 ") and was held in memory until the disk took it again; nothing was lost.");
        }
    }
    double keptSeconds = 0;
    if (fileFailure) {
        // What reached the disk before the failure: its whole fragments.
        try {
            const platform::AudioFile file(audioURL_);
            // Frames divided by their rate give the seconds kept. A file that can't be opened
            // leaves this at 0.
            keptSeconds = double(file.length()) / file.processingFormat().sampleRate();
        } catch (const platform::AudioFileError&) {
        }
        note("The audio file stopped being written at " + transcription::Timecode::format(fileFailedAt) + " (" +
             *fileFailure + "); the first " + transcription::Timecode::format(keptSeconds) + " of the recording were kept.");
    }
    std::optional<std::filesystem::path> video;
    if (movie) {
        // A movie that doesn't finish is deleted and video stays empty, so the outcome names a
        // movie only when its writer reported no problem.
        if (auto problem = movie->finish()) {
            note("The screen recording did not finish cleanly: " + *problem + ".");
            std::error_code ignored;
            std::filesystem::remove(movie->path(), ignored);
        } else {
            video = movie->path();
        }
    }
    // The lanes finish side by side, one on another thread and one here, so the wait is about that
    // of the slower lane and not the sum of both.
    auto systemFinal = std::async(std::launch::async, [&] { return systemAnalyzer_->finish(); });
    const LaneAnalyzer::Final micFinal = micAnalyzer_->finish();
    const LaneAnalyzer::Final systemLane = systemFinal.get();
    {
        // No live transcript is published after this.
        std::lock_guard guard(tasksLock_);
        for (auto& task : tasks_) task.request_stop();
    }
    const bool onlySilence = DigitalSilence::recordingIsSilent(recordingSilence, systemHeard, video.has_value());
    if (onlySilence) note(micDigitalSilence);

    Outcome outcome;
    {
        std::lock_guard guard(meterLock_);
        outcome.duration = elapsed_;
        outcome.sawMicSignal = micPeak_ >= signalPeak;
        outcome.sawSystemAudio = systemPeak_ >= signalPeak;
    }
    std::vector<transcription::VocabularyRescoring::Replacement> aliases;
    {
        std::lock_guard guard(stateLock_);
        // Copied only now, because the steps above may still add notes, and a caveat noted later
        // would be absent from the outcome.
        outcome.caveats = caveats_;
        aliases = aliases_;
    }
    outcome.audio = audioURL_;
    outcome.video = video;
    // Built from the final results of both lanes with the aliases applied, but without the speaker
    // overrides that watch passes in.
    outcome.transcript = transcription::LiveTranscript(micFinal.segments, systemLane.segments, micFinal.turns,
                                                       systemLane.turns)
                             .applyingAliases(aliases);
    outcome.onlyDigitalSilence = onlySilence;
    outcome.fileFailure = fileFailure;
    outcome.keptSeconds = keptSeconds;
    return outcome;
}

void Recorder::abandon() {
    {
        std::lock_guard guard(stopLock_);
        // Marks the recording so that a later stop returns none instead of running. An ending that
        // has already begun keeps its own state.
        if (ending_ == Ending::none) ending_ = Ending::abandoned;
    }
    std::shared_ptr<SystemSource> system;
    {
        std::lock_guard guard(stateLock_);
        stopped_ = true;
        system = system_;
    }
    mic_.stop();
    // Out of the mix queue's reach first, so that no queued frame opens a file again.
    std::unique_ptr<RecordingWriter> audio, movie;
    mixQueue_.run([&] {
        audio = std::move(audioWriter_);
        movie = std::move(videoWriter_);
        writerPending_ = false;
        unwritten_.clear();
    });
    // The writers are destroyed without finish, since nothing is kept, and before their files are
    // removed below.
    audio.reset();
    movie.reset();
    std::lock_guard guard(tasksLock_);
    if (system) tasks_.emplace_back([system](std::stop_token) { system->stop(); });
    for (auto& task : tasks_) task.request_stop();
    // Added after the stop requests so that the analyzers still get to finish. These tasks use the
    // recorder directly, which holds because the destructor joins them before the members go.
    tasks_.emplace_back([this](std::stop_token) { micAnalyzer_->finish(); });
    tasks_.emplace_back([this](std::stop_token) { systemAnalyzer_->finish(); });
    std::error_code ignored;
    // The error_code overload keeps a file that was not created, or can't be removed, from
    // throwing here.
    std::filesystem::remove(audioURL_, ignored);
    if (videoURL_) std::filesystem::remove(*videoURL_, ignored);
}

}  // namespace quillbay
