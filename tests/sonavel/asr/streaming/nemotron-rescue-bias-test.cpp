// Blank-span rescue, partial-text publication and the custom vocabulary bias of the
// multilingual streaming recogniser, on scripted synthetic transducers.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "platform/log/system-log.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/asr/parakeet/custom-vocabulary/custom-vocabulary-context.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/nemotron-partial-text.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/nemotron-streaming-switches.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/nemotron-vocabulary-bias.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/streaming-nemotron-multilingual-asr-manager.hpp"
#include "support/environment.hpp"
#include "support/scripted-transducer.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using Manager = StreamingNemotronMultilingualAsrManager;
using testsupport::ScriptedTransducer;

// Samples in one encoder frame. Frame 10 is reported at 0.80 s in the tests below, so a frame
// lasts 0.08 s, and a streamed chunk of 2560 samples covers two frames.
constexpr std::size_t window = 1280;

// Audio of frame count frames, a loud tone on the listed frames and silence elsewhere.
std::vector<float> framesOfSound(std::size_t frames, const std::set<std::size_t>& audible) {
    // Starting from zeros leaves the frames that are not listed as exact silence.
    std::vector<float> audio(frames * window, 0.0f);
    for (auto frame : audible) {
        // The sine runs on the absolute sample index, so neighbouring audible frames join without
        // a jump. Its RMS is about 0.21, far above the default rescue threshold of 0.0025. A
        // listed frame must be below the frame count, or the write runs past the vector.
        for (std::size_t i = 0; i < window; ++i) audio[frame * window + i] = 0.3f * std::sin(0.2f * float(frame * window + i));
    }
    return audio;
}

// Sets environment variables for one scope and drops the cached switch values at both ends. Tests
// declare it first, so it is destroyed last and the manager sees the same values for its whole
// life.
class OnceReadSwitches {
public:
    OnceReadSwitches(std::initializer_list<std::pair<const char*, const char*>> values) {
        // Holding the guards by pointer lets the vector grow without moving them, so each variable
        // is set and restored once.
        for (const auto& [name, value] : values) variables_.emplace_back(std::make_unique<testsupport::ScopedEnvironmentVariable>(name, value));
        NemotronStreamingSwitches::resetOnceReadSwitchesForTesting();
    }
    ~OnceReadSwitches() {
        // Members are destroyed after the destructor body, so without this explicit clear the
        // reset would run while the variables were still set, and a read in between could cache
        // them for the next test.
        variables_.clear();
        NemotronStreamingSwitches::resetOnceReadSwitchesForTesting();
    }

private:
    std::vector<std::unique_ptr<testsupport::ScopedEnvironmentVariable>> variables_;
};

// Swaps the process-wide log sink for one in memory and puts the earlier sink back on destruction.
// Nested captures must therefore end in reverse order.
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<platform::MemoryLogSink>()), previous_(platform::replaceSystemLogSink(sink_)) {}
    ~LogCapture() { platform::replaceSystemLogSink(previous_); }
    // Matches a part of the message, so a test can name the words it cares about without the rest.
    bool contains(std::string_view text) const {
        for (const auto& record : sink_->records()) {
            if (record.message.find(text) != std::string::npos) return true;
        }
        return false;
    }

private:
    // Must stay declared before previous_: members are initialised in this order, and the
    // initialiser of previous_ installs this sink.
    std::shared_ptr<platform::MemoryLogSink> sink_;
    std::shared_ptr<platform::SystemLogSink> previous_;
};

// The live pass is deaf in chunks 4 to 6 (frames 8 to 13), so the speech of frames 10 to
// 14 gives only the "!" of frame 14. A pass from fresh state over the span (pre-roll from
// frame 7) hears frame 10 as its frame 3, where "hello world" is scripted.
struct RescueScene {
    // Declared before the transducer, whose initialiser needs the path; destruction in reverse
    // order keeps the folder until the transducer is gone.
    testsupport::TemporaryFolder folder;
    // Token 6 is "again", 0 and 1 are "hello world" and 7 is "!". In the live pass frame 3 is
    // silent, so its entry gives nothing there; it fires in the rescue pass, where 10 - 7 = 3.
    ScriptedTransducer transducer{folder.path(),
                                  {.models = {"decoder_joint"},
                                   .frameScript = {{0, {6}}, {3, {0, 1}}, {14, {7}}},
                                   .deafChunks = {4, 5, 6}}};
    // Frames 10 to 14 form the span to rescue. Frame 21 is a lone loud window after it, too short
    // to count as a second span.
    std::vector<float> audio = framesOfSound(30, {0, 1, 10, 11, 12, 13, 14, 21});
};

