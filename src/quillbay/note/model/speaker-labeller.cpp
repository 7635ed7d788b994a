/*
 * Transcribes a note's recording again, works out who speaks and rewrites the stored transcript
 * with speaker labels. start launches one background job around run; the job works on copies and
 * reaches the model only by posting advance and finish to the main queue, where they publish the
 * stage and the outcome. run handles channel 0 and, if it is loud enough, channel 1, merges them,
 * and writes only when the rendered text differs from the stored one. Its slow steps are calls
 * through Effects, and cancelling works by a token checked between them.
 */
#include "quillbay/note/model/speaker-labeller.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "pipeline/enhanced-transcriber.hpp"
#include "pipeline/note-writer.hpp"
#include "pipeline/voice-recognition-service.hpp"
#include "platform/audio/audio-file.hpp"
#include "quillbay/note/model/note-edits.hpp"
#include "quillbay/note/model/note-files.hpp"
#include "transcription/diarizer-audio.hpp"
#include "transcription/speaker-assignment.hpp"
#include "transcription/transcript-merge.hpp"

namespace quillbay {

namespace fs = std::filesystem;
using transcription::AttributedSegment;
using transcription::Channel;
using transcription::SpeakerTurn;

std::string_view stageText(SpeakerLabeller::Stage stage) {
    switch (stage) {
        case SpeakerLabeller::Stage::downloading: return "Fetching models";
        case SpeakerLabeller::Stage::transcribing: return "Transcribing";
        case SpeakerLabeller::Stage::diarizing: return "Finding speakers";
        case SpeakerLabeller::Stage::writing: return "Saving";
        case SpeakerLabeller::Stage::cancelling: return "Cancelling";
    }
    return "";
}

std::string_view keyWord(const std::optional<SpeakerLabelling>& outcome) {
    if (!outcome) return "-";
    switch (outcome->kind) {
        case SpeakerLabelling::Kind::notNeeded: return "not-needed";
        case SpeakerLabelling::Kind::unchanged: return "unchanged";
        case SpeakerLabelling::Kind::labelled: return "labelled";
        case SpeakerLabelling::Kind::failed: return "failed";
        case SpeakerLabelling::Kind::running: return "running";
        case SpeakerLabelling::Kind::cancelled: return "cancelled";
    }
    return "-";
}

SpeakerLabeller::Effects SpeakerLabeller::Effects::live() {
    Effects effects;
    effects.samples = [](const fs::path& audio, std::int64_t channel, double rate) {
        return transcription::DiarizerAudio::monoSamples(channel, audio, rate);
    };
    // A file that cannot be opened gives nothing instead of throwing, since run calls this on the
    // job's thread and does not catch.
    effects.channelCount = [](const fs::path& audio) -> std::optional<std::int64_t> {
        try {
            return static_cast<std::int64_t>(platform::AudioFile(audio).processingFormat().channelCount());
        } catch (const platform::AudioFileError&) {
            return std::nullopt;
        }
    };
    effects.warm = [] { return pipeline::EnhancedTranscriber::warm(); };
    effects.segments = [](const fs::path& audio, std::int64_t channel, const Terms& terms, const platform::CancellationToken& token) {
        return pipeline::EnhancedTranscriber::segments(audio, channel, terms, false, true,
                                                       pipeline::EnhancedTranscriber::Effects::live(), token);
    };
    effects.vocabulary = [](const fs::path& root) { return tarnwick::Vocabulary::load(root, 1); };
    effects.labelsLoneSpeaker = [](const fs::path& root) { return pipeline::VoiceRecognitionService::shared(root).labelsLoneSpeaker(); };
    effects.noteEnhanced = [](const fs::path& root, const std::string& id, const fs::path& audio,
                              const std::vector<std::vector<SpeakerTurn>>& turns, const std::map<std::string, std::int64_t>& numbers,
                              const platform::CancellationToken& token) {
        return pipeline::VoiceRecognitionService::shared(root).noteEnhanced(id, audio, turns, numbers, token);
    };
    effects.noteRewritten = [](const fs::path& root, const std::string& id) { pipeline::VoiceRecognitionService::shared(root).noteRewritten(id); };
    effects.noteRewriteFailed = [](const fs::path& root, const std::string& id) {
        pipeline::VoiceRecognitionService::shared(root).noteRewriteFailed(id);
    };
    effects.rewrite = [](const fs::path& root, const std::string& id, const std::string& transcript,
                         const std::vector<std::string>& vocabulary, const Names& speakers) {
        // The queue hands back the job's result, so the job is over before the arguments it
        // captured by reference go out of scope.
        return NoteEdits::queue().run([&] {
            return pipeline::NoteWriter::rewriteTranscript(id, root, transcript, std::string(engineName), std::string("verified"),
                                                           vocabulary, speakers);
        });
    };
    return effects;
}

// alive_ points back to this object. Jobs posted to the main queue hold only a weak reference to
// it and test it before use, so a report that arrives after destruction does nothing.
SpeakerLabeller::SpeakerLabeller(Effects effects, platform::MainQueue& queue)
    : effects_(std::move(effects)), queue_(queue), alive_(std::make_shared<SpeakerLabeller*>(this)) {}

SpeakerLabeller::~SpeakerLabeller() {
    *alive_ = nullptr;
    // Cancelling before the join shortens the wait to the next look at the token. Steps that take
    // no token, such as warm and rewrite, are waited out.
    cancel_.cancel();
    if (job_.joinable()) job_.join();
}

// running_ and lastOutcome_ have no lock, so start and cancel belong on the thread that drains
// queue_, where advance and finish run. A start during a run is ignored, not kept for later.
void SpeakerLabeller::start(const NoteSummary& note, const fs::path& storeRoot) {
    if (running_) return;
    const auto audio = NoteFiles::media(note, storeRoot);
    if (!audio) {
        assign(lastOutcome_, std::optional<Finished>(Finished{note.id, SpeakerLabelling::failed(std::string(noAudioText))}));
        return;
    }
    assign(lastOutcome_, std::optional<Finished>());
    assign(running_, std::optional<Running>(Running{note.id, note.title, Stage::transcribing, std::chrono::system_clock::now()}));

    // The previous job has reported its end, so its thread is ending or gone.
    if (job_.joinable()) job_.join();
    // A cancelled source stays cancelled, so each run needs a new one; with the old one, a run
    // after a cancel would end at its first check.
    cancel_ = platform::CancellationSource();
    std::weak_ptr<SpeakerLabeller*> alive = alive_;
    platform::MainQueue* queue = &queue_;
    const std::string id = note.id;
    // Captures everything by value, including the effects, so the thread never reads this object.
    // The queue is held by pointer and must outlive the job.
    job_ = std::jthread([alive, queue, id, audio = *audio, storeRoot, note, token = cancel_.token(), effects = effects_] {
        const auto stage = [&](Stage reported) {
            queue->post([alive, reported, id] {
                if (auto owner = alive.lock(); owner && *owner) (*owner)->advance(reported, id);
            });
        };
        SpeakerLabelling outcome = run(audio, storeRoot, note, stage, token, effects);
        queue->post([alive, outcome = std::move(outcome), id] {
            if (auto owner = alive.lock(); owner && *owner) (*owner)->finish(outcome, id);
        });
    });
}

// Only asks the job to end: running_ stays set until finish arrives, so a new start is refused
// until then. A cancel that comes once rewrite has begun does not undo it, and the outcome is then
// still labelled.
void SpeakerLabeller::cancel() {
    if (!running_) return;
    Running cancelling = *running_;
    cancelling.stage = Stage::cancelling;
    assign(running_, std::optional<Running>(cancelling));
    cancel_.cancel();
}

// Only the latest finished run is remembered, so a note labelled before that one gives nothing.
std::optional<SpeakerLabelling> SpeakerLabeller::outcome(const std::string& noteID) const {
    if (running_ && running_->note == noteID) return SpeakerLabelling::running();
    if (lastOutcome_ && lastOutcome_->note == noteID) return lastOutcome_->outcome;
    return std::nullopt;
}

void SpeakerLabeller::advance(Stage stage, const std::string& noteID) {
    // Stage reports posted before the job noticed the cancel can still arrive; they must not
    // replace the cancelling stage. Reports for a note other than the running one are dropped.
    if (!running_ || running_->note != noteID || running_->stage == Stage::cancelling) return;
    Running moved = *running_;
    moved.stage = stage;
    assign(running_, std::optional<Running>(moved));
}

void SpeakerLabeller::finish(SpeakerLabelling outcome, const std::string& noteID) {
    if (!running_ || running_->note != noteID) return;
    // Cleared before the callback runs, so that onFinished_ may itself call start for another
    // note.
    assign(running_, std::optional<Running>());
    assign(lastOutcome_, std::optional<Finished>(Finished{noteID, std::move(outcome)}));
    if (onFinished_) onFinished_();
}

namespace {

// The speaker labels keyed by segment, "mic:" or "sys:" before each id; a later equal
// segment replaces (or removes) an earlier one's label.
std::vector<std::optional<std::string>> labels(const std::vector<AttributedSegment>& merged, const SpeakerLabeller::Result& mic,
                                               const SpeakerLabeller::Result& system) {
    using Key = std::tuple<int, std::string, double, double>;
    // Segments are matched by content, with start and end compared exactly, so a merged segment
    // whose text or times differ from its source gets no label. The channel is part of the key
    // because both channels can hold the same words at the same times.
    const auto keyOf = [](Channel channel, const transcription::Segment& segment) {
        return Key{static_cast<int>(channel), segment.text, segment.start, segment.end};
    };
    std::map<Key, std::string> byKey;
    const auto note = [&](const SpeakerLabeller::Result& result, Channel channel, std::string_view prefix) {
        for (std::size_t i = 0; i < result.segments.size(); ++i) {
            const Key key = keyOf(channel, result.segments[i]);
            // The speaker list may be shorter than the segment list; a segment beyond its end
            // counts as unlabelled.
            if (i < result.speakers.size() && result.speakers[i]) byKey[key] = std::string(prefix) + *result.speakers[i];
            else byKey.erase(key);
        }
    };
    // The channels can use the same label for different people: an "S1" in each becomes "mic:S1"
    // and "sys:S1" and stays two speakers.
    note(mic, Channel::mic, "mic:");
    note(system, Channel::system, "sys:");
    std::vector<std::optional<std::string>> found;
    found.reserve(merged.size());
    // Gives one entry for each merged segment, in the same order, because render pairs the two
    // lists.
    for (const auto& segment : merged) {
        const auto hit = byKey.find(keyOf(segment.channel, segment.segment));
        found.push_back(hit == byKey.end() ? std::nullopt : std::optional<std::string>(hit->second));
    }
    return found;
}

// The prefixes passed here must be the ones labels uses, since the turns go to noteEnhanced
// together with a number map keyed by those labels.
std::vector<SpeakerTurn> prefixed(const std::vector<SpeakerTurn>& turns, std::string_view prefix) {
    std::vector<SpeakerTurn> out = turns;
    for (auto& turn : out) turn.speaker = std::string(prefix) + turn.speaker;
    return out;
}

}  // namespace

// Runs on the job's thread and touches no member of the model. Each early return comes before
// effects.rewrite, so a run that fails or is cancelled on the way has not replaced the transcript.
SpeakerLabelling SpeakerLabeller::run(const fs::path& audio, const fs::path& storeRoot, const NoteSummary& note,
                                      const std::function<void(Stage)>& stage, const platform::CancellationToken& token,
                                      const Effects& effects) {
    // An effect reports failure and cancellation in the same way, so the token decides which of
    // the two the outcome names.
    const auto cancelledOr = [&](std::string text) {
        return token.isCancelled() ? SpeakerLabelling::cancelled() : SpeakerLabelling::failed(std::move(text));
    };
    // Trimmed at both ends, so a final line break in the file does not by itself make the later
    // comparison differ.
    const std::string stored = NoteFiles::readTranscript(note, storeRoot);

    bool hasSystem = false;
    if (const auto samples = effects.samples(audio, 1, 16000)) {
        float peak = 0;
        // Takes the largest absolute value, so a channel whose only loud sample is negative still
        // counts as present.
        for (float sample : *samples) peak = std::max(peak, std::fabs(sample));
        // Compared in the samples' own precision: a channel at 0.06 reads back as 0.06f.
        hasSystem = !samples->empty() && peak >= static_cast<float>(systemPresentPeak);
    } else if (const auto channels = effects.channelCount(audio); channels && *channels > 1) {
        // A recording with one channel simply has no system audio and goes on with the microphone
        // alone, as does one whose channel count is unknown. With more channels the run fails,
        // because going on would write a transcript that lacks one side of the talk.
        return SpeakerLabelling::failed("the system audio channel could not be read");
    }
    if (token.isCancelled()) return SpeakerLabelling::cancelled();

    stage(Stage::downloading);
    // warm gives a failure text, or nothing when the models are ready.
    if (const auto failure = effects.warm()) return cancelledOr(*failure);
    if (token.isCancelled()) return SpeakerLabelling::cancelled();

    stage(Stage::transcribing);
    const Terms terms = effects.vocabulary(storeRoot);
    const auto mic = effects.segments(audio, 0, terms, token);
    if (!mic) return cancelledOr("the recording could not be transcribed");
    if (token.isCancelled()) return SpeakerLabelling::cancelled();
    Result system;
    std::vector<std::string> applied = mic->applied;
    std::int64_t dropped = mic->dropped;
    if (hasSystem) {
        const auto heard = effects.segments(audio, 1, terms, token);
        if (!heard) return cancelledOr("the system audio could not be transcribed");
        system = *heard;
        // Keeps each term once, microphone terms first: "a, b" and "b, c" become "a, b, c". The
        // dropped counts are simply added.
        for (const auto& term : system.applied)
            if (std::find(applied.begin(), applied.end(), term) == applied.end()) applied.push_back(term);
        dropped += system.dropped;
    }
    if (token.isCancelled()) return SpeakerLabelling::cancelled();

    stage(Stage::diarizing);
    const auto merged = transcription::TranscriptMerge::merge(mic->segments, system.segments);
    // Stops here so that a recording without recognised speech does not replace an existing
    // transcript with an empty one.
    if (merged.empty()) return SpeakerLabelling::failed("no speech was recognised");
    const auto speakers = labels(merged, *mic, system);
    const bool lone = effects.labelsLoneSpeaker(storeRoot);
    const std::string rendered = transcription::TranscriptMerge::render(merged, speakers, true, lone);
    const auto count = static_cast<std::int64_t>(transcription::SpeakerAssignment::distinctSpeakers(speakers));
    // Returns before noteEnhanced and rewrite, so repeating a run that gives the same text leaves
    // the note as it is.
    if (rendered == stored) return SpeakerLabelling::unchanged(count, dropped);

    stage(Stage::writing);
    if (token.isCancelled()) return SpeakerLabelling::cancelled();
    std::map<std::string, std::int64_t> numbers;
    for (const auto& [label, number] : transcription::TranscriptMerge::printedSpeakerNumbers(merged, speakers, lone))
        numbers[label] = number;
    // Has to come before the rewrite, which stores the names it returns along with the new
    // transcript. Getting nothing back is reported as cancelled, without a look at the token.
    const auto names = effects.noteEnhanced(storeRoot, note.id, audio, {prefixed(mic->turns, "mic:"), prefixed(system.turns, "sys:")},
                                            numbers, token);
    if (!names) return SpeakerLabelling::cancelled();
    // Once noteEnhanced has given names, the recognition service is told how the rewrite ended, by
    // noteRewritten or by noteRewriteFailed. A new return path added after this point has to keep
    // that pairing.
    if (effects.rewrite(storeRoot, note.id, rendered, applied, *names)) {
        effects.noteRewritten(storeRoot, note.id);
        return SpeakerLabelling::labelled(count, dropped);
    }
    effects.noteRewriteFailed(storeRoot, note.id);
    return SpeakerLabelling::failed("the note could not be rewritten");
}

}  // namespace quillbay
