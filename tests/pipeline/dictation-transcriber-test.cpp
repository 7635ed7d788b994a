/*
 * Drives DictationTranscriber from unprepared to finished over scripted models, and checks the
 * string rules of DictationText that shape its text. The stream test sends one tone down two
 * paths, in pieces through the transcriber and whole through a separate Manager loaded from the
 * same shared models, and expects the same words from both. The hub test fetches models from a
 * fixture, with an encoder that cannot run, and loads twice to show that the second failure needs
 * no download.
 */
#include "pipeline/dictation-transcriber.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "platform/ml/built-in-models.hpp"
#include "platform/ml/model-error.hpp"
#include "sonavel/shared/download/hub-fixture.hpp"
#include "support/scripted-transducer.hpp"
#include "support/support.hpp"
#include "support/update-fixtures.hpp"
#include "transcription/nemotron-segments.hpp"

namespace pipeline {
namespace {

using Manager = sonavel::StreamingNemotronMultilingualAsrManager;
using transcription::Segment;

// The count is in samples at 16 kHz, so 16000 is one second; the sine is 440 Hz at an amplitude of
// 0.3.
std::vector<float> tone(std::size_t count) {
    std::vector<float> audio(count);
    for (std::size_t i = 0; i < count; ++i) audio[i] = 0.3f * float(std::sin(2 * M_PI * 440.0 * double(i) / 16000.0));
    return audio;
}

TEST(DictationText, JoinCountAndChoose) {
    // The first segment is blank and the second ends in a space, so the bare "word" shows that no
    // outer blanks survive the join.
    const std::vector<Segment> segments = {{" ", 0, 1}, {"word ", 1, 2}};
    EXPECT_EQ(DictationText::join(segments), "word");
    struct Count {
        const char* text;
        std::size_t words;
    };
    // Punctuation standing alone counts for nothing: "- a -" has three pieces but one word. U+3000
    // is the ideographic space, so it parts the accented word from the two Chinese characters,
    // which together count as one.
    const std::vector<Count> counts = {
        {"  hello,   world  ", 2}, {"... -- !", 0}, {"42 apples", 2}, {"", 0}, {"\u00e9t\u00e9\u3000\u4e2d\u6587", 2}, {"- a -", 1},
    };
    for (const Count& c : counts) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(DictationText::wordCount(c.text), c.words);
    }
    // A final text of nothing but blanks gives way to the running text; whichever is chosen comes
    // back trimmed.
    EXPECT_EQ(DictationText::choose("   \n", "  running text "), "running text");
    EXPECT_EQ(DictationText::choose(" final ", "running"), "final");
}

TEST(DictationTranscriber, UnpreparedItKeepsNothing) {
    DictationTranscriber transcriber;
    // A second of audio handed over before prepare is dropped, and finish then gives an empty
    // result instead of throwing.
    transcriber.ingest(tone(16000));
    EXPECT_TRUE(transcriber.samples().empty());
    const auto finished = transcriber.finish();
    EXPECT_EQ(finished.text, "");
    EXPECT_TRUE(finished.timings.empty());
    // prepare turns a loader's exception into false. The hub test below calls load instead,
    // because that lets the error out.
    NemotronModelLoader missing([]() -> sonavel::SharedNemotronMultilingualModels { throw std::runtime_error("none"); });
    EXPECT_FALSE(transcriber.prepare(missing));
}

// The running text and the last word's end follow the stream; the final text is what a
// stream over the same models recognises.
TEST(DictationTranscriber, RunningTextAndTheFinalOne) {
    testsupport::TemporaryFolder folder;
    testsupport::ScriptedTransducer transducer(
        folder.path(), {.chunkMelFrames = 112, .models = {"decoder", "joint", "decoder_joint"}, .script = {{3, 0}, {9, 1}}});
    NemotronModelLoader loader([&] { return Manager::preloadShared(folder.path(), std::nullopt); });
    DictationTranscriber transcriber;
    ASSERT_TRUE(transcriber.prepare(loader));
    // 40000 samples are 2.5 s, fed as five pieces of 8000. A chunk of 1120 ms is 17920 samples, so
    // it takes three pieces to fill the first one, and lastEnd can still be unset in the early
    // rounds.
    const auto audio = tone(40000);
    std::optional<double> lastEnd;
    std::size_t fed = 0;
    for (std::size_t from = 0; from < audio.size(); from += 8000) {
        const auto piece = std::span<const float>(audio).subspan(from, std::min<std::size_t>(8000, audio.size() - from));
        transcriber.ingest(piece);
        fed += piece.size();
        EXPECT_EQ(transcriber.samples().size(), fed);
        // The end of the last word only moves forward, and never goes away once known.
        if (lastEnd) {
            ASSERT_TRUE(transcriber.lastWordEnd());
            EXPECT_GE(*transcriber.lastWordEnd(), *lastEnd);
        }
        lastEnd = transcriber.lastWordEnd();
    }
    EXPECT_EQ(transcriber.samples(), audio);
    EXPECT_TRUE(lastEnd);
    EXPECT_FALSE(transcriber.runningText().empty());

    // The reference stream takes its models from the same loader and gets the whole tone in one
    // call, so a difference in the result would come from the feeding in pieces.
    Manager direct;
    direct.loadFromShared(*loader.models());
    direct.setLanguage(std::nullopt);
    direct.process(audio);
    const auto expected = direct.finishWithTokenTimings();

    const auto finished = transcriber.finish();
    EXPECT_FALSE(finished.text.empty());
    // The expected text goes through the same join and choose as the transcriber's own, with the
    // running text as the fallback should the final words be blank.
    EXPECT_EQ(finished.text, DictationText::choose(DictationText::join(transcription::NemotronSegments::segments(expected.timings, 0)),
                                                   transcriber.runningText()));
    EXPECT_EQ(finished.timings.size(), expected.timings.size());
}

// The live models fetched whole from the hub, but with an encoder no backend here runs:
// the load ends in the model layer's sentence and keeps the files; the next load (a second
// start, with the hub gone) reaches the same sentence asking the hub nothing and spending
// none of its retries.
class UnrunnableRecogniserOverTheHub : public sonavel::testing::HubFixture {};

TEST_F(UnrunnableRecogniserOverTheHub, ItsLoadEndsInTheSentenceAndTheNextNeedsNoHub) {
    const auto variant = repository(sonavel::Repo::nemotronMultilingual) / "multilingual/1120ms";
    testsupport::ScriptedTransducer transducer(variant, {.chunkMelFrames = 112, .models = {"decoder_joint"}, .script = {{2, 0}}});
    // Without its manifest the encoder bundle can still be fetched but no backend accepts it. It
    // has to go before the first load, which copies the repository as it then stands.
    std::filesystem::remove(variant / "encoder.mlmodelc" / platform::builtInModelManifest);
    const auto load = [this] { return NemotronModelLoader::loadVariant(models, NemotronModelLoader::liveChunkMs); };
    const std::string sentence = "No model backend on this system can run the model bundle at " +
                                 (models / "nemotron-multilingual/multilingual/1120ms/encoder.mlmodelc").string() + ".";
    // Each call builds its own loader and transcriber, so the second attempt shares only the files
    // on disk with the first. If nothing is thrown it returns "loaded", which then shows up in the
    // failed comparison.
    const auto failure = [&] {
        NemotronModelLoader loader(load);
        DictationTranscriber transcriber;
        try {
            transcriber.load(loader);
        } catch (const platform::ModelError& error) {
            EXPECT_EQ(error.errorCase(), platform::ModelError::Case::unsupportedBundle);
            return std::string(error.what());
        }
        return std::string("loaded");
    };

    EXPECT_EQ(failure(), sentence);
    // Taken after the first failure, so that the last check can tell whether the second load
    // removed or rewrote a fetched file.
    const auto fetched = updatetest::snapshotTree(models);
    EXPECT_FALSE(fileRequests().empty());
    hub.reset();
    EXPECT_EQ(failure(), sentence);
    EXPECT_TRUE(sleeps().empty());
    EXPECT_EQ(updatetest::snapshotTree(models), fetched);
}

}  // namespace
}  // namespace pipeline