TEST(NemotronBlankRescue, WordsOfASilentSpanAreRecoveredOnceInTimeOrder) {
    // Even with nothing to set, this drops switch values that an earlier test may have cached.
    OnceReadSwitches switches({});
    RescueScene scene;
    Manager manager;
    manager.loadModels(scene.folder.path());
    std::vector<std::string> published;
    manager.setPartialCallback([&](const std::string& text) { published.push_back(text); });
    LogCapture logs;
    // 30 frames are 38400 samples, which is 15 whole chunks of 2560, so subspan stays within the
    // audio on the last round.
    for (std::size_t offset = 0; offset < scene.audio.size(); offset += 2560) {
        manager.process(std::span<const float>(scene.audio).subspan(offset, 2560));
    }
    // Taken before finishing, so it shows the state of the running stream after the rescue.
    auto before = manager.inspect();
    auto result = manager.finishWithTokenTimings();
    EXPECT_EQ(result.text, "again hello world!");
    // Start times are frame × 0.08: frame 10 gives 0.80 and frame 14 gives 1.12. The two rescued
    // words share 0.80 because the script puts both on one frame, and they must be sorted in
    // before the "!" that was decoded earlier.
    const std::vector<std::pair<std::int64_t, double>> expected = {{6, 0.0}, {0, 0.80}, {1, 0.80}, {7, 1.12}};
    ASSERT_EQ(result.timings.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(result.timings[i].tokenId, expected[i].first);
        EXPECT_NEAR(result.timings[i].startTime, expected[i].second, 1e-9);
    }
    EXPECT_EQ(manager.detectedBlankSpanCount(), 1);  // the span of frame 21 has one audible window
    EXPECT_EQ(manager.blankRescueCount(), 1);
    EXPECT_TRUE(logs.contains("Blank-span rescue recovered 2 token(s) from a 0.80s span at frame 7"));
    // The rescue left the stream's own state as it found it.
    EXPECT_EQ(before.absoluteFrameBase, 30);
    // Fifteen calls, fifteen chunks: the encoder passes of the rescue are not counted as chunks of
    // the stream.
    EXPECT_EQ(before.processedChunks, 15);
    ASSERT_FALSE(published.empty());
    EXPECT_EQ(published.back(), "again hello world!");
    // With the rescue on, a publication whose text has not changed is not delivered again.
    for (std::size_t i = 1; i < published.size(); ++i) EXPECT_NE(published[i], published[i - 1]);
    // Before the span closed, nothing after its start was shown: "!" waited for the rescue.
    EXPECT_NE(std::find(published.begin(), published.end(), "again"), published.end());
    EXPECT_EQ(std::find(published.begin(), published.end(), "again!"), published.end());
}

// The error leaves process(), but the chunk that triggered the rescue is already consumed and
// later chunks must still decode.
TEST(NemotronBlankRescue, AFailedRescueLeavesTheTranscriptAsItWas) {
    OnceReadSwitches switches({});
    RescueScene scene;
    Manager manager;
    manager.loadModels(scene.folder.path());
    // One encoder call per chunk: the rescue's first comes after chunk 8 (frames 16 and 17).
    scene.transducer.resetCalls();
    // Chunks 0 to 8 take nine encoder calls, so the tenth is the first one of the rescue.
    scene.transducer.failOnce("encoder", 10);
    bool failed = false;
    for (std::size_t offset = 0; offset < scene.audio.size(); offset += 2560) {
        try {
            manager.process(std::span<const float>(scene.audio).subspan(offset, 2560));
        } catch (const std::runtime_error&) {
            failed = true;
            // With the rescue over, even by failure, the "!" is no longer held back.
            EXPECT_EQ(manager.getPartialTranscript(), "again!");
            EXPECT_EQ(manager.getTokenTimings().size(), 2u);
            // Nine chunks of two frames: the chunk had been counted in full before the rescue
            // threw.
            EXPECT_EQ(manager.inspect().absoluteFrameBase, 18);
        }
    }
    EXPECT_TRUE(failed);
    EXPECT_EQ(manager.finish(), "again!");
    EXPECT_EQ(manager.detectedBlankSpanCount(), 1);
    // The span counts as detected, while the rescue counter moves only when a rescue succeeds.
    EXPECT_EQ(manager.blankRescueCount(), 0);
}

