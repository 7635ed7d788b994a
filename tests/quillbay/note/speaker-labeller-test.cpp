/*
 * Checks the job that transcribes a recording's microphone and system channels, numbers the voices
 * and rewrites the note's transcript. A script stands in for the models and the writing and
 * records what was asked, while the sound files are real and written by a small Python program.
 * Most tests call the job directly and follow it in its order: channel test, warm-up, channel 0,
 * channel 1, comparison with the stored text, rewrite. One test drives the labeller object, whose
 * progress arrives through the main queue, and the last fetches model files from a local hub.
 */
#include "quillbay/note/model/speaker-labeller.hpp"

#include <gtest/gtest.h>

#include "pipeline/enhanced-transcriber.hpp"
#include "platform/concurrency/main-queue.hpp"
#include "platform/ml/built-in-models.hpp"
#include "quillbay/note/model/note-detail.hpp"
#include "sonavel/shared/download/hub-fixture.hpp"
#include "support/gate.hpp"
#include "support/scripted-transducer.hpp"
#include "support/support.hpp"
#include "support/update-fixtures.hpp"

namespace quillbay {
namespace {

namespace fs = std::filesystem;
using Stage = SpeakerLabeller::Stage;
using transcription::Segment;

// A 16 kHz float WAV whose channels alternate between plus and minus their amplitude.
void makeSquares(const fs::path& file, std::vector<double> amplitudes) {
    // Writes 16000 samples, one second, whose sign flips at each sample, so a channel's peak is
    // its amplitude. A single amplitude is written as a flat array, which makes a mono file;
    // several give one channel each.
    const std::string script =
        "import sys, numpy, scipy.io.wavfile as w\n"
        "amps = [float(a) for a in sys.argv[2:]]\n"
        "signs = numpy.where(numpy.arange(16000) % 2 == 0, 1.0, -1.0)\n"
        "data = numpy.stack([signs * a for a in amps], axis=1).astype(numpy.float32)\n"
        "w.write(sys.argv[1], 16000, data if len(amps) > 1 else data[:, 0])\n";
    // With "-c" the script sees the file as argument 1 and the amplitudes from argument 2 on, so
    // the order here matters.
    std::vector<std::string> argv{testsupport::systemPython(), "-c", script, file.string()};
    for (double amplitude : amplitudes) argv.push_back(std::to_string(amplitude));
    const auto result = testsupport::runCommand(argv);
    // A failed ASSERT leaves this helper only; the test that called it carries on.
    ASSERT_EQ(result.status, 0) << result.error;
}

// Segments and speakers are parallel lists, so both grow together. Each word lasts half a second,
// and one turn from 0 to 10 s covers them all; without a speaker there is no turn.
SpeakerLabeller::Result words(std::vector<std::pair<std::string, double>> spoken, std::optional<std::string> speaker) {
    SpeakerLabeller::Result result;
    for (const auto& [text, start] : spoken) {
        result.segments.push_back(Segment{text, start, start + 0.5});
        result.speakers.push_back(speaker);
    }
    if (speaker) result.turns.push_back({*speaker, 0, 10});
    return result;
}

// Scripted effects: what each step answers, and what was asked.
struct LabelScript {
    fs::path root;
    // Null means that the warm-up succeeded; a text is the reason it failed.
    std::optional<std::string> warmFailure;
    // Both channels call their voice "0", since each counts its own voices. The job has to keep
    // them apart and make them speakers 1 and 2. An empty optional stands for a transcription that
    // failed.
    std::optional<SpeakerLabeller::Result> mic = words({{"Hello", 0}, {"there.", 0.5}}, "0");
    std::optional<SpeakerLabeller::Result> system = words({{"Hi.", 3}}, "0");
    // Used only together with forceUnreadableChannel; otherwise the count comes from the real
    // file.
    std::optional<std::int64_t> channelCount = 2;
    bool forceUnreadableChannel = false;
    bool rewriteSucceeds = true;
    bool lone = false;
    std::vector<std::int64_t> channelsTranscribed;
    int enhancedCalls = 0, rewrites = 0, rewritten = 0, rewriteFailed = 0;
    std::string written;
    std::vector<std::string> writtenTerms;
    std::function<void(const std::string& step)> at;  // called at each step, to cancel there

