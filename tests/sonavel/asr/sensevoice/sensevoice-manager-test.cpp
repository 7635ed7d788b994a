/*
 * Tests SenseVoiceManager over two scripted models that record what they are given and answer what
 * the test has set. A shared SenseVoiceScript links the two sides: a test fills in feature sizes
 * and token ids, runs a transcription, then reads back the waveform, padded speech and prompt ids
 * that arrived. The fixture registers the models in a process-wide registry and writes bundles
 * that name them, so they load like models from disk. Script settings may change between
 * transcriptions, but replacing the script itself takes effect only for managers created
 * afterwards.
 */
#include "sonavel/asr/sensevoice/sensevoice-manager.hpp"

#include <cmath>
#include <functional>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "../../shared/captured-log.hpp"
#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "sonavel/shared/download/model-hub.hpp"
#include "support/audio-tools.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using platform::MultiArray;
using platform::MultiArrayConstraint;
using platform::MultiArrayDataType;
using platform::SizeRange;

// Pieces of the test vocabulary by id (brought into scope by each function that spells them).
namespace senseVoicePiece {
// vocabularySize is also the width of a logits row, so a new piece goes before it and raises it by
// one.
enum : std::int32_t {
    blank = 0, en = 1, zh = 2, happy = 3, speech = 4, hello = 5, lo = 6, emptyTag = 7, angled = 8, withItn = 9,
    sad = 10, bgm = 11, world = 12, vocabularySize = 13,
};
}  // namespace senseVoicePiece

// The odd entries probe the tag rule: "<||>" has the form of a tag with nothing inside, while
// "<notag>" lacks the bars and counts as text. "lo" has no leading U+2581 and therefore continues
// the word before it.
TokenIdMap senseVoiceVocabulary() {
    using namespace senseVoicePiece;
    return {{blank, "<blank>"}, {en, "<|en|>"},        {zh, "<|zh|>"},      {happy, "<|HAPPY|>"}, {speech, "<|Speech|>"},
            {hello, "\u2581hello"}, {lo, "lo"},        {emptyTag, "<||>"},  {angled, "<notag>"},  {withItn, "<|withitn|>"},
            {sad, "<|SAD|>"},     {bgm, "<|BGM|>"},    {world, "\u2581world"}};
}

// What the scripted models were given and are to give.
struct SenseVoiceScript {
    // Held by both models while they run. The tests read the fields without it once a
    // transcription has returned.
    std::mutex lock;
    // Preprocessor: the feature frames to give (none: one per 160 samples) and the features'
    // shape's last dimension; features are omitted or given with two axes when asked.
    std::optional<std::size_t> featureFrames;
    std::size_t featureWidth = 560;
    bool omitFeatures = false, flatFeatures = false;
    std::vector<float> waveform;  // the last "waveform" input
    std::vector<float> features;  // the last features given

    // Encoder: one id per logits frame (blank past the list) scoring 10 against 0, unless
    // the frame has a row of its own; the frame count (none: the input's plus 4).
    std::vector<std::int32_t> ids;
    // Scores by frame and then by token id. A frame listed here ignores its entry in ids, and
    // tokens it does not name score 0.
    std::map<std::size_t, std::map<std::int32_t, float>> rows;
    std::optional<std::size_t> logitsFrames;
    MultiArrayDataType logitsType = MultiArrayDataType::float32;
    bool omitLogits = false, flatLogits = false;
    std::vector<float> speech;  // the last "speech" input
    std::size_t speechFrames = 0;
    // The -1 is not a value the tests pass in, so finding it means that the encoder has not run.
    std::int32_t speechLengths = -1, language = -1, textnorm = -1;
};