TEST(NemotronBlankRescue, TrackingRules) {
    using Timings = std::vector<TokenTiming>;
    // Both tokens start at 0.80 s, which is frame 10; the cases below move the span around that
    // fixed point.
    const Timings word = {{"\xE2\x96\x81word", 1, 0.8, 0.88, 1}};
    const Timings comma = {{",", 2, 0.8, 0.88, 1}};
    // The window reaches one frame before the span and five past its last audible window.
    EXPECT_TRUE(Manager::spanEmittedLexicalToken(word, 11, 11));  // 0.80 ≥ 10 × 0.08
    EXPECT_FALSE(Manager::spanEmittedLexicalToken(word, 12, 20));  // 0.80 < 11 × 0.08
    EXPECT_TRUE(Manager::spanEmittedLexicalToken(word, 2, 5));  // 0.80 ≤ 10 × 0.08
    // The window ends at frame 4 + 5 = 9, or 0.72 s, so the word at 0.80 s falls outside.
    EXPECT_FALSE(Manager::spanEmittedLexicalToken(word, 2, 4));
    // The comma lies inside the window but is punctuation. This is why a span that gave just "!"
    // still qualifies for a rescue.
    EXPECT_FALSE(Manager::spanEmittedLexicalToken(comma, 10, 10));
    EXPECT_FALSE(Manager::spanEmittedLexicalToken({}, 0, 100));
    // Letters, digits, the CJK character and a lone combining accent count as content; the bare
    // word marker and dots do not.
    for (const auto& [text, lexical] : std::vector<std::pair<std::string, bool>>{
             {"a", true}, {"\xE2\x96\x81", false}, {"...", false}, {"7", true}, {"\xE6\x9D\xB1", true}, {"\xCC\x81", true}}) {
        EXPECT_EQ(Manager::containsLexicalContent(text), lexical) << text;
    }

    // Publication cut: tags in front of the first held-back token go with it.
    const std::vector<std::int64_t> ids = {4, 10, 11, 4, 12};
    // Tag 4 occurs twice in the ids but has no timing, so ids and timings cannot be paired by
    // index.
    const Timings timings = {{".", 10, 0.0, 0.08, 1}, {",", 11, 0.16, 0.24, 1}, {"!", 12, 0.40, 0.48, 1}};
    Timings lexical = timings;
    lexical[2].token = "c";
    using Span = Manager::OpenSpan;
    const std::set<std::int64_t> tags = {4};
    // The tokens start at frames 0, 2 and 5. Without an open span the last argument is the frame
    // from which tokens are held back: 3 drops "!" and the tag before it, 1 also drops the comma,
    // and 9 keeps all.
    EXPECT_EQ(Manager::partialPublicationTokenIds(ids, timings, tags, std::nullopt, 3), (std::vector<std::int64_t>{4, 10, 11}));
    EXPECT_EQ(Manager::partialPublicationTokenIds(ids, timings, tags, std::nullopt, 1), (std::vector<std::int64_t>{4, 10}));
    EXPECT_EQ(Manager::partialPublicationTokenIds(ids, timings, tags, std::nullopt, 9), ids);
    // With an open span its own start frame decides, not the last argument: frame 4 is 0.32 s, so
    // the "!" at 0.40 s waits.
    EXPECT_EQ(Manager::partialPublicationTokenIds(ids, timings, tags, Span{4, 6, 1, false}, 0),
              (std::vector<std::int64_t>{4, 10, 11}));
    EXPECT_EQ(Manager::partialPublicationTokenIds(ids, timings, tags, Span{4, 6, 1, true}, 0), ids);
    // The same span holds nothing back once a token with a letter falls in it, because it no
    // longer needs a rescue.
    EXPECT_EQ(Manager::partialPublicationTokenIds(ids, lexical, tags, Span{4, 6, 1, false}, 0), ids);
    EXPECT_EQ(Manager::partialPublicationTokenIds(ids, timings, tags, Span{-5, 6, 3, false}, 0),
              (std::vector<std::int64_t>{4, 10}));
}