    // Starts from the live effects and replaces most of them, so the samples and the channel count
    // are still read from the WAV unless a test forces otherwise. The lambdas point back to this
    // script, which must outlive the job.
    SpeakerLabeller::Effects effects() {
        SpeakerLabeller::Effects e = SpeakerLabeller::Effects::live();
        if (forceUnreadableChannel) e.samples = [](const fs::path&, std::int64_t, double) { return std::optional<std::vector<float>>(); };
        if (forceUnreadableChannel) e.channelCount = [this](const fs::path&) { return channelCount; };
        e.warm = [this] {
            if (at) at("warm");
            return warmFailure;
        };
        e.segments = [this](const fs::path&, std::int64_t channel, const SpeakerLabeller::Terms&, const platform::CancellationToken&) {
            // Noted before the step's hook runs, so a channel during which the job is cancelled
            // still appears in the list.
            channelsTranscribed.push_back(channel);
            if (at) at(channel == 0 ? "mic" : "system");
            // The scripted answer is given even if the hook has just cancelled the job; noticing
            // that is left to the job.
            return channel == 0 ? mic : system;
        };
        e.vocabulary = [](const fs::path&) { return SpeakerLabeller::Terms{}; };
        e.labelsLoneSpeaker = [this](const fs::path&) { return lone; };
        e.noteEnhanced = [this](const fs::path&, const std::string&, const fs::path&, const auto& turns, const auto&, const auto&) {
            ++enhancedCalls;
            EXPECT_EQ(turns.size(), 2u);
            // Gives speaker 1 the name Ann, yet the text the tests expect still says [speaker 1].
            return std::optional<SpeakerLabeller::Names>(SpeakerLabeller::Names{{1, "Ann"}});
        };
        e.noteRewritten = [this](const fs::path&, const std::string&) { ++rewritten; };
        e.noteRewriteFailed = [this](const fs::path&, const std::string&) { ++rewriteFailed; };
        // Keeps what it was given and writes no file, so a transcript exists on disk only where a
        // test puts one.
        e.rewrite = [this](const fs::path&, const std::string&, const std::string& text, const std::vector<std::string>& terms,
                           const SpeakerLabeller::Names&) {
            ++rewrites;
            written = text;
            writtenTerms = terms;
            return rewriteSucceeds;
        };
        return e;
    }
};

class LabellerRun : public ::testing::Test {
protected:
    testsupport::TemporaryFolder folder;
    // The media and transcript paths are relative to the store's root, which is the temporary
    // folder here.
    NoteSummary note() const {
        NoteSummary summary;
        summary.id = "n";
        summary.title = "A talk";
        summary.media = "notes/n/n.wav";
        summary.transcript = "notes/n/n.txt";
        return summary;
    }
    // Each call replaces the same file, so a loop can try several recordings with one note.
    fs::path audio(std::vector<double> amplitudes) {
        const fs::path file = folder / "notes/n/n.wav";
        fs::create_directories(file.parent_path());
        makeSquares(file, std::move(amplitudes));
        return file;
    }
    // Without a source from the test it uses one of its own that nobody cancels. The stages are
    // ignored here.
    SpeakerLabelling run(LabelScript& script, const fs::path& file, platform::CancellationSource* cancel = nullptr) {
        platform::CancellationSource own;
        auto& source = cancel ? *cancel : own;
        return SpeakerLabeller::run(file, folder.path(), note(), [](Stage) {}, source.token(), script.effects());
    }
};

TEST_F(LabellerRun, TheSystemChannelCountsFromAPeakOf006) {
    // 0.059 drops the second channel, 0.06 keeps it, and a mono file has none. A 32-bit sample of
    // 0.06 lies a hair below the 64-bit value 0.06, so comparing the peak with the latter would
    // lose the boundary case.
    struct Case {
        std::vector<double> amplitudes;
        std::vector<std::int64_t> transcribed;
    };
    for (const Case& c : {Case{{0.5, 0.059}, {0}}, Case{{0.5, 0.06}, {0, 1}}, Case{{0.5}, {0}}}) {
        LabelScript script;
        const fs::path file = audio(c.amplitudes);
        const auto outcome = run(script, file);
        EXPECT_EQ(script.channelsTranscribed, c.transcribed) << c.amplitudes.size() << " " << c.amplitudes.back();
        // A quiet or absent system channel is no failure: the microphone alone still gives a
        // labelled note.
        EXPECT_EQ(outcome.kind, SpeakerLabelling::Kind::labelled);
    }
}

TEST_F(LabellerRun, OutcomesOfTheFailingSteps) {
    const fs::path file = audio({0.5, 0.5});
    {
        LabelScript script;
        script.forceUnreadableChannel = true;
        EXPECT_EQ(run(script, file), SpeakerLabelling::failed("the system audio channel could not be read"));
        // The script is used a second time and its list of channels keeps growing. That it holds a
        // single 0 afterwards shows that the failed run before transcribed nothing.
        script.channelCount = 1;  // a mono file: the microphone alone
        EXPECT_EQ(run(script, file).kind, SpeakerLabelling::Kind::labelled);
        EXPECT_EQ(script.channelsTranscribed, (std::vector<std::int64_t>{0}));
    }
    struct Case {
        std::function<void(LabelScript&)> set;
        SpeakerLabelling expected;
    };
    // Each case breaks one step and names the message it must lead to. For silence, the words and
    // their speakers are cleared on both channels together, so the parallel lists stay equal in
    // length.
    const std::vector<Case> cases{
        {[](LabelScript& s) { s.warmFailure = "fetching the speech model timed out"; }, SpeakerLabelling::failed("fetching the speech model timed out")},
        {[](LabelScript& s) { s.mic.reset(); }, SpeakerLabelling::failed("the recording could not be transcribed")},
        {[](LabelScript& s) { s.system.reset(); }, SpeakerLabelling::failed("the system audio could not be transcribed")},
        {[](LabelScript& s) { s.mic->segments.clear(), s.mic->speakers.clear(), s.system->segments.clear(), s.system->speakers.clear(); },
         SpeakerLabelling::failed("no speech was recognised")},
        {[](LabelScript& s) { s.rewriteSucceeds = false; }, SpeakerLabelling::failed("the note could not be rewritten")},
    };
    for (const auto& c : cases) {
        LabelScript script;
        c.set(script);
        // The whole outcome is compared, message included.
        EXPECT_EQ(run(script, file), c.expected) << c.expected.message;
    }
    LabelScript failing;
    failing.rewriteSucceeds = false;
    run(failing, file);
    // A rewrite that fails is reported once as a failure and not as a rewrite.
    EXPECT_EQ(failing.rewriteFailed, 1);
    EXPECT_EQ(failing.rewritten, 0);
}

TEST_F(LabellerRun, AnUnchangedTranscriptWritesNothingAndTellsNoOne) {
    const fs::path file = audio({0.5, 0.5});
    LabelScript first;
    // The two numbers are the speakers found and the spans dropped.
    ASSERT_EQ(run(first, file), SpeakerLabelling::labelled(2, 0));
    // "Hello" and "there." come from the same voice and join into one block that takes the first
    // word's start. The system channel's word at 3 s becomes speaker 2, after a blank line.
    EXPECT_EQ(first.written, "[0:00] [speaker 1] Hello there.\n\n[0:03] [speaker 2] Hi.");
    // The stored file ends in a line break that the new text lacks, and still counts as unchanged.
    testsupport::writeFile(folder / "notes/n/n.txt", first.written + "\n");

    LabelScript again;
    EXPECT_EQ(run(again, file), SpeakerLabelling::unchanged(2, 0));
    EXPECT_EQ(again.rewrites, 0);
    // The comparison comes before the enhancement is announced, so an unchanged note causes
    // neither step.
    EXPECT_EQ(again.enhancedCalls, 0);
}

TEST_F(LabellerRun, TermsOfBothChannelsAreListedOnceAndDroppedSpansAdd) {
    const fs::path file = audio({0.5, 0.5});
    LabelScript script;
    // The microphone's terms come first, then those of the system channel that are new; "Ann" is
    // in both and keeps its first place.
    script.mic->applied = {"Quillbay", "Ann"};
    script.mic->dropped = 1;
    script.system->applied = {"Ann", "Tarnwick"};
    script.system->dropped = 2;
    // The dropped spans of both channels add up: 1 + 2 = 3.
    EXPECT_EQ(run(script, file), SpeakerLabelling::labelled(2, 3));
    EXPECT_EQ(script.writtenTerms, (std::vector<std::string>{"Quillbay", "Ann", "Tarnwick"}));
}

TEST_F(LabellerRun, ALoneVoiceIsLabelledOnlyWhileRecognitionIsOn) {
    const fs::path file = audio({0.5});
    for (bool lone : {false, true}) {
        LabelScript script;
        script.channelCount = 1;
        script.lone = lone;
        // One speaker is counted either way; the setting decides merely whether the text carries
        // the label.
        ASSERT_EQ(run(script, file), SpeakerLabelling::labelled(1, 0));
        EXPECT_EQ(script.written.find("[speaker 1]") != std::string::npos, lone) << script.written;
    }
}

TEST_F(LabellerRun, CancellingAtEachCheckEndsCancelledWithoutAWrite) {
    const fs::path file = audio({0.5, 0.5});
    // The source is cancelled inside the step, which then still returns a good answer. The job
    // must therefore look at its token after each of the three, and the last look has to come
    // before the rewrite.
    for (const std::string step : {"warm", "mic", "system"}) {
        LabelScript script;
        platform::CancellationSource cancel;
        script.at = [&](const std::string& at) {
            if (at == step) cancel.cancel();
        };
        EXPECT_EQ(run(script, file, &cancel), SpeakerLabelling::cancelled()) << step;
        EXPECT_EQ(script.rewrites, 0) << step;
    }
    // Cancelled before the start: the channel test is the first check.
    LabelScript early;
    platform::CancellationSource cancel;
    cancel.cancel();
    EXPECT_EQ(run(early, file, &cancel), SpeakerLabelling::cancelled());
    EXPECT_TRUE(early.channelsTranscribed.empty());
}

class LabellerModel : public LabellerRun {
protected:
    platform::MainQueue queue;
    // Runs the main queue until done holds; false when it did not within the time allowed.
    bool pumpUntil(const std::function<bool()>& done) { return queue.runUntil(done, testsupport::Gate::patience); }
};

// The gate holds the job inside its warm-up, so the states between start and end can be looked at
// without a race.
TEST_F(LabellerModel, StartCancelAndTheOutcomeOfEachNote) {
    audio({0.5, 0.5});
    LabelScript script;
    testsupport::Gate warming;
    auto effects = script.effects();
    effects.warm = [&] {
        warming.pass();
        return std::optional<std::string>();
    };
    SpeakerLabeller labeller(effects, queue);
    // The job waiting in its warm-up ends even when an assertion stops the test early.
    const testsupport::OpenOnExit letGo{warming};
    int finished = 0;
    labeller.setOnFinished([&] { ++finished; });

    NoteSummary away = note();
    away.id = "away";
    // The path leads out of the store. Such a note is turned down within start itself, so no job
    // runs and the finished callback stays silent.
    away.media = "../elsewhere.wav";
    labeller.start(away, folder.path());
    EXPECT_FALSE(labeller.running());
    EXPECT_EQ(labeller.outcome("away"), SpeakerLabelling::failed("This note has no audio in the store."));
    EXPECT_EQ(finished, 0);

    labeller.start(note(), folder.path());
    ASSERT_TRUE(labeller.running());
    // Set by start at once, before the main queue has run. Downloading is reported by the job and
    // shows up only after the queue is pumped.
    EXPECT_EQ(labeller.running()->stage, Stage::transcribing);
    EXPECT_EQ(labeller.outcome("n"), SpeakerLabelling::running());
    EXPECT_EQ(labeller.outcome("away"), std::nullopt);  // start cleared it

    NoteSummary other = note();
    other.id = "other";
    // While a job runs, starting another note does nothing: the first job stays and the second
    // note gets no outcome.
    labeller.start(other, folder.path());
    EXPECT_EQ(labeller.running()->note, "n");
    EXPECT_EQ(labeller.outcome("other"), std::nullopt);

    // Waits until the job has reached the gate, so the cancel below surely falls into the warm-up.
    ASSERT_TRUE(warming.awaitArrival());
    ASSERT_TRUE(pumpUntil([&] { return labeller.running() && labeller.running()->stage == Stage::downloading; }));
    labeller.cancel();
    ASSERT_TRUE(labeller.running());
    // Cancelling changes the stage straight away, but the job counts as running until its blocked
    // step returns and the main queue hears of the end.
    EXPECT_EQ(labeller.running()->stage, Stage::cancelling);
    warming.open();
    ASSERT_TRUE(pumpUntil([&] { return !labeller.running(); }));
    EXPECT_EQ(labeller.outcome("n"), SpeakerLabelling::cancelled());
    // One call for the one job that ran; neither the note turned down nor the one ignored added to
    // it.
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(script.rewrites, 0);

    labeller.cancel();  // idle: nothing
    EXPECT_FALSE(labeller.running());
}

}  // namespace
}  // namespace quillbay