// The model keeps its own share of the script, which therefore lives as long as the registered
// model, even if the fixture moves on to another script.
platform::BuiltInModel senseVoicePreprocessor(std::shared_ptr<SenseVoiceScript> script) {
    platform::BuiltInModel model;
    model.functions["main"].run = [script](const platform::FeatureProvider& inputs, platform::ModelState*) {
        std::lock_guard guard(script->lock);
        script->waveform = platform::readFloats(*inputs.requiredFeature("waveform"));
        // Without a set count, 40000 samples give 250 frames. A set count is used whatever the
        // audio's length, which lets the tests reach large sizes with short audio.
        const std::size_t frames = script->featureFrames.value_or(script->waveform.size() / 160);
        const std::size_t width = script->featureWidth;
        script->features.assign(frames * width, 0.0f);
        // Values run from 1.00 to 10.96 and are never 0, so copied features can be told from zero
        // padding. The period of 997 is no multiple of the width, so neighbouring rows differ and
        // a shifted copy shows.
        for (std::size_t i = 0; i < script->features.size(); ++i) script->features[i] = float(i % 997) * 0.01f + 1.0f;
        // The input has been recorded by now, so it can be inspected even when the output is
        // withheld.
        if (script->omitFeatures) return platform::BuiltInModel::Outputs{};
        auto out = script->flatFeatures ? MultiArray::make({1, frames * width}, MultiArrayDataType::float32)
                                        : MultiArray::make({1, frames, width}, MultiArrayDataType::float32);
        platform::writeFloats(*out, script->features);
        return platform::BuiltInModel::Outputs{{"features", out}};
    };
    return model;
}

// Builds the encoder half. It records the inputs first and then forms logits from the script, so a
// test can check both what the manager sent and how it decodes a known answer.
platform::BuiltInModel senseVoiceEncoder(std::shared_ptr<SenseVoiceScript> script,
                                         std::optional<MultiArrayConstraint> speechConstraint) {
    platform::BuiltInModel model;
    auto& main = model.functions["main"];
    // With no constraint the speech input stays undeclared, and the manager finds no sizes to read
    // from it.
    if (speechConstraint) main.inputs["speech"] = {.multiArrayConstraint = *speechConstraint};
    for (const char* scalar : {"speech_lengths", "language", "textnorm"}) {
        main.inputs[scalar] = {.multiArrayConstraint = MultiArrayConstraint::fixed({1}, MultiArrayDataType::int32)};
    }
    main.run = [script](const platform::FeatureProvider& inputs, platform::ModelState*) {
        using namespace senseVoicePiece;
        std::lock_guard guard(script->lock);
        const auto speech = inputs.requiredFeature("speech");
        script->speech = platform::readFloats(*speech);
        script->speechFrames = speech->shape()[1];
        script->speechLengths = platform::readInt32s(*inputs.requiredFeature("speech_lengths"))[0];
        script->language = platform::readInt32s(*inputs.requiredFeature("language"))[0];
        script->textnorm = platform::readInt32s(*inputs.requiredFeature("textnorm"))[0];
        if (script->omitLogits) return platform::BuiltInModel::Outputs{};
        // The extra four stand for the prompt rows ahead of the speech: a bucket of 300 gives 304
        // rows.
        const std::size_t frames = script->logitsFrames.value_or(script->speechFrames + 4);
        std::vector<float> values(frames * vocabularySize, 0.0f);
        for (std::size_t f = 0; f < frames; ++f) {
            float* row = values.data() + f * vocabularySize;
            if (const auto own = script->rows.find(f); own != script->rows.end()) {
                for (const auto& [id, value] : own->second) row[id] = value;
            } else {
                // Frames past the end of ids fall to the blank, so a short list is enough for a
                // long bucket.
                row[f < script->ids.size() ? script->ids[f] : blank] = 10.0f;
            }
        }
        // The default layout pads rows of 13 values: every read must go through the strides.
        auto out = script->flatLogits ? MultiArray::make({1, frames * vocabularySize}, script->logitsType)
                                      : MultiArray::make({1, frames, std::size_t(vocabularySize)}, script->logitsType);
        platform::writeFloats(*out, values);
        return platform::BuiltInModel::Outputs{{"ctc_logits", out}};
    };
    return model;
}

const MultiArrayConstraint senseVoiceTwoShapes = MultiArrayConstraint::enumerated({{1, 300, 560}, {1, 600, 560}});