TEST(NemotronBlankRescue, WithRescueOffTrackedChunksArePlainAndEveryPublicationIsDelivered) {
    OnceReadSwitches switches({{"SONAVEL_DISABLE_BLANK_RESCUE", "yes"}});
    RescueScene scene;
    Manager manager;
    manager.loadModels(scene.folder.path());
    int calls = 0;
    manager.setPartialCallback([&](const std::string&) { ++calls; });
    // The whole recording goes in at once here; the manager cuts it into chunks itself.
    manager.process(scene.audio);
    EXPECT_EQ(manager.finish(), "again!");
    EXPECT_EQ(manager.detectedBlankSpanCount(), 0);
    EXPECT_EQ(calls, 2);  // one per chunk that emitted a token
}

// The running text against the token table's own decoding of every prefix, through
// random extensions, cuts and replacements of the id list.
TEST(NemotronPartialTextTest, EveryPrefixDecodesAsTheTokenTableDoes) {
    const std::string mark = "\xE2\x96\x81";
    auto table = Tokenizer::fromJsonText(R"({"0": ")" + mark + R"(a", "1": "b", "2": ")" + mark + mark + R"(", "3": " ", "4": "\t",)"
                                         R"( "5": "<en>", "6": ")" + mark + R"(c ", "7": "\u00e9", "8": ")" + mark + R"(\t"})");
    NemotronMultilingualTokenizer tokenizer(table, {5});
    // The fixed seed makes a failing round repeatable.
    std::mt19937 random(3);
    std::uniform_int_distribution<std::int64_t> token(0, 9);  // 9 has no piece
    NemotronPartialText text;
    std::vector<std::int64_t> ids;
    for (int round = 0; round < 400; ++round) {
        // Six in ten rounds append, two insert and two cut. An append needs no invalidation, as
        // the text of the earlier ids still holds; on an empty list the other actions do nothing.
        const int action = int(random() % 10);
        if (action < 6) {
            ids.push_back(token(random));
        } else if (action < 8 && !ids.empty()) {
            const std::size_t at = random() % ids.size();
            ids.insert(ids.begin() + std::ptrdiff_t(at), token(random));
            // Every id from this position on has shifted, so text kept beyond it would belong to
            // other tokens.
            text.invalidateFrom(at);
        } else if (!ids.empty()) {
            const std::size_t keep = random() % ids.size();
            ids.resize(keep);
            // Later appends refill these positions with other ids, so the text kept for them must
            // go now.
            text.invalidateFrom(keep);
        }
        // The count runs from 0 to the full size. Asking for a shorter prefix before the whole
        // list makes the object step back and then forward again.
        const std::size_t count = ids.empty() ? 0 : random() % (ids.size() + 1);
        std::span<const std::int64_t> prefix(ids.data(), count);
        ASSERT_EQ(text.textOf(ids, count, tokenizer), tokenizer.decode(prefix).text) << round;
        ASSERT_EQ(text.textOf(ids, ids.size(), tokenizer), tokenizer.decode(ids).text) << round;
    }
    text.clear();
    ASSERT_EQ(text.textOf(ids, ids.size(), tokenizer), tokenizer.decode(ids).text);
}

