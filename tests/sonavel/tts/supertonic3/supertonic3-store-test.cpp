/*
 * Tests how Supertonic-3 files are fetched, checked and loaded, using a hub fixture in place of
 * the real one and scripted model bundles. Files written to repository() are what the hub can
 * serve, and files written to repoFolder() are the local cache; the request log and the logged
 * messages then tell whether something was downloaded. The store tests fill the cache directly and
 * call loadIfNeeded() before asking for models. Several tests go on to damage the cache or go
 * offline, so their steps depend on the order in which they stand.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../shared/download/hub-fixture.hpp"
#include "../shared/synthesis-test-support.hpp"
#include "sonavel/shared/download/model-hub.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/tts/supertonic3/supertonic3-error.hpp"
#include "sonavel/tts/supertonic3/supertonic3-model-store.hpp"
#include "sonavel/tts/supertonic3/supertonic3-resource-downloader.hpp"
#include "supertonic3-test-models.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using platform::ComputeUnits;
using supertonic3_testing::Supertonic3Models;

class Supertonic3StoreTest : public testing::HubFixture {
protected:
    fs::path repoFolder() const { return models / "supertonic-3"; }
    // The log keeps growing during a test, so a caller has to compare the number of lines before
    // and after the step it checks.
    std::vector<std::string> configLog() const {
        std::vector<std::string> lines;
        for (const auto& line : logged()) {
            if (line.find("tts.json") != std::string::npos) lines.push_back(line);
        }
        return lines;
    }

    Supertonic3Models scripted{"supertonic3-store-"};
};

// The hub and the cache both start complete, so the first call must send no request at all. Each
// case then removes one required file and expects it to be fetched; the download makes the cache
// whole again for the next case.
TEST_F(Supertonic3StoreTest, EnsureModelsDownloadsOnlyWhenAVariantFileIsMissing) {
    scripted.write(repository(Repo::supertonic3));
    scripted.write(repoFolder());
    EXPECT_EQ(Supertonic3ResourceDownloader::ensureModels(models, "ane-int4"), repoFolder());
    EXPECT_TRUE(wasLogged("Supertonic-3 assets found in cache at " + repoFolder().string()));
    EXPECT_TRUE(hub->requests().empty());

    struct Case {
        std::optional<std::string> variant;
        std::vector<std::string> removed;  // from the complete cache
        std::string fetched;               // a file the download brings back
    };
    const std::vector<Case> cases = {
        {"ane-int4", {"VectorEstimatorVariants/VectorEstimator_v2_L512_int4.mlmodelc"}, "VectorEstimatorVariants/VectorEstimator_v2_L512_int4.mlmodelc"},
        // Without a variant the base estimator is required, whatever variants are there.
        {std::nullopt, {"VectorEstimator_v2.mlmodelc"}, "VectorEstimator_v2.mlmodelc"},
        {"dyn-int6", {"unicode_indexer.json"}, "unicode_indexer.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fetched);
        // remove_all is needed because a model bundle may be a directory, while the indexer is a
        // plain file.
        for (const auto& name : c.removed) fs::remove_all(repoFolder() / name);
        // Forgets the requests of the case before, so the check for file requests below speaks for
        // this case alone.
        hub->clearLog();
        Supertonic3ResourceDownloader::ensureModels(models, c.variant);
        EXPECT_TRUE(wasLogged("Downloading Supertonic-3 CoreML assets from HuggingFace\u2026"));
        EXPECT_TRUE(fs::exists(repoFolder() / c.fetched));
        EXPECT_FALSE(fileRequests().empty());
    }
    // The configuration is a required file too, so its absence forces a download, which cannot
    // succeed offline. This stands last because offline mode would stop the downloads above.
    fs::remove_all(repoFolder() / "tts.json");
    HFClient::setOfflineMode(true);
    // rfind with position 0 matches only at the very start, so this tests the prefix and leaves
    // the underlying cause open.
    EXPECT_EQ(sonavel::testing::failureText([&] { Supertonic3ResourceDownloader::ensureModels(models, "ane-int4"); })
                  .rfind("Supertonic3 download failed: ", 0),
              0u);
}

TEST_F(Supertonic3StoreTest, VoiceStylesComeOneFileAtATime) {
    const std::string voice = supertonic3_testing::supertonic3VoiceJson();
    // The hub serves these two voices only. The failures further down rely on F3 and F4 not being
    // there.
    serve(Repo::supertonic3, "voice_styles/M1.json", voice);
    serve(Repo::supertonic3, "voice_styles/F2.json", voice);
    const auto style = Supertonic3ResourceDownloader::loadVoiceStyle(Supertonic3Voice::m1, models);
    EXPECT_TRUE(wasLogged("Downloading Supertonic-3 voice M1 from HuggingFace\u2026"));
    EXPECT_EQ(style.name, "M1");
    // The counts are the products of the dimensions checked below: 50 times 256 and 8 times 16.
    ASSERT_EQ(style.ttlValues.size(), 12800u);
    ASSERT_EQ(style.dpValues.size(), 128u);
    EXPECT_FLOAT_EQ(style.ttlValues[300], 300.0f / 12800.0f);  // row-major: row 1, column 44
    EXPECT_FLOAT_EQ(style.dpValues[127], -127.0f / 128.0f);
    EXPECT_EQ(style.ttlDims, (std::vector<std::int64_t>{1, 50, 256}));
    EXPECT_EQ(style.dpDims, (std::vector<std::int64_t>{1, 8, 16}));
    EXPECT_TRUE(fs::exists(repoFolder() / "voice_styles/M1.json"));
    // F2 is available on the hub, yet asking for M1 must not bring it along.
    EXPECT_FALSE(fs::exists(repoFolder() / "voice_styles/F2.json"));

    hub->clearLog();
    // With the file already in place the same voice is answered from the cache, without a request.
    EXPECT_EQ(Supertonic3ResourceDownloader::downloadVoiceStyle(Supertonic3Voice::m1, models), repoFolder() / "voice_styles/M1.json");
    EXPECT_TRUE(wasLogged("Supertonic-3 voice M1 found in cache"));
    EXPECT_TRUE(hub->requests().empty());

    // The models fetched after a voice leave the voice in place.
    scripted.write(repository(Repo::supertonic3));
    // The folder exists by now but holds only a voice, so the check has to look for the model
    // files and not merely for the folder.
    Supertonic3ResourceDownloader::ensureModels(models, "ane-int4");
    EXPECT_TRUE(fs::exists(repoFolder() / "Vocoder.mlmodelc"));
    EXPECT_TRUE(fs::exists(repoFolder() / "voice_styles/M1.json"));

    // A second voice joins the first one; neither is fetched again.
    Supertonic3ResourceDownloader::downloadVoiceStyle(Supertonic3Voice::f2, models);
    EXPECT_TRUE(fs::exists(repoFolder() / "voice_styles/M1.json"));
    EXPECT_TRUE(fs::exists(repoFolder() / "voice_styles/F2.json"));

    const auto failure = sonavel::testing::failureText;
    // Online, a voice that the hub does not have is noticed by the missing file after the
    // download, with a message of its own. Offline the download itself fails, and the message
    // carries the voice and then the cause. F4 is used there because M1 and F2 would be found in
    // the cache.
    EXPECT_EQ(failure([&] { Supertonic3ResourceDownloader::downloadVoiceStyle(Supertonic3Voice::f3, models); }),
              "Supertonic3 download failed: voice F3 missing after download");
    HFClient::setOfflineMode(true);
    EXPECT_EQ(failure([&] { Supertonic3ResourceDownloader::downloadVoiceStyle(Supertonic3Voice::f4, models); }).rfind("Supertonic3 download failed: voice F4: ", 0),
              0u);

    EXPECT_EQ(supertonic3VoiceFromRawValue("F5"), Supertonic3Voice::f5);
    // Raw names are matched with their case, so a lowercase name gives no voice.
    EXPECT_EQ(supertonic3VoiceFromRawValue("m1"), std::nullopt);
    EXPECT_EQ(fileName(defaultSupertonic3Voice), "voice_styles/M1.json");
}

// A style of the wrong shape is reported by tensor with both shapes, and content that cannot be
// decoded by the path of its file. A wrong shape is refused even when the number of values fits.
TEST_F(Supertonic3StoreTest, VoiceStyleFilesOfTheWrongShapeAreRefused) {
    using supertonic3_testing::supertonic3VoiceJson;
    const fs::path file = folder / "F1.json";
    struct Case {
        std::string content;
        std::string description;  // or its beginning, ending in "..."
    };
    const std::string at = "Supertonic3 voice style load failed at " + file.string() + ": ";
    // In the first case [1, 16, 8] has the same 128 values as [1, 8, 16], so only the dimensions
    // can reveal it. In the second both tensors are wrong and style_ttl is reported, which fixes
    // the order of the checks.
    const std::vector<Case> cases = {
        {supertonic3VoiceJson({1, 50, 256}, {1, 16, 8}), "Supertonic3 voice style style_dp shape mismatch: expected [1, 8, 16], got [1, 16, 8]"},
        {supertonic3VoiceJson({1, 40, 256}, {1, 16, 8}), "Supertonic3 voice style style_ttl shape mismatch: expected [1, 50, 256], got [1, 40, 256]"},
        {supertonic3VoiceJson({1, 50, 256}, {1, 8, 16}, false), at + "decode: ..."},
        {"{\"style_ttl\": 3}", at + "decode: ..."},
        {"[1, 2", at + "decode: ..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        testsupport::writeFile(file, c.content);
        const std::string got = sonavel::testing::failureText([&] { Supertonic3VoiceStyle::load(file); });
        // The decoder's own wording follows the prefix and is not compared; the three dots are cut
        // off before matching.
        if (c.description.ends_with("...")) {
            EXPECT_EQ(got.rfind(c.description.substr(0, c.description.size() - 3), 0), 0u) << got;
        } else {
            EXPECT_EQ(got, c.description);
        }
    }
    // A file that does not exist gives the same error with its path, so load() does not try to
    // fetch it.
    EXPECT_EQ(sonavel::testing::failureText([&] { Supertonic3VoiceStyle::load(folder / "none.json"); }).rfind("Supertonic3 voice style load failed at " + (folder / "none.json").string() + ": ", 0), 0u);
}

// One missing or non-positive field discards the whole file. A mix of read and default values
// could give a frame size or channel count that belongs to neither.
TEST_F(Supertonic3StoreTest, ConfigurationIsReadWholeOrNotAtAll) {
    // Differs from the defaults in every field, so a value that was not taken over would show.
    const Supertonic3Config custom{{22050, 256}, {4, 8}};
    struct Case {
        std::string file;
        Supertonic3Config expected;
        bool warns;
    };
    const std::vector<Case> cases = {
        {custom.toJson(), custom, false},
        {R"({"ae": {"sample_rate": 22050, "base_chunk_size": 256}, "ttl": {"chunk_compress_factor": 4}, "other": 1})", Supertonic3Config::defaults(), true},
        {"not json", Supertonic3Config::defaults(), true},
        {R"({"ae": {"sample_rate": 22050, "base_chunk_size": 0}, "ttl": {"chunk_compress_factor": 4, "latent_dim": 8}})", Supertonic3Config::defaults(), true},
        {R"({"ae": {"sample_rate": 22050, "base_chunk_size": 256}, "ttl": {"chunk_compress_factor": -2, "latent_dim": 8}})", Supertonic3Config::defaults(), true},
        {R"({"ae": {"sample_rate": 22050, "base_chunk_size": 256}, "ttl": {"chunk_compress_factor": 4, "latent_dim": -1}})", Supertonic3Config::defaults(), true},
    };
    // Pins the defaults themselves, since the cases below compare against defaults() and would not
    // notice a change in it.
    EXPECT_EQ(Supertonic3Config::defaults(), (Supertonic3Config{{44100, 512}, {6, 24}}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        scripted.write(repoFolder(), c.file);
        // The log still holds the warnings of earlier cases, so only the growth from here on
        // counts.
        const std::size_t before = configLog().size();
        Supertonic3ModelStore store(models, ComputeUnits::cpuOnly, Supertonic3VectorEstimator::fp16Dynamic());
        // Until the models are loaded the store answers with the defaults, whatever the file on
        // disk says.
        EXPECT_EQ(store.config(), Supertonic3Config::defaults());
        store.loadIfNeeded();
        EXPECT_EQ(store.config(), c.expected);
        const auto lines = configLog();
        // A readable file must add no line about tts.json, and a refused one exactly one line.
        ASSERT_EQ(lines.size(), before + (c.warns ? 1 : 0));
        if (c.warns) {
            EXPECT_TRUE(lines.back().starts_with("Failed to decode tts.json (")) << lines.back();
            EXPECT_TRUE(lines.back().ends_with("); using compile-time defaults")) << lines.back();
        }
    }
    // For a value out of range the warning names the field and the number it found.
    EXPECT_TRUE(wasLogged("Failed to decode tts.json (base_chunk_size 0 is not positive); using compile-time defaults"));
}

// The default estimator has one model for each fixed length. The store picks the smallest bucket
// that holds the latent, loads it when first asked, and reports the length to which the latent
// must be padded.
TEST_F(Supertonic3StoreTest, BucketsLoadOnFirstNeedWithTheirComputeUnits) {
    scripted.write(repoFolder());
    Supertonic3ModelStore store(models, ComputeUnits::all);
    EXPECT_EQ(Supertonic3VectorEstimator::defaultValue().downloadVariant(), "ane-int4");
    // The folder is known only after a load, so asking earlier is an error.
    EXPECT_EQ(sonavel::testing::failureText([&] { store.repoDir(); }), Supertonic3Error::notInitialized().description());
    store.loadIfNeeded();
    EXPECT_TRUE(wasLogged("Loading Supertonic-3 CoreML models from " + repoFolder().string() + "\u2026"));
    for (const char* name : {"Loaded TextEncoder_v2.mlmodelc", "Loaded DurationPredictor_v2.mlmodelc", "Loaded Vocoder.mlmodelc"}) EXPECT_TRUE(wasLogged(name));
    // The vocoder runs on the units given to the store. The bucketed estimator checked further
    // down uses the CPU and neural engine although the store was given all units.
    EXPECT_EQ(store.vocoder().configuration().computeUnits, ComputeUnits::all);
    const std::string bucket512 = "Loaded VectorEstimatorVariants/VectorEstimator_v2_L512_int4.mlmodelc";
    struct Case {
        std::int64_t latentLength;
        std::int64_t padded;
    };
    // A bucket includes its own length: 128 stays at 128 and 129 moves to 256. A length of 0 still
    // gets the smallest bucket.
    for (const Case& c : {Case{0, 128}, Case{1, 128}, Case{128, 128}, Case{129, 256}, Case{256, 256}}) {
        EXPECT_EQ(store.vectorEstimator(c.latentLength).paddedLength, c.padded) << c.latentLength;
    }
    // Has to stand before the next loop, whose first case of 257 is what loads the bucket of 512.
    EXPECT_FALSE(wasLogged(bucket512));  // short latents never load the largest bucket
    for (const Case& c : {Case{257, 512}, Case{512, 512}}) EXPECT_EQ(store.vectorEstimator(c.latentLength).paddedLength, c.padded);
    const auto estimator = store.vectorEstimator(300);
    EXPECT_EQ(estimator.model.bundle(), repoFolder() / "VectorEstimatorVariants/VectorEstimator_v2_L512_int4.mlmodelc");
    EXPECT_EQ(estimator.model.configuration().computeUnits, ComputeUnits::cpuAndNeuralEngine);
    const auto failure = sonavel::testing::failureText;
    // One past the largest bucket is refused, and the message points to the dynamic estimators,
    // which have no such limit.
    EXPECT_EQ(failure([&] { store.vectorEstimator(513); }),
              "Supertonic3 vector_estimator inference failed: latent length 513 exceeds largest ANE bucket 512; use a dynamic VectorEstimator");

    // Unloading drops the models but keeps the folder. It is also what makes the file checks below
    // work: a bucket still held in memory would be returned without looking at the disk.
    store.unload();
    EXPECT_EQ(failure([&] { store.vocoder(); }), "Supertonic3 manager has not been initialized. Call initialize() first.");
    EXPECT_EQ(failure([&] { store.textEncoder(); }), "Supertonic3 manager has not been initialized. Call initialize() first.");
    EXPECT_EQ(store.repoDir(), repoFolder());
    // A bucket file gone or unreadable: the store's load errors.
    fs::remove_all(repoFolder() / "VectorEstimatorVariants/VectorEstimator_v2_L128_int4.mlmodelc");
    EXPECT_EQ(failure([&] { store.vectorEstimator(5); }), "Supertonic3 model file not found: VectorEstimatorVariants/VectorEstimator_v2_L128_int4.mlmodelc");
    // An empty directory in the model's place exists but cannot be loaded, so the error changes
    // from not found to corrupted.
    fs::create_directories(repoFolder() / "VectorEstimatorVariants/VectorEstimator_v2_L128_int4.mlmodelc");
    EXPECT_EQ(failure([&] { store.vectorEstimator(5); }).rfind("Supertonic3 model appears corrupted: VectorEstimatorVariants/VectorEstimator_v2_L128_int4.mlmodelc (", 0), 0u);
}

// A dynamic estimator is a single model for any length, so it is loaded together with the others
// and the latent is not padded.
TEST_F(Supertonic3StoreTest, DynamicEstimatorsLoadAtStartOnTheirUnits) {
    scripted.write(repoFolder());
    struct Case {
        Supertonic3VectorEstimator option;
        ComputeUnits storeUnits;
        std::optional<std::string> downloadVariant;
        std::string file;
        ComputeUnits units;
    };
    using Q = Supertonic3Quantization;
    // The quantized dynamic model asked to run on the neural engine is moved to CPU and GPU, while
    // a request for the CPU alone is kept. The fp16 model takes the store's units unchanged and
    // has no download variant, since it is the base file.
    const std::vector<Case> cases = {
        {Supertonic3VectorEstimator::dynamic(Q::int6), ComputeUnits::cpuAndNeuralEngine, "dyn-int6", "VectorEstimatorVariants/VectorEstimator_v2_int6.mlmodelc",
         ComputeUnits::cpuAndGPU},
        {Supertonic3VectorEstimator::dynamic(Q::int8), ComputeUnits::cpuOnly, "dyn-int8", "VectorEstimatorVariants/VectorEstimator_v2_int8.mlmodelc",
         ComputeUnits::cpuOnly},
        {Supertonic3VectorEstimator::fp16Dynamic(), ComputeUnits::cpuAndNeuralEngine, std::nullopt, "VectorEstimator_v2.mlmodelc",
         ComputeUnits::cpuAndNeuralEngine},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(c.option.downloadVariant(), c.downloadVariant);
        Supertonic3ModelStore store(models, c.storeUnits, c.option);
        store.loadIfNeeded();
        // Checked before vectorEstimator() is called, which shows that loadIfNeeded() itself
        // loaded the model.
        EXPECT_TRUE(wasLogged("Loaded " + c.file));
        // 700 lies beyond the largest bucket of 512, and the padded length must come back equal to
        // it.
        const auto estimator = store.vectorEstimator(700);
        EXPECT_EQ(estimator.paddedLength, 700);
        EXPECT_EQ(estimator.model.bundle(), repoFolder() / c.file);
        EXPECT_EQ(estimator.model.configuration().computeUnits, c.units);
    }
    // A store limited to the CPU keeps the bucketed estimator there as well, instead of the neural
    // engine.
    EXPECT_EQ(Supertonic3VectorEstimator::aneBucketed(Q::int8).computeUnits(ComputeUnits::cpuOnly), ComputeUnits::cpuOnly);
    EXPECT_EQ(Supertonic3VectorEstimator::dynamic(Q::int4), Supertonic3VectorEstimator::dynamic(Q::int4));
    // Two options are equal only if both the kind and the quantization agree.
    EXPECT_FALSE(Supertonic3VectorEstimator::dynamic(Q::int4) == Supertonic3VectorEstimator::aneBucketed(Q::int4));
    EXPECT_FALSE(Supertonic3VectorEstimator::dynamic(Q::int4) == Supertonic3VectorEstimator::dynamic(Q::int8));
    EXPECT_EQ(supertonic3QuantizationFromRawValue("int6"), Q::int6);
    EXPECT_EQ(supertonic3QuantizationFromRawValue("INT6"), std::nullopt);

    // A damaged vocoder fails the load by its name; the models loaded before it stay.
    fs::remove_all(repoFolder() / "Vocoder.mlmodelc");
    // A plain file now stands where the bundle was. The bundle had to be removed first, because a
    // file cannot be written over a directory.
    testsupport::writeFile(repoFolder() / "Vocoder.mlmodelc", "not a bundle");
    Supertonic3ModelStore store(models, ComputeUnits::cpuOnly, Supertonic3VectorEstimator::fp16Dynamic());
    EXPECT_EQ(sonavel::testing::failureText([&] { store.loadIfNeeded(); }).rfind("Supertonic3 model appears corrupted: Vocoder.mlmodelc (", 0), 0u);
    // A failed load is not rolled back: the duration predictor was loaded before the vocoder and
    // stays usable, while asking for the vocoder reports that the store is not initialized.
    EXPECT_NO_THROW(store.durationPredictor());
    EXPECT_EQ(sonavel::testing::failureText([&] { store.vocoder(); }), Supertonic3Error::notInitialized().description());
}

}  // namespace
}  // namespace sonavel