// Holds the script, a temporary folder and the captured log for one test, and builds managers from
// them. The subclassed tests change the script before or between transcriptions.
class SenseVoiceManagerTest : public ::testing::Test {
protected:
    // Offline mode and the model registry outlive a test, so they are reset here, where it happens
    // even if the test stopped at a failed assertion. Model names start again at 0 in the next
    // test and would otherwise meet the old registrations.
    void TearDown() override {
        ModelHub::setOfflineMode(false);
        for (const auto& name : registered_) platform::unregisterBuiltInModel(name);
    }
    // A manager over the scripted models, its encoder declaring speechConstraint.
    SenseVoiceManager manager(std::optional<MultiArrayConstraint> speechConstraint = senseVoiceTwoShapes,
                              TokenIdMap vocabulary = senseVoiceVocabulary(), std::int32_t language = 0,
                              std::int32_t textNorm = 15) {
        // The models take the script that is current at this call. The preprocessor and encoder
        // get separate names from add, so one test can create several managers.
        const auto preprocessor = add(senseVoicePreprocessor(script));
        const auto encoder = add(senseVoiceEncoder(script, std::move(speechConstraint)));
        return SenseVoiceManager({platform::Model::load(preprocessor), platform::Model::load(encoder), std::move(vocabulary)},
                                 language, textNorm);
    }
    // Registers the model under a fresh name and returns the path of a bundle that refers to it.
    // The number is the count of earlier registrations in this test, giving test-sensevoice-0,
    // then test-sensevoice-1.
    fs::path add(platform::BuiltInModel model) {
        const std::string name = "test-sensevoice-" + std::to_string(registered_.size());
        platform::registerBuiltInModel(name, std::move(model));
        registered_.push_back(name);
        const fs::path bundle = folder / (name + ".mlmodelc");
        platform::writeBuiltInModelBundle(bundle, name);
        return bundle;
    }
    // Samples that the scripted preprocessor turns into the given number of frames.
    static std::vector<float> audioOfFrames(std::size_t frames) { return std::vector<float>(frames * 160, 0.25f); }

    std::shared_ptr<SenseVoiceScript> script = std::make_shared<SenseVoiceScript>();
    testsupport::TemporaryFolder folder;
    testing::CapturedLog log;

private:
    std::vector<std::string> registered_;
};

// The softmax share of one score among the listed candidates alone. For 5 against 4 it is 1 / (1 +
// e^-1), about 0.731.
double senseVoiceShare(double score, std::initializer_list<double> scores) {
    double sum = 0;
    for (const double other : scores) sum += std::exp(other);
    return std::exp(score) / sum;
}

TEST_F(SenseVoiceManagerTest, TagsLanguageTextAndScoresFromTheLogits) {
    using namespace senseVoicePiece;
    // Half-precision logits must lead to the same text and scores as single-precision ones; the
    // scores used here are whole numbers that both types hold exactly.
    for (const auto type : {MultiArrayDataType::float32, MultiArrayDataType::float16}) {
        SCOPED_TRACE(int(type));
        script->logitsType = type;
        // Three tags, then a word repeated across a blank frame.
        script->ids = {en, happy, speech, blank, hello, blank, hello};
        // Frames 0-2 also score candidates against tokens that are none (hello beats zh).
        script->rows[0] = {{en, 52.0f}, {hello, 51.0f}, {zh, 50.0f}};
        // An exact tie: the tag list below expects HAPPY, which has the lower id of the two.
        script->rows[1] = {{happy, 3.0f}, {sad, 3.0f}};
        script->rows[2] = {{speech, 5.0f}, {bgm, 4.0f}};
        auto recogniser = manager();
        const auto result = recogniser.transcribeDetailed(audioOfFrames(250));
        EXPECT_EQ(result.tags, (std::vector<std::string>{"en", "HAPPY", "Speech"}));
        EXPECT_EQ(result.language, "en");
        // The blank between the two words keeps them apart; the blanks after them add nothing.
        EXPECT_EQ(result.text, "hello hello");
        EXPECT_EQ(recogniser.transcribe(audioOfFrames(250)), "hello hello");

        ASSERT_EQ(result.scores.language.size(), 2u);
        EXPECT_EQ(result.scores.language[0].tag, "en");
        EXPECT_NEAR(result.scores.language[0].probability, senseVoiceShare(52, {52, 50}), 1e-6);
        EXPECT_NEAR(result.scores.language[1].probability, senseVoiceShare(50, {52, 50}), 1e-6);
        ASSERT_EQ(result.scores.emotion.size(), 2u);
        // Equal logits share the probability exactly in half, so these two are compared without a
        // tolerance.
        EXPECT_EQ(result.scores.emotion[0], (SenseVoiceTagScore{"HAPPY", 0.5f}));
        EXPECT_EQ(result.scores.emotion[1], (SenseVoiceTagScore{"SAD", 0.5f}));
        ASSERT_EQ(result.scores.event.size(), 2u);
        EXPECT_EQ(result.scores.event[0].tag, "Speech");
        EXPECT_NEAR(result.scores.event[0].probability, senseVoiceShare(5, {5, 4}), 1e-6);
        EXPECT_EQ(result.emotion(), "HAPPY");
        EXPECT_EQ(result.event(), "Speech");
    }
}