TEST(NemotronVocabularyBiasTerms, SurfacesAndPieceForms) {
    using Bias = NemotronVocabularyBias;
    const std::string mark = "\xE2\x96\x81";
    auto form = [](std::string_view surface) { return platform::fromScalars(Bias::pieceForm(surface)); };
    // A run of spaces gives one marker and letters become lower case. In the next case the CJK
    // term gets no markers and loses its space.
    EXPECT_EQ(form("Quill  Bay"), mark + "quill" + mark + "bay");
    EXPECT_EQ(form("\xE6\x9D\xB1\xE4\xBA\xAC tower"), "\xE6\x9D\xB1\xE4\xBA\xAC" "tower");
    struct Case {
        CustomVocabularyTerm term;
        std::vector<std::string> surfaces;
        float boost;
    };
    // With a default of 4.5: two Latin letters are too short but two CJK characters are enough;
    // weight 6.0 is taken while 6.5 falls back to 4.5; weight 0 switches the term off; the alias
    // "qb" is dropped while "Quill Bay" stays. "a b" has no usable surface, yet its boost is still
    // reported.
    const std::vector<Case> cases = {
        {CustomVocabularyTerm("ab"), {}, 4.5f},
        {CustomVocabularyTerm("\xE6\x9D\xB1\xE4\xBA\xAC"), {"\xE6\x9D\xB1\xE4\xBA\xAC"}, 4.5f},
        {CustomVocabularyTerm("Quillbay", 6.0f), {"Quillbay"}, 6.0f},
        {CustomVocabularyTerm("Quillbay", 6.5f), {"Quillbay"}, 4.5f},
        {CustomVocabularyTerm("Quillbay", 0.0f), {}, 0.0f},
        {CustomVocabularyTerm("Quillbay", std::nullopt, std::vector<std::string>{"qb", "Quill Bay"}),
         {"Quillbay", "Quill Bay"},
         4.5f},
        {CustomVocabularyTerm("a b", 2.0f), {}, 2.0f},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.term.text);
        EXPECT_EQ(Bias::usableSurfaces(testCase.term, 4.5f), testCase.surfaces);
        EXPECT_EQ(Bias::boost(testCase.term, 4.5f), testCase.boost);
    }
}

TEST(NemotronVocabularyBiasTerms, CandidatesStartAndContinueTerms) {
    const std::string mark = "\xE2\x96\x81";
    // "▁quillbay" and "▁tarnwick" over a small vocabulary.
    const std::map<std::int64_t, std::string> pieces = {
        {0, mark + "q"}, {1, mark + "qu"}, {2, "ill"}, {3, "bay"}, {4, "b"},     {5, mark},
        {6, "<en>"},     {7, mark + "ta"}, {8, "rn"},  {9, "wick"}, {10, "ILL"}, {11, mark + "quillbay"},
    };
    // "Tarnwick" carries no weight, so its candidates get the default 4.5, which tells the two
    // terms apart below.
    auto bias = NemotronVocabularyBias::make(
        {CustomVocabularyTerm("Quillbay", 3.0f), CustomVocabularyTerm("Tarnwick")}, pieces, 4.5f);
    ASSERT_TRUE(bias);
    using Candidate = NemotronVocabularyBias::Candidate;
    auto ids = [&] {
        std::map<std::int64_t, float> found;
        for (const auto& candidate : bias->candidates()) found[candidate.tokenId] = candidate.boost;
        return found;
    };
    // Fresh starts: word starts of two letters or more, never the bare marker or a one-letter start.
    const std::map<std::int64_t, float> fresh = {{1, 3.0f}, {7, 4.5f}, {11, 3.0f}};
    EXPECT_EQ(ids(), fresh);
    bias->observe(1);  // "▁qu"
    auto afterQu = fresh;
    afterQu[2] = 3.0f;  // "ill" continues, in either case of the vocabulary
    afterQu[10] = 3.0f;
    EXPECT_EQ(ids(), afterQu);
    bias->observe(2);  // "▁quill"
    // After "▁quill" both "bay" and its first letter "b" continue the term, and fresh starts stay
    // on offer beside them.
    auto afterQuill = fresh;
    afterQuill[3] = 3.0f;
    afterQuill[4] = 3.0f;
    EXPECT_EQ(ids(), afterQuill);
    bias->observe(6);  // a tag changes nothing
    EXPECT_EQ(ids(), afterQuill);
    bias->observe(3);  // the whole term is out: only fresh starts remain
    EXPECT_EQ(ids(), fresh);
    bias->observe(7);
    // Token 7 had opened "tarnwick"; after the reset "rn" must not be offered as its continuation.
    bias->resetMatchState();
    EXPECT_EQ(ids(), fresh);
    EXPECT_FALSE(NemotronVocabularyBias::make({CustomVocabularyTerm("ab")}, pieces, 4.5f));
    (void)Candidate{};
}

