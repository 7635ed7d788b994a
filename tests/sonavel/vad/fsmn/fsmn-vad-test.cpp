/*
 * Tests the voice-activity detector with a synthetic preprocessor and scorer in place of trained
 * networks. Together they hand the first sample of each 160-sample frame through as that frame's
 * silence probability, so a test writes its expected votes directly into the audio. Both models
 * note their input sizes in a shared record, which shows how long audio is windowed and padded.
 * The voting rule is also tested alone on plain probabilities, and the download tests use a local
 * hub to check caching and replacement.
 */
#include "sonavel/vad/fsmn/fsmn-vad.hpp"

#include <mutex>

#include <gtest/gtest.h>

#include "../../shared/download/hub-fixture.hpp"
#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "sonavel/shared/download/model-hub.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using platform::MultiArray;

// What the synthetic pair saw: the preprocessor's input lengths and the scorer's frame counts.
struct Seen {
    // Guards both lists, since the models append to them from wherever the detector runs them.
    std::mutex lock;
    std::vector<std::size_t> waveformLengths, scorerFrames;
};

std::shared_ptr<MultiArray> array(MultiArray::Shape shape, const std::vector<float>& values) {
    auto result = MultiArray::make(std::move(shape), platform::MultiArrayDataType::float32);
    platform::writeFloats(*result, values);
    return result;
}

// One feature frame per 160 samples (or a fixed number), each holding its first sample;
// the scorer gives back that value (the samples were scaled by 32768) as the frame's
// silence probability. The audio's samples are thus the frames' silence probabilities.
platform::BuiltInModel preprocessor(std::shared_ptr<Seen> seen, std::optional<std::size_t> frames = std::nullopt) {
    platform::BuiltInModel model;
    // Captures by value, so the record stays alive through its shared pointer and the frame
    // setting is kept after this function returns.
    model.functions["main"].run = [=](const platform::FeatureProvider& inputs, platform::ModelState*) {
        const auto waveform = platform::readFloats(*inputs.requiredFeature("waveform"));
        {
            std::lock_guard guard(seen->lock);
            seen->waveformLengths.push_back(waveform.size());
        }
        const std::size_t count = frames.value_or(waveform.size() / 160);
        std::vector<float> features(count * 400, 0.0f);
        // Each frame has 400 features, of which only the first carries a value. The clamp is for a
        // fixed frame count larger than the audio provides: frame 3999 would start at sample
        // 639840, so it reads the last sample instead.
        for (std::size_t t = 0; t < count; ++t) features[t * 400] = waveform[std::min(t * 160, waveform.size() - 1)];
        return platform::BuiltInModel::Outputs{{"features", array({1, count, 400}, features)}};
    };
    return model;
}

platform::BuiltInModel scorer(std::shared_ptr<Seen> seen) {
    platform::BuiltInModel model;
    model.functions["main"].run = [=](const platform::FeatureProvider& inputs, platform::ModelState*) {
        const auto feats = inputs.requiredFeature("feats");
        const std::size_t frames = feats->shape()[1];
        {
            std::lock_guard guard(seen->lock);
            seen->scorerFrames.push_back(frames);
        }
        const auto values = platform::readFloats(*feats);
        std::vector<float> scores(frames * 2);
        for (std::size_t i = 0; i < frames; ++i) {
            // Undoes the detector's scaling. A padded row of zeros scores 0 here, which means
            // certain speech, so a detector that let padding vote would report extra segments.
            scores[i * 2] = values[i * 400] / 32768.0f;
            scores[i * 2 + 1] = 1 - scores[i * 2];
        }
        return platform::BuiltInModel::Outputs{{"scores", array({1, frames, 2}, scores)}};
    };
    return model;
}