namespace quillbay {
namespace {

// The enhanced transcript on a system where no backend runs the recogniser: the larger
// variant fetched whole from the loopback hub, but with an encoder no registered backend
// takes. The job fetches, then says why it could not label, and leaves the note as it was;
// a second job finds the files complete and asks the hub nothing.
class LabellerWithoutARunnableModel : public sonavel::testing::HubFixture {};

TEST_F(LabellerWithoutARunnableModel, SaysWhyItCouldNotLabelAndTheNextJobFetchesNothing) {
    const auto variant = repository(sonavel::Repo::nemotronMultilingual) / "multilingual/2240ms";
    testsupport::ScriptedTransducer transducer(variant, {.chunkMelFrames = 224, .models = {"decoder_joint"}, .script = {{2, 0}}});
    // Without its manifest the encoder's bundle finds no backend, and the message expected below
    // names this very folder.
    fs::remove(variant / "encoder.mlmodelc" / platform::builtInModelManifest);

    const fs::path store = folder / "store";
    const fs::path noteFolder = store / "notes" / "n";
    fs::create_directories(noteFolder);
    makeSquares(noteFolder / "n.wav", {0.5, 0.5});
    testsupport::writeFile(noteFolder / "n.md", "---\ntitle: A talk\n---\n");
    NoteSummary note;
    note.id = "n";
    note.title = "A talk";
    note.media = "notes/n/n.wav";
    // A picture of the whole store, compared after both jobs to show that neither left a trace
    // there.
    const auto notesBefore = updatetest::snapshotTree(store);

    bool speakerModelAsked = false;
    // Each job makes its own loaders, so the files on disk are all that the second one can take
    // over from the first.
    const auto job = [&] {
        pipeline::NemotronModelLoader speech(
            [this] { return pipeline::NemotronModelLoader::loadVariant(models, pipeline::NemotronModelLoader::enhancedChunkMs); });
        pipeline::DiarizerLoader speakers([&]() -> sonavel::Nemotron3Models {
            speakerModelAsked = true;
            // Must not be reached: the speech model fails first, and that ends the warm-up before
            // the speaker model is asked for.
            throw std::runtime_error("not reached");
        });
        pipeline::EnhancedTranscriber::Effects transcriber;
        // These are pointers to the loaders above, which is sound because the job runs to its end
        // within this lambda.
        transcriber.speechModels = &speech;
        transcriber.speakerModels = &speakers;
        transcriber.scheduler = platform::Scheduler::shared();
        LabelScript script;
        SpeakerLabeller::Effects effects = script.effects();
        // The warm-up is the real one here; transcribing and rewriting remain scripted, so their
        // counters show that the job never got that far.
        effects.warm = [&] { return pipeline::EnhancedTranscriber::warm(transcriber); };
        std::vector<Stage> stages;
        platform::CancellationSource cancel;
        const SpeakerLabelling outcome = SpeakerLabeller::run(noteFolder / "n.wav", store, note,
                                                              [&](Stage stage) { stages.push_back(stage); }, cancel.token(), effects);
        // Downloading is the single stage reported, so the job stopped before it turned to
        // transcribing.
        EXPECT_EQ(stages, std::vector<Stage>{Stage::downloading});
        EXPECT_TRUE(script.channelsTranscribed.empty());
        EXPECT_EQ(script.rewrites, 0);
        return outcome;
    };
    const std::string sentence = "No model backend on this system can run the model bundle at " +
                                 (models / "nemotron-multilingual/multilingual/2240ms/encoder.mlmodelc").string() + ".";

    const SpeakerLabelling first = job();
    EXPECT_EQ(first, SpeakerLabelling::failed(sentence));
    EXPECT_EQ(stageText(Stage::downloading), "Fetching models");
    EXPECT_EQ(NoteDetail::describe(first), "Could not label: " + sentence);
    EXPECT_FALSE(speakerModelAsked);  // the first failure ends the warm-up
    // Shows that the first job really fetched, without which the comparison for the second would
    // prove nothing.
    EXPECT_FALSE(fileRequests().empty());
    EXPECT_EQ(updatetest::snapshotTree(store), notesBefore);

    // Taken after the first job, so its downloads are the state the second one must leave alone.
    const auto fetched = updatetest::snapshotTree(models);
    hub.reset();
    // The same sentence as before: complete files do not make the model runnable, and the reason
    // given must not change.
    EXPECT_EQ(job(), SpeakerLabelling::failed(sentence));
    EXPECT_TRUE(sleeps().empty());
    EXPECT_EQ(updatetest::snapshotTree(models), fetched);
    EXPECT_EQ(updatetest::snapshotTree(store), notesBefore);
}

}  // namespace
}  // namespace quillbay