// The scripted joint gives the chosen token 2 and every other token -1: a candidate wins
// with a boost above 3, and a boost of exactly 3 ties, which the unbiased choice wins.
TEST(NemotronVocabularyBiasDecoding, ABoostChangesTheTokenOnlyWhenItStrictlyWins) {
    OnceReadSwitches switches({{"SONAVEL_DISABLE_BLANK_RESCUE", "1"}, {"SONAVEL_BIAS_LOG", "1"}});
    testsupport::TemporaryFolder folder;
    ScriptedTransducer transducer(folder.path(), {.models = {"decoder_joint"}, .script = {{1, 0}}});
    const auto audio = framesOfSound(4, {0, 1, 2, 3});
    // A new manager for each weight keeps decoder state from leaking between runs. The vocabulary
    // is set before the models load here, and after loading in the next test.
    auto decode = [&](std::optional<float> weight) {
        Manager manager;
        if (weight) manager.setCustomVocabulary({CustomVocabularyTerm("again", *weight)});
        manager.loadModels(folder.path());
        manager.process(audio);
        return manager.finishWithTokenTimings();
    };
    EXPECT_EQ(decode(std::nullopt).text, "hello");
    EXPECT_EQ(decode(3.0f).text, "hello");
    ::testing::internal::CaptureStderr();
    // The boosted score is -1 + 3.5 = 2.5, which beats 2.
    auto biased = decode(3.5f);
    auto stderrText = ::testing::internal::GetCapturedStderr();
    // Every step flips to "▁again", ten times a frame; "hello" was never reached in the script.
    ASSERT_EQ(biased.timings.size(), 40u);
    EXPECT_EQ(biased.timings.front().tokenId, 6);
    // The log shows both scores before the boost and must open the output. The literal is split
    // because the "a" of "again" would otherwise be read as part of the hex escape.
    EXPECT_EQ(stderrText.find("bias-flip: '<blank>'(2) -> '\xE2\x96\x81" "again'(-1)\n"), 0u);
}

// An argmax model yields no scores to boost, so a vocabulary needs the model that gives logits.
TEST(NemotronVocabularyBiasDecoding, AnArgmaxOnlyModelSetLoadsTheLogitsDecoderForTheBias) {
    OnceReadSwitches switches({{"SONAVEL_DISABLE_BLANK_RESCUE", "1"}});
    for (bool withDecoderJoint : {true, false}) {
        SCOPED_TRACE(withDecoderJoint);
        testsupport::TemporaryFolder folder;
        ScriptedTransducer transducer(folder.path(), {.models = {"decoder_joint_argmax", "decoder_joint"}, .script = {{1, 0}}});
        if (withDecoderJoint) {
            // The renamed folder checks that the loader also finds the model under its package
            // extension.
            std::filesystem::rename(folder / "decoder_joint.mlmodelc", folder / "decoder_joint.mlpackage");
        } else {
            std::filesystem::remove_all(folder / "decoder_joint.mlmodelc");
        }
        LogCapture logs;
        Manager manager;
        manager.loadModels(folder.path());
        EXPECT_FALSE(manager.vocabularyBiasPrefersLogits());
        manager.setCustomVocabulary({CustomVocabularyTerm("again", 3.5f)});
        EXPECT_EQ(manager.vocabularyBiasPrefersLogits(), withDecoderJoint);
        EXPECT_EQ(logs.contains("Loaded decoder_joint for custom vocabulary"), withDecoderJoint);
        EXPECT_EQ(logs.contains("Vocabulary biasing is DISABLED"), !withDecoderJoint);
        // Clears the counts so that what follows measures decoding alone, not loading.
        transducer.resetCalls();
        manager.process(framesOfSound(2, {0, 1}));
        EXPECT_EQ(transducer.calls()["decoder_joint"] > 0, withDecoderJoint);
        // An empty vocabulary goes back to the argmax path and is not reported as a list without
        // usable terms.
        manager.setCustomVocabulary({});
        EXPECT_FALSE(manager.vocabularyBiasPrefersLogits());
        EXPECT_FALSE(logs.contains("Custom vocabulary: no usable terms"));
    }
}

}  // namespace
}  // namespace sonavel