class FsmnVadTest : public ::testing::Test {
protected:
    // Models are registered by name outside the fixture, so they are removed after each test to
    // keep the next one from finding them.
    void TearDown() override {
        platform::unregisterBuiltInModel("fsmn-pre");
        platform::unregisterBuiltInModel("fsmn-scorer");
    }
    // Registers both models first, then writes bundles that refer to them by name, and only then
    // loads the folder through the regular loader.
    FsmnVadManager detector(platform::BuiltInModel pre) {
        platform::registerBuiltInModel("fsmn-pre", std::move(pre));
        platform::registerBuiltInModel("fsmn-scorer", scorer(seen));
        platform::writeBuiltInModelBundle(folder / "FsmnVadPreprocessor.mlmodelc", "fsmn-pre");
        platform::writeBuiltInModelBundle(folder / "FsmnVad.mlmodelc", "fsmn-scorer");
        return FsmnVadManager(FsmnVadModels::load(folder.path()));
    }
    testsupport::TemporaryFolder folder;
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
};

// Silence probabilities of runs of frames.
std::vector<float> frames(std::initializer_list<std::pair<float, int>> runs) {
    std::vector<float> values;
    for (const auto& [value, count] : runs) values.insert(values.end(), std::size_t(count), value);
    return values;
}

TEST(FsmnVadDecisionTest, VotesBecomeSegments) {
    struct Case {
        std::string name;
        std::vector<float> silence;
        std::vector<FsmnVadSegment> segments;
    };
    // A segment starts 210 ms before its first speech frame and ends 130 ms after its last, kept
    // within the audio. Speech from frame 50 starts at 500 - 210 = 290, and 200 speech frames
    // followed by silence end at 2000 + 130 = 2130. The run at 0.2 shows that the threshold itself
    // counts as speech. After a cut at 60 s the next segment begins 340 ms earlier, at 59660.
    const std::vector<Case> cases = {
        {"speech then silence", frames({{0.1f, 200}, {0.9f, 200}}), {{0, 2130}}},
        {"a short run after silence", frames({{0.9f, 10}, {0.2f, 30}, {0.9f, 300}}), {{0, 530}}},
        {"a run longer than 60 s is cut", frames({{0.0f, 7000}}), {{0, 60000}, {59660, 70000}}},
        {"fourteen speech frames are not enough", frames({{0.1f, 14}, {0.9f, 100}}), {}},
        {"speech to the end", frames({{0.9f, 50}, {0.1f, 100}}), {{290, 1500}}},
        {"nothing", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FsmnVadManager::decide(c.silence), c.segments);
    }
}

