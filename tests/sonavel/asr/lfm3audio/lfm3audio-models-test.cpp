/*
 * Loads synthetic LFM3-Audio bundles and checks what comes out or which error is raised. The first
 * fixture works on a folder on disk: a test writes a bundle there, may damage or rearrange it, and
 * calls the loader. The second serves the same kind of bundle from a local hub fixture, so that
 * download, cache and load run as one. Free disk space is passed in as a function in both, which
 * lets the tests set the 30 GB limit off to the byte without touching the real disk.
 */
#include "sonavel/asr/lfm3audio/lfm3audio-models.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "../../shared/download/hub-fixture.hpp"
#include "lfm3audio-test-models.hpp"
#include "platform/ml/built-in-models.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-error.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "support/log-capture.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using testing::failure;

namespace fs = std::filesystem;
namespace names = ModelNames::LFM3Audio;

// 100 GB, counted in decimal bytes, lies well above the 30 GB limit, so loads given this function
// do not take the low-disk path.
const auto plenty = [] { return std::optional<std::int64_t>(100000000000); };

testing::LFM3AudioBundleOptions withoutSpeech() {
    testing::LFM3AudioBundleOptions options;
    options.speech = false;
    return options;
}

class LFM3AudioModelsTest : public ::testing::Test {
protected:
    // The defaults ask for recognition alone with the standard placements; a test passes true to
    // require the speech models as well.
    LFM3AudioModels load(bool speech = false, LFM3AudioComputeUnits units = {}) {
        return LFM3AudioModels::load(bundle, LFM3AudioBackend::coreML, std::nullopt, speech, units, plenty);
    }
    // The config goes through the real reader and writer, so the file has to be valid when this is
    // called. The changed config is not checked here; a bad value comes to light at the next load.
    void rewriteConfig(const std::function<void(LFM3AudioPackConfig&)>& change) {
        auto config = LFM3AudioPackConfig::load(bundle / names::packConfigFile);
        change(config);
        testsupport::writeFile(bundle / names::packConfigFile, config.json());
    }

    testsupport::TemporaryFolder folder;
    // Initialised from folder, which therefore has to be declared first.
    const fs::path bundle = folder / "lfm3-audio-2b";
    testing::LFM3AudioModelRegistry registry;
    std::shared_ptr<testing::LFM3AudioRecorder> recorder = std::make_shared<testing::LFM3AudioRecorder>();
};