TEST_F(SenseVoiceManagerTest, FeatureFramesRunInTheNextDeclaredSizeAndLongAudioIsCut) {
    using namespace senseVoicePiece;
    struct Case {
        std::size_t frames;
        std::size_t bucket;
        std::int32_t kept;
        bool warned;
    };
    // The sizes cover a count between buckets, one that fills a bucket exactly, one just above it
    // and one beyond the largest. The last is cut from 700 to 600 frames and is the only case that
    // warns.
    const Case cases[] = {{250, 300, 250, false}, {300, 300, 300, false}, {301, 600, 301, false}, {700, 600, 600, true}};
    // Ids other than the usual 0 and 15, so that values passed through can be told from defaults.
    auto recogniser = manager(senseVoiceTwoShapes, senseVoiceVocabulary(), 3, 14);
    EXPECT_EQ(recogniser.encoderFrameCounts(), (std::vector<std::int64_t>{300, 600}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames);
        // Messages accumulate in the captured log; clearing it lets each case be compared with its
        // own warnings.
        log.clear();
        script->featureFrames = c.frames;
        // A word in the last meaningful frame, and one just past it that must not be decoded.
        script->ids.assign(std::size_t(c.kept) + 5, blank);
        // With 250 frames the meaningful rows are 0 to 253, so this word sits at 253 and the next
        // one at 254. That second word lies inside the output for 250 and 301 frames, where it
        // must be ignored; for 300 and 700 it falls beyond the last row and is never scored.
        script->ids[std::size_t(c.kept) + 3] = hello;
        script->ids[std::size_t(c.kept) + 4] = world;
        const auto result = recogniser.transcribeDetailed(std::vector<float>(1000, 0.5f));
        EXPECT_EQ(result.text, "hello") << "frames past T' + 4 are never decoded";
        EXPECT_EQ(script->speechFrames, c.bucket);
        // The length passed on is the number of frames kept, not the bucket: 250 in a bucket of
        // 300, and 600 after cutting 700.
        EXPECT_EQ(script->speechLengths, c.kept);
        EXPECT_EQ(script->language, 3);
        EXPECT_EQ(script->textnorm, 14);
        // The first T' frames in flat order, zeros after them.
        ASSERT_EQ(script->speech.size(), c.bucket * 560);
        const std::size_t copied = std::size_t(c.kept) * 560;
        // For the cut case the script's features are longer than the speech input, so only the
        // first 600 frames are compared.
        EXPECT_TRUE(std::equal(script->speech.begin(), script->speech.begin() + std::ptrdiff_t(copied), script->features.begin()));
        EXPECT_TRUE(std::all_of(script->speech.begin() + std::ptrdiff_t(copied), script->speech.end(), [](float v) { return v == 0; }));
        const std::vector<std::string> warnings =
            c.warned ? std::vector<std::string>{"Audio exceeds max length; truncating 700 \u2192 600 frames"} : std::vector<std::string>{};
        EXPECT_EQ(log.messages("SenseVoiceManager"), warnings);
    }
    EXPECT_EQ(script->waveform.front(), 16384.0f);  // 0.5 × 32768
}