TEST_F(FsmnVadTest, LongAudioIsReadInOverlappingWindows) {
    auto vad = detector(preprocessor(seen));
    std::vector<float> audio(500'000, 0.9f);
    std::fill(audio.begin() + 160'000, audio.begin() + 320'000, 0.1f);  // frames 1000 to 1999 speak
    const auto segments = vad.detect(audio);
    // Speech lies between 10000 and 20000 ms, widened by 210 ms before and 130 ms after. A single
    // segment also shows that neither the window boundary nor the padding added speech.
    EXPECT_EQ(segments, (std::vector<FsmnVadSegment>{{9790, 20130}}));
    // The second window starts at sample 488000, 320 samples before the first one ends. It holds
    // the remaining 12000 samples, or 75 frames, which are padded to the smallest scorer length,
    // 512.
    EXPECT_EQ(seen->waveformLengths, (std::vector<std::size_t>{488'320, 500'000 - 3050 * 160}));
    EXPECT_EQ(seen->scorerFrames, (std::vector<std::size_t>{3072, 512}));

    EXPECT_TRUE(vad.detect(std::vector<float>{}).empty());
    // Drops the earlier entries so that the next check sees one call alone.
    seen->scorerFrames.clear();
    vad.detect(std::vector<float>(160'000, 0.9f));  // 1000 frames
    EXPECT_EQ(seen->scorerFrames, std::vector<std::size_t>{1024});
}

TEST_F(FsmnVadTest, APreprocessorThatGivesTooManyFramesIsCut) {
    // The preprocessor answers 4000 frames for one second of audio, more than the largest scorer
    // length of 3072. The surplus is cut, and the segment ends at 3072 * 10 = 30720 ms, following
    // the frames rather than the audio.
    auto vad = detector(preprocessor(seen, 4000));
    const auto segments = vad.detect(std::vector<float>(16'000, 0.0f));
    EXPECT_EQ(seen->scorerFrames, std::vector<std::size_t>{3072});
    EXPECT_EQ(segments, (std::vector<FsmnVadSegment>{{0, 30720}}));
}

TEST_F(FsmnVadTest, MissingModelsAndOutputsAreErrors) {
    // Catches ASRError alone, so an exception of another type escapes and fails the test. A call
    // that succeeds returns a text that matches none of the expected messages.
    const auto failure = [](auto call) -> std::string {
        try {
            call();
        } catch (const ASRError& error) {
            return error.description();
        }
        return "no error";
    };
    // The folder is still empty here, so both models are missing and the preprocessor is the one
    // reported.
    EXPECT_EQ(failure([&] { FsmnVadModels::load(folder.path()); }), "ASR processing failed: FSMN-VAD model not found: FsmnVadPreprocessor");

    platform::BuiltInModel silent;
    // Runs without failing but returns no outputs, so the error has to come from the detector's
    // own check for the features.
    silent.functions["main"].run = [](const platform::FeatureProvider&, platform::ModelState*) { return platform::BuiltInModel::Outputs{}; };
    auto vad = detector(std::move(silent));
    EXPECT_EQ(failure([&] { vad.detect(std::vector<float>(1600, 0.5f)); }),
              "ASR processing failed: FSMN-VAD preprocessor produced no `features`");
}

class FsmnVadDownloadTest : public testing::HubFixture {
protected:
    // Gives each bundle one file holding the marker, which later tells which served version is in
    // the cache.
    void serveModels(std::string_view marker) {
        for (const std::string name : {"FsmnVadPreprocessor.mlmodelc", "FsmnVad.mlmodelc"}) {
            serve(Repo::fsmnVad, name + "/coremldata.bin", marker);
        }
    }
    fs::path cached() const { return models / "fsmn-vad"; }
};

TEST_F(FsmnVadDownloadTest, AForcedDownloadReplacesTheModelsOnlyOnceItIsComplete) {
    serveModels("first");
    EXPECT_EQ(FsmnVadModels::download(false, {}, models, context()), cached());
    EXPECT_TRUE(FsmnVadModels::modelsExist(cached()));
    // Clearing the log separates the two downloads: the second finds the models present and must
    // make no request at all.
    hub->clearLog();
    FsmnVadModels::download(false, {}, models, context());
    EXPECT_TRUE(hub->requests().empty());
    EXPECT_TRUE(wasLogged("FSMN-VAD models already present at: " + cached().string()));

    serveModels("second");
    // This file is not on the hub. If the forced download merged into the old folder it would
    // survive; its absence shows that the folder was replaced as a whole.
    testsupport::writeFile(cached() / "local-only.txt", "stays until replaced");
    FsmnVadModels::download(true, {}, models, context());
    EXPECT_EQ(testsupport::readFile(cached() / "FsmnVad.mlmodelc/coremldata.bin"), "second");
    EXPECT_FALSE(fs::exists(cached() / "local-only.txt"));

    // A fresh download that fails leaves the models in use as they are, and no staging behind.
    fs::remove_all(repository(Repo::fsmnVad));
    EXPECT_ANY_THROW(FsmnVadModels::download(true, {}, models, context()));
    EXPECT_EQ(testsupport::readFile(cached() / "FsmnVad.mlmodelc/coremldata.bin"), "second");
    // Looks at the folder that holds the cache, where a leftover staging entry would lie beside
    // it.
    for (const auto& entry : fs::directory_iterator(models)) {
        EXPECT_EQ(entry.path().filename().string().find("sonavel-fresh"), std::string::npos) << entry.path();
    }
}

}  // namespace
}  // namespace sonavel