TEST_F(LFM3AudioModelsTest, ABundleLoadsItsStagesHeadEncoderAndSpeech) {
    testing::writeSyntheticBundle(bundle, registry, recorder);
    const testsupport::LogCapture log;
    auto models = load();
    EXPECT_FALSE(models.includesSpeech);
    EXPECT_FALSE(models.speech);
    EXPECT_TRUE(log.contains("Loaded LFM3-Audio-2B (coreml, speech: false)"));
    EXPECT_EQ(models.embedding.vocab, 300u);
    EXPECT_EQ(models.embedding.hidden, 2048u);
    EXPECT_EQ(models.tokenizerURL, bundle / "assets/tokenizer.json");
    std::vector<int> encoders;
    // The encoders are collected in the map's own order, which has to be ascending by row count
    // for the comparison to hold.
    for (const auto& [tokens, model] : models.encoder) encoders.push_back(tokens);
    EXPECT_EQ(encoders, (std::vector<int>{12, 96, 375}));
    EXPECT_EQ(models.encoder.at(12).configuration().computeUnits, platform::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(models.encoder.at(96).configuration().functionName, "n96");

    auto& language = std::get<LFM3AudioModels::CoreMLLanguageModel>(models.languageModel);
    std::vector<std::string> keys;
    // A key is the stage index, a colon and the function name. Keys sort as text, so d128 comes
    // before d32. The suffix marks stages whose model has not been loaded yet; here that is p16 in
    // both stages.
    for (const auto& [key, stage] : language.stages) keys.push_back(key + (stage.isDeferred() ? " deferred" : ""));
    EXPECT_EQ(keys, (std::vector<std::string>{"0:d128", "0:d32", "0:p16 deferred", "0:p4", "1:d128", "1:d32",
                                              "1:p16 deferred", "1:p4"}));
    // Asking a deferred stage for its model is what loads it, and the log line proves that this
    // had not happened during load().
    language.stages.at("1:p16").model();
    EXPECT_TRUE(log.contains("Loading backbone LFM3-B-C4160-int8b32 p16 on first use"));

    // What the manager builds from it runs.
    LFM3AudioCoreMLBackbone backbone(models.config, models.embedding, language.stages, language.head);
    // Ids 1, 2 and 3 go in as rows and 4 comes back as the next token, so embedding, stages and
    // head fit together.
    EXPECT_EQ(backbone.feed(LFM3AudioRows::tokenIds({1, 2, 3}), LFM3AudioWant::nextToken({})).nextToken, 4);

    // The same bundle is loaded a second time. It held the speech models all along, so their
    // absence above came from the flag and not from the files.
    auto withSpeech = load(true);
    ASSERT_TRUE(withSpeech.speech);
    EXPECT_TRUE(withSpeech.includesSpeech);
    EXPECT_EQ(withSpeech.speech->codec.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<LFM3AudioSpeechModels::CoreMLDepth>(withSpeech.speech->depth));
    EXPECT_TRUE(log.contains("Loaded LFM3-Audio-2B (coreml, speech: true)"));
}

TEST_F(LFM3AudioModelsTest, ABundleThatDoesNotHoldWhatItsPackSaysIsRefused) {
    // The folder does not exist, yet the error is about the backend: that check comes before the
    // loader looks for files.
    EXPECT_EQ(failure([&] { LFM3AudioModels::load(folder / "none", LFM3AudioBackend::coreAI, std::nullopt, false); }),
              "The LFM3-Audio Core AI backend needs macOS 27 / iOS 27 (Core AI); use .coreML");
    testing::writeSyntheticBundle(bundle, registry, recorder, withoutSpeech());
    struct Case {
        std::string name;
        std::function<void()> damage;
        std::string error;
    };
    // The inner lambda copies change because it runs after the outer call has returned, when a
    // reference to the parameter would dangle.
    const auto config = [&](std::function<void(LFM3AudioPackConfig&)> change) { return [=, this] { rewriteConfig(change); }; };
    // Each case breaks one thing. A shape of 2^62 by 4 has 2^64 entries, too many for a 64-bit
    // product, and must be refused as a bad shape. The table needs 300 rows of 2048 two-byte
    // values, 1228800 bytes, so 1228799 is too short. Three calls against two stages fail at index
    // 2, counted from zero.
    const Case cases[] = {
        {"three shape entries, before the table is opened",
         [&] {
             // The table is removed as well, so a loader that opened it before checking the shape
             // would report a missing file instead.
             rewriteConfig([](auto& c) { c.embedding.shape = {300, 2048, 1}; });
             fs::remove(bundle / names::embeddingFile);
         },
         "Invalid LFM3-Audio model: embedding shape"},
        {"a shape past any size", config([](auto& c) { c.embedding.shape = {std::int64_t(1) << 62, 4}; }),
         "Invalid LFM3-Audio model: embedding shape"},
        {"a table one byte short", [&] { fs::resize_file(bundle / names::embeddingFile, 300 * 4096 - 1); },
         "Invalid LFM3-Audio model: embed_tokens.f16.bin is 1228799 bytes, expected 1228800"},
        {"no tokenizer", [&] { fs::remove(bundle / names::tokenizerFile); }, "LFM3-Audio model not found: assets/tokenizer.json"},
        {"a call list past the last stage",
         config([](auto& c) { c.stages[1].functions[0].calls = std::vector<std::string>{"d32", "d32", "d32"}; }),
         "Invalid LFM3-Audio model: stage 2"},
        {"no head", [&] { fs::remove_all(bundle / names::compiledModelFile(names::head)); },
         "LFM3-Audio model not found: coreml/LFM3-Head-int8b32.mlmodelc"},
        {"no pack", [&] { fs::remove(bundle / names::packConfigFile); }, "LFM3-Audio model not found: config.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const testsupport::TemporaryFolder copy;
        // An intact copy is taken before the damage, so that the cases stay independent of each
        // other and of their order.
        fs::copy(bundle, copy / "b", fs::copy_options::recursive);
        c.damage();
        EXPECT_EQ(failure([&] { load(); }), c.error);
        // The damaged bundle has to go first: a recursive copy without an overwrite option fails
        // on files that already exist.
        fs::remove_all(bundle);
        fs::copy(copy / "b", bundle, fs::copy_options::recursive);
    }
    // The bundle is whole again after the last case, but was written without speech, so asking for
    // speech fails at the codec.
    EXPECT_EQ(failure([&] { load(true); }), "LFM3-Audio model not found: coreml/CodecDecoder-fp16.mlmodelc");
}

TEST_F(LFM3AudioModelsTest, AModelHeldOnlyAsAPackageIsCompiledOnEveryLoad) {
    testing::writeSyntheticBundle(bundle, registry, recorder, withoutSpeech());
    const auto compiled = bundle / names::compiledModelFile(names::head);
    // The manifest is read before the compiled folder is deleted, since the package written below
    // is built from it.
    const auto manifest = testsupport::readFile(compiled / platform::builtInModelManifest);
    fs::remove_all(compiled);
    const auto package = bundle / "coreml" / "LFM3-Head-int8b32.mlpackage";
    fs::create_directories(package);
    testsupport::writeFile(package / platform::builtInModelManifest, manifest);
    // Two rounds, because a load that left a compiled head in the bundle would spare the second
    // one the work.
    for (int round = 0; round < 2; ++round) {
        auto models = load();
        EXPECT_FALSE(fs::exists(compiled));
        // The input h can only have come from the manifest inside the package, as the compiled
        // folder is gone.
        EXPECT_TRUE(std::get<LFM3AudioModels::CoreMLLanguageModel>(models.languageModel).head.modelDescription().inputs.contains("h"));
    }
}

TEST_F(LFM3AudioModelsTest, LowDiskIsWarnedOfOnlyForGPUPlacements) {
    // The default placements count as using the GPU: the cases below expect them to ask for the
    // free space.
    const auto gpu = LFM3AudioComputeUnits{};
    // None of the three parts may use the GPU here, so the free space is not even asked for.
    const auto engine = LFM3AudioComputeUnits{.languageModel = platform::ComputeUnits::cpuAndNeuralEngine,
                                              .offlineEncoder = platform::ComputeUnits::cpuOnly,
                                              .depthDecoder = platform::ComputeUnits::cpuAndNeuralEngine};
    struct Case {
        LFM3AudioComputeUnits units;
        std::optional<std::int64_t> free;
        // How often the free-space function is called, which tells a skipped check from one that
        // found enough room.
        int queries;
        std::string warning;  // empty: none
    };
    const std::string text =
        " GB free disk. A first LFM3-Audio load compiles several GB of GPU kernels into the Core ML cache, and below 30 GB "
        "free the system can purge them mid-load (load errors, or an MPSGraphTensorData abort on the first prediction). "
        "Free up disk space if that happens.";
    // The figure is cut to whole gigabytes, not rounded: 29999999999 bytes read as 29, and 1000
    // bytes as 0. Exactly 30000000000 is enough and gives no warning, nor does an unknown amount.
    // In the last case the depth decoder alone, placed on all units, is enough to trigger the
    // check.
    const Case cases[] = {
        {gpu, 29500000000, 1, "Only 29" + text},
        {gpu, 29999999999, 1, "Only 29" + text},
        {gpu, 30000000000, 1, ""},
        {gpu, std::nullopt, 1, ""},
        {engine, 1000, 0, ""},
        {LFM3AudioComputeUnits{.languageModel = platform::ComputeUnits::cpuOnly,
                               .offlineEncoder = platform::ComputeUnits::cpuOnly,
                               .depthDecoder = platform::ComputeUnits::all},
         1000, 1, "Only 0" + text},
    };
    for (const auto& c : cases) {
        const testsupport::LogCapture log;
        int queries = 0;
        LFM3AudioModels::warnIfLowDisk(c.units, [&] {
            ++queries;
            return c.free;
        });
        EXPECT_EQ(queries, c.queries);
        // The whole list is compared, so a repeated warning fails as much as a missing one.
        const auto messages = log.messages("LFM3AudioModels");
        EXPECT_EQ(messages, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
    }
}

TEST_F(LFM3AudioModelsTest, SpeechModelsLoadInOrderAndTheirTablesMustBeExact) {
    testing::writeSyntheticBundle(bundle, registry, recorder);
    EXPECT_EQ(LFM3AudioSpeechModels::load(bundle, std::nullopt, {}).codecHead->window.size(), 1280u);
    const auto head = bundle / names::codecHeadFile;
    const auto bytes = testsupport::readFile(head);
    // Four bytes short of the expected 2635784, the size of one 32-bit float, so the length check
    // has to be exact.
    testsupport::writeFile(head, bytes.substr(0, 2635780));
    EXPECT_EQ(failure([&] { LFM3AudioSpeechModels::load(bundle, std::nullopt, {}); }),
              "Invalid LFM3-Audio model: codec_head.f32.bin is 2635780 bytes, expected 2635784");
    fs::remove(head);
    EXPECT_EQ(failure([&] { LFM3AudioSpeechModels::load(bundle, std::nullopt, {}); }),
              "LFM3-Audio model not found: codec_head.f32.bin");
    testsupport::writeFile(head, bytes);
    // With a path to a Core AI depth model, neither the Core ML decoder nor its tables are needed.
    // That path names a file which is never created, so the load just keeps the location.
    fs::remove_all(bundle / names::compiledModelFile(names::depthDecoder));
    fs::remove(bundle / names::depthTablesFile);
    const auto other = LFM3AudioSpeechModels::load(bundle, folder / "depth.aimodel", {});
    EXPECT_EQ(std::get<LFM3AudioSpeechModels::CoreAIDepth>(other.depth).location, folder / "depth.aimodel");
    // Without that path the Core ML decoder is required again. Its tables are gone too, but the
    // decoder is reported first.
    EXPECT_EQ(failure([&] { LFM3AudioSpeechModels::load(bundle, std::nullopt, {}); }),
              "LFM3-Audio model not found: coreml/DepthDecoder-fp16.mlmodelc");

    // Pins the sampling defaults, which callers get when they set nothing.
    const LFM3AudioSpeechSampling sampling;
    EXPECT_EQ(sampling.temperature, 1.0f);
    EXPECT_EQ(sampling.topK, 128);
    EXPECT_EQ(sampling.penalty, 1.1f);
    EXPECT_EQ(sampling.window, 4096);
}

class LFM3AudioDownloadTest : public testing::HubFixture {
protected:
    // Stands in for the model folder, the disk query and the hub context. The folder function
    // captures the fixture, so the result must not outlive the test.
    LFM3AudioLoadEffects effects(std::optional<std::int64_t> free) {
        return {[this] { return models; }, [free] { return free; }, context()};
    }
    testing::LFM3AudioModelRegistry registry;
    std::shared_ptr<testing::LFM3AudioRecorder> recorder = std::make_shared<testing::LFM3AudioRecorder>();
};

TEST_F(LFM3AudioDownloadTest, ALoadFailureWithLittleFreeDiskIsBlamedOnTheDisk) {
    // Even with one byte free the backend error comes through unchanged, and the hub is not
    // contacted.
    EXPECT_EQ(failure([&] { LFM3AudioModels::downloadAndLoad(LFM3AudioBackend::coreAI, false, {}, {}, effects(1)); }),
              "The LFM3-Audio Core AI backend needs macOS 27 / iOS 27 (Core AI); use .coreML");
    EXPECT_TRUE(hub->requests().empty());

    // Written on the hub's side, so the next call has to download it before it can load.
    testing::writeSyntheticBundle(repository(Repo::lfm3Audio), registry, recorder, withoutSpeech());
    const auto loaded = LFM3AudioModels::downloadAndLoad(LFM3AudioBackend::coreML, false, {}, {}, effects(plenty()));
    EXPECT_FALSE(loaded.includesSpeech);
    const auto cached = models / "lfm3-audio-2b";
    for (const auto& file : names::recognitionModels()) EXPECT_TRUE(fs::exists(cached / file)) << file;
    EXPECT_FALSE(fs::exists(cached / names::compiledModelFile(names::codec)));

    // A head this runtime cannot run: with 29 GB free the disk takes the blame and the
    // cache stays; with 30 GB the model's own error passes on.
    fs::remove(cached / names::compiledModelFile(names::head) / platform::builtInModelManifest);
    testsupport::writeFile(cached / names::compiledModelFile(names::head) / platform::builtInModelManifest,
                           R"({"model": "no-such-model"})");
    hub->clearLog();
    try {
        // One byte below the limit, which is enough for the disk to be blamed. The error keeps the
        // exact byte count, while its text shows 29 GB.
        LFM3AudioModels::downloadAndLoad(LFM3AudioBackend::coreML, false, {}, {}, effects(29999999999));
        ADD_FAILURE() << "loaded";
    } catch (const LFM3AudioError& error) {
        EXPECT_EQ(error.errorCase(), LFM3AudioError::Case::lowDiskSpace);
        EXPECT_EQ(error.freeBytes(), 29999999999);
        EXPECT_TRUE(error.description().starts_with("LFM3-Audio failed to load with 29 GB free disk;")) << error.description();
    }
    // No file was fetched, so the low-disk error did not lead to a fresh download of the bundle.
    EXPECT_TRUE(fileRequests().empty());
    // At exactly 30 GB the disk is no longer blamed. The same goes for an unknown amount, tested
    // next.
    EXPECT_THROW(LFM3AudioModels::downloadAndLoad(LFM3AudioBackend::coreML, false, {}, {}, effects(30000000000)),
                 platform::ModelError);
    EXPECT_THROW(LFM3AudioModels::downloadAndLoad(LFM3AudioBackend::coreML, false, {}, {}, effects(std::nullopt)),
                 platform::ModelError);
}

}  // namespace
}  // namespace sonavel