TEST_F(SenseVoiceManagerTest, AcceptedFrameCountsComeFromTheSpeechInput) {
    // The list used when the speech input gives no usable sizes: a range, shapes without three
    // axes, or no declaration. Declared sizes come back sorted and without repeats, and a fixed
    // shape gives a list of one.
    const std::vector<std::int64_t> buckets = {128, 256, 512, 1024, 1800};
    struct Case {
        const char* name;
        std::optional<MultiArrayConstraint> speech;
        std::vector<std::int64_t> counts;
    };
    const std::vector<Case> cases = {
        {"enumerated, repeated and unordered",
         MultiArrayConstraint::enumerated({{1, 600, 560}, {1, 300, 560}, {1, 600, 560}}), {300, 600}},
        {"a range", MultiArrayConstraint::ranged({{1, 1}, {1, 3000}, {560, 560}}), buckets},
        {"one fixed shape", MultiArrayConstraint::fixed({1, 256, 560}), {256}},
        {"shapes without three axes", MultiArrayConstraint::enumerated({{300, 560}, {600, 560}}), buckets},
        {"no declared input", std::nullopt, buckets},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(manager(c.speech).encoderFrameCounts(), c.counts);
    }
    // With the fallback list, 129 frames run in 256 and more than 1800 are cut to 1800.
    auto ranged = manager(MultiArrayConstraint::ranged({{1, 1}, {1, 3000}, {560, 560}}));
    // One scripted frame more than the smallest bucket of 128, although the audio itself is a
    // single frame long.
    script->featureFrames = 129;
    ranged.transcribe(audioOfFrames(1));
    EXPECT_EQ(script->speechFrames, 256u);
    script->featureFrames = 1801;
    ranged.transcribe(audioOfFrames(1));
    EXPECT_EQ(script->speechFrames, 1800u);
    EXPECT_EQ(script->speechLengths, 1800);

    // The pick is the first bucket that is large enough, so an exact 128 stays at 128 and 1025
    // skips to 1800. Counts above the largest bucket return that bucket and leave the cutting to
    // the caller.
    const std::pair<std::int64_t, std::int64_t> picks[] = {{0, 128}, {128, 128}, {129, 256}, {1025, 1800}, {1800, 1800}, {5000, 1800}};
    for (const auto& [frames, bucket] : picks) EXPECT_EQ(SenseVoiceConfig::pickBucket(frames), bucket) << frames;
}

TEST_F(SenseVoiceManagerTest, DecodedTextAndTags) {
    using namespace senseVoicePiece;
    struct Case {
        const char* name;
        std::vector<std::int32_t> ids;
        std::string text;
        std::vector<std::string> tags;
        std::optional<std::string> language;
    };
    // Together the cases fix how the language is chosen: a known language tag wins even after
    // another tag, and without one a lone tag of another kind is reported, the empty one included.
    // With no tag at all there is no language.
    const std::vector<Case> cases = {
        {"no tag", {hello, world}, "hello world", {}, std::nullopt},
        {"an emotion alone is the language", {happy, hello}, "hello", {"HAPPY"}, "HAPPY"},
        {"a known language after another tag", {happy, zh, hello}, "hello", {"HAPPY", "zh"}, "zh"},
        {"an empty tag", {emptyTag, hello}, "hello", {""}, ""},
        {"plain angle brackets stay", {angled, hello}, "<notag> hello", {}, std::nullopt},
        {"a repeat across a blank twice", {hello, blank, hello}, "hello hello", {}, std::nullopt},
        {"a repeat without a blank once", {hello, hello}, "hello", {}, std::nullopt},
        {"a continuation joins its word", {hello, lo, world}, "hellolo world", {}, std::nullopt},
        {"an unknown tag alone is the language", {withItn, hello}, "hello", {"withitn"}, "withitn"},
    };
    // One manager serves the whole table, so a case also shows that no text or tags carry over
    // from the one before.
    auto recogniser = manager(MultiArrayConstraint::fixed({1, 128, 560}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script->ids = c.ids;
        const auto result = recogniser.transcribeDetailed(audioOfFrames(20));
        EXPECT_EQ(result.text, c.text);
        EXPECT_EQ(result.tags, c.tags);
        EXPECT_EQ(result.language, c.language);
    }

    // Two logits frames: text from them, no scores.
    script->ids = {en, hello};
    // The scores are read from the first three rows, one each for language, emotion and event.
    // With two rows the result has no scores at all, not even for the language.
    script->logitsFrames = 2;
    const auto two = recogniser.transcribeDetailed(audioOfFrames(20));
    EXPECT_EQ(two.text, "hello");
    EXPECT_EQ(two.scores, SenseVoiceTagScores::empty());
    EXPECT_FALSE(two.emotion());

    // Without a vocabulary nothing is decoded and nothing scored.
    auto empty = manager(MultiArrayConstraint::fixed({1, 128, 560}), {});
    // Restores the full number of rows, so that the missing scores below are due to the empty
    // vocabulary and not to short logits.
    script->logitsFrames.reset();
    const auto none = empty.transcribeDetailed(audioOfFrames(20));
    EXPECT_EQ(none.text, "");
    EXPECT_TRUE(none.tags.empty());
    EXPECT_EQ(none.scores, SenseVoiceTagScores::empty());
}

// Wrong or absent model outputs must surface as a processingFailed error, not as a crash or an
// empty transcription. The exact message is checked only where an output is missing altogether.
TEST_F(SenseVoiceManagerTest, OutputsThatCannotBeReadAreProcessingFailures) {
    struct Case {
        const char* name;
        std::function<void(SenseVoiceScript&)> arrange;
        std::string message;  // empty: any processing failure
    };
    const std::vector<Case> cases = {
        {"no features", [](SenseVoiceScript& s) { s.omitFeatures = true; },
         "ASR processing failed: SenseVoice preprocessor produced no `features`"},
        {"features with two axes", [](SenseVoiceScript& s) { s.flatFeatures = true; }, ""},
        {"features 512 wide", [](SenseVoiceScript& s) { s.featureWidth = 512; }, ""},
        {"no logits", [](SenseVoiceScript& s) { s.omitLogits = true; },
         "ASR processing failed: SenseVoice encoder produced no `ctc_logits`"},
        {"logits with two axes", [](SenseVoiceScript& s) { s.flatLogits = true; }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh script keeps one case's flags out of the next. It has to be in place before
        // manager() is called, because the models take their share of it there.
        script = std::make_shared<SenseVoiceScript>();
        c.arrange(*script);
        auto recogniser = manager();
        try {
            recogniser.transcribeDetailed(audioOfFrames(10));
            // Records the failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << "no error";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
            if (!c.message.empty()) {
                EXPECT_EQ(error.description(), c.message);
            }
        }
    }
}

TEST_F(SenseVoiceManagerTest, LoadUsesTheDefaultPromptAndFilesAreConvertedFirst) {
    using namespace senseVoicePiece;
    const fs::path data = folder / "data";
    // The folder below the data directory where the loader looks for this model. The bundles are
    // copied under the file names it expects, yet they still refer to the registered scripted
    // models.
    const fs::path repository = data / "Sonavel/Models/sensevoice-small";
    const auto preprocessor = add(senseVoicePreprocessor(script));
    const auto encoder = add(senseVoiceEncoder(script, senseVoiceTwoShapes));
    fs::create_directories(repository);
    fs::copy(preprocessor, repository / "SenseVoicePreprocessor.mlmodelc", fs::copy_options::recursive);
    // The file name goes with the int8 precision asked for in the load below.
    fs::copy(encoder, repository / "SenseVoiceSmall_int8.mlmodelc", fs::copy_options::recursive);
    testsupport::writeFile(repository / "vocab.json", R"(["<blank>", "<|en|>", "<|zh|>", "<|HAPPY|>", "<|Speech|>", "\u2581hello"])");
    // Both the data directory and the home folder point into the temporary folder, so the test
    // does not depend on models already present on the machine.
    const platform::FolderEnvironment environment{
        .variable = [data](const std::string& name) -> std::optional<std::string> {
            if (name == "XDG_DATA_HOME") return data.string();
            return std::nullopt;
        },
        .home = [data] { return data; },
    };
    // Offline: the models found in the cache are used without asking the hub.
    ModelHub::setOfflineMode(true);
    auto recogniser = SenseVoiceManager::load(SenseVoiceEncoderPrecision::int8, {}, {}, environment);
    // Offline mode is global, so it is switched off as soon as the models are loaded; TearDown
    // covers the case where loading throws.
    ModelHub::setOfflineMode(false);
    EXPECT_EQ(recogniser.language(), 0);
    EXPECT_EQ(recogniser.textNorm(), 15);
    EXPECT_EQ(recogniser.encoderFrameCounts(), (std::vector<std::int64_t>{300, 600}));
    // The candidates come from the vocabulary file, which holds two language tags, for English and
    // Chinese.
    EXPECT_EQ(recogniser.tagCandidates().language.size(), 2u);

    // One second at 8 kHz reaches the preprocessor as 16000 samples.
    const fs::path wav = folder / "tone.wav";
    // Needs the sox tool. One second at 8000 Hz is 8000 samples, so the 16000 checked below show
    // that the file was resampled and not passed through.
    testsupport::runTool({"sox", "-n", "-r", "8000", "-c", "1", wav.string(), "synth", "1", "sine", "440"});
    script->ids = {en, hello};
    EXPECT_EQ(recogniser.transcribe(wav), "hello");
    EXPECT_EQ(script->waveform.size(), 16000u);
    EXPECT_EQ(script->language, 0);
    EXPECT_EQ(script->textnorm, 15);
    // A path with no file behind it has to throw; the type of the error is left open here.
    EXPECT_ANY_THROW(recogniser.transcribe(folder / "missing.wav"));
}

}  // namespace
}  // namespace sonavel
