/*
 * Checks how KokoroAneModelStore loads on demand, shares one load between callers, fails without
 * keeping partial state, unloads and loads again. The fixture's store() puts the clock and the
 * version 3 support check under the test's control and leaves the other effects live, working on
 * the fixture's cache folder and hub. Failures are compared as text, while request and log counts
 * show whether a call did any work. Further tests cover the input limits and stage timings of
 * version 3, the front ends tied to a language, and the pause between attempts to get the Spanish
 * lexicon.
 */
#include "sonavel/tts/kokoro-ane/kokoro-ane-model-store.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "kokoro-engine-fixture.hpp"
#include "platform/ml/built-in-models.hpp"
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-g2p.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-error.hpp"
#include "sonavel/tts/kokoro-ane/v3/kokoro-ane-v3-error.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using testing_kokoro::KokoroEngineFixture;

class KokoroAneModelStoreTest : public KokoroEngineFixture {
protected:
    std::shared_ptr<KokoroAneModelStore> store(KokoroAneVariant variant, KokoroAneVersion version = KokoroAneVersion::legacy,
                                               KokoroAneComputeUnits units = KokoroAneComputeUnits::aneTailGpu()) {
        // Starts from the live effects and replaces two. The replacements read the fixture's
        // fields at each call, so a test can move the clock or flip supportsV3 after the store
        // exists; the store must not outlive the fixture.
        auto effects = KokoroAneModelStore::Effects::live();
        effects.now = [this] { return clock; };
        effects.supportsV3 = [this] { return supportsV3; };
        return std::make_shared<KokoroAneModelStore>(models, units, variant, version, effects);
    }
    std::size_t countLogged(std::string_view prefix) const {
        // Fetched once, so that begin and end belong to the same list.
        const auto messages = logged();
        return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [&](const std::string& m) { return m.starts_with(prefix); }));
    }
    std::size_t requestsFor(std::string_view suffix) {
        std::size_t count = 0;
        for (const auto& request : hub->requests()) count += request.path.ends_with(suffix) ? 1 : 0;
        return count;
    }

    // Stands still unless a test adds to it, so minutes can pass without waiting.
    std::chrono::system_clock::time_point clock{std::chrono::hours(1000)};
    bool supportsV3 = true;
};

// Makes outcomes comparable as text: a KokoroAneError stands bare, a version 3 error is prefixed
// "v3: ", other standard exceptions "other: ", and a normal return gives "(done)". Since it
// catches these errors, it can also wrap calls made inside threads.
std::string failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const KokoroAneError& error) {
        return error.description();
    } catch (const KokoroAneV3Error& error) {
        return "v3: " + error.description();
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
    return "(done)";
}

TEST_F(KokoroAneModelStoreTest, OneLoadServesConcurrentCallersAndTheirError) {
    // The hub has the English repository, but its vocabulary comes late and then not at all.
    fillLegacy(KokoroAneVariant::english, "store-concurrent-", hubRoot / "Corvanta");
    const std::string vocab = "/" + remotePath(Repo::kokoroAne) + "/resolve/main/ANE/vocab.json";
    // The delay holds the first load open while the second caller arrives, and the 404 then fails
    // it. The script has one answer, so the later load gets the real vocabulary.
    hub->script(vocab, R"([{"delay": 0.5, "status": 404}])");
    const auto english = store(KokoroAneVariant::english);
    std::vector<std::string> seen(2);
    {
        std::jthread first([&] { seen[0] = failure([&] { english->loadIfNeeded(); }); });
        std::jthread second([&] { seen[1] = failure([&] { english->loadIfNeeded(); }); });
    }
    EXPECT_TRUE(seen[0].starts_with("other: ")) << seen[0];
    // Both callers receive the same error, and the single download line below shows that the
    // second joined the running load and did not begin its own.
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(countLogged("Downloading Kokoro models (english) from HuggingFace..."), 1u);
    EXPECT_FALSE(english->isLoaded());
    // A call after the failure loads afresh.
    english->loadIfNeeded();
    EXPECT_EQ(countLogged("Downloading Kokoro models (english) from HuggingFace..."), 2u);
    // One line after two attempts: the first failed while fetching files and never reached the
    // models.
    EXPECT_EQ(countLogged("Loading 7 KokoroAne CoreML models from "), 1u);
    EXPECT_TRUE(english->isLoaded());
}

TEST_F(KokoroAneModelStoreTest, ALoadWhoseDefaultVoiceFailsStillCountsAsLoaded) {
    fillLegacy(KokoroAneVariant::spanish, "store-voice-");
    const auto spanish = store(KokoroAneVariant::spanish);
    // The default voice can be neither found in the cache nor fetched, so the call throws, but
    // this happens after the models have been stored.
    EXPECT_TRUE(failure([&] { spanish->loadIfNeeded(); }).starts_with("KokoroAne voice 'ef_dora' is not available for the spanish variant."));
    EXPECT_TRUE(spanish->isLoaded());
    hub->clearLog();
    // Returns without an error and without asking for the voice again. After such a failure,
    // isLoaded() therefore says nothing about the default voice being present.
    spanish->loadIfNeeded();
    EXPECT_TRUE(hub->requests().empty());
    EXPECT_EQ(countLogged("Loading 7 KokoroAne CoreML models from "), 1u);
}

TEST_F(KokoroAneModelStoreTest, AFailedLoadStoresNothingAndTheNextCallLoadsAfresh) {
    const auto folder = fillLegacy(KokoroAneVariant::english, "store-failed-");
    const auto manifest = folder / "KokoroAlignment.mlmodelc" / platform::builtInModelManifest;
    const auto good = testsupport::readFile(manifest);
    // Damages one of the seven bundles, so that the load fails partway through the models; the
    // good bytes are kept for the second attempt.
    testsupport::writeFile(manifest, "{not json");
    const auto english = store(KokoroAneVariant::english);
    EXPECT_TRUE(failure([&] { english->loadIfNeeded(); }).starts_with("other: "));
    EXPECT_FALSE(english->isLoaded());
    // The undamaged model and the vocabulary are unavailable too: a load is stored as a whole or
    // not at all.
    EXPECT_EQ(failure([&] { english->model(KokoroAneStage::albert); }), "KokoroAne model 'KokoroAlbert.mlmodelc' not loaded. Call initialize() first.");
    EXPECT_EQ(failure([&] { english->vocabulary(); }), "KokoroAne model 'vocab.json' not loaded. Call initialize() first.");

    testsupport::writeFile(manifest, good);
    english->loadIfNeeded();
    EXPECT_TRUE(english->isLoaded());
    // The failed attempt counts as well, since the line is logged before the damaged bundle stops
    // it.
    EXPECT_EQ(countLogged("Loading 7 KokoroAne CoreML models from "), 2u);
    EXPECT_TRUE(wasLogged("Loaded vocab (" + std::to_string(testing_kokoro::vocabularySymbols().size()) + " entries)"));

    // A loaded voice needs no request; cleanup unloads everything until the next load.
    hub->clearLog();
    EXPECT_EQ(english->voicePack("af_heart"), english->voicePack("af_heart"));
    EXPECT_TRUE(hub->requests().empty());
    english->cleanup();
    EXPECT_FALSE(english->isLoaded());
    // Cleanup also forgets the repository folder, so a voice request fails at once even though the
    // file is still on disk.
    EXPECT_EQ(failure([&] { english->voicePack("af_heart"); }), "KokoroAne model 'voice pack (repo not initialized)' not loaded. Call initialize() first.");
    english->loadIfNeeded();
    EXPECT_NO_THROW(english->model(KokoroAneStage::tail));
}

TEST_F(KokoroAneModelStoreTest, RefusesVersion3BeforeAnyDownload) {
    struct Case {
        const char* name;
        KokoroAneVariant variant;
        KokoroAneComputeUnits units;
        bool supported;
        std::string message;
    };
    const std::string routing = "KokoroAne input processing failed: ANE-v3 supports the default, aneTailGpu or aneTailCpu routing only";
    // Each case breaks one rule and satisfies the others, so its message shows which check refused
    // it. Spanish, for instance, is paired with an accepted routing and a supported runtime.
    const Case cases[] = {
        {"all on the neural engine", KokoroAneVariant::english, KokoroAneComputeUnits::allAne(), true, routing},
        {"processor only", KokoroAneVariant::japanese, KokoroAneComputeUnits::cpuOnly(), true, routing},
        {"older runtime", KokoroAneVariant::english, KokoroAneComputeUnits::aneTailGpu(), false,
         "KokoroAne input processing failed: ANE-v3 requires macOS 15 / iOS 18 or newer"},
        {"no version 3 assets", KokoroAneVariant::spanish, KokoroAneComputeUnits::aneTailCpu(), true,
         "KokoroAne input processing failed: ANE-v3 currently supports English, Japanese and Mandarin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        supportsV3 = c.supported;
        const auto v3 = store(c.variant, KokoroAneVersion::v3, c.units);
        EXPECT_EQ(failure([&] { v3->loadIfNeeded(); }), c.message);
        EXPECT_FALSE(v3->isLoaded());
    }
    EXPECT_TRUE(hub->requests().empty());
    // Not even the folder exists after the four refusals, so the checks run before the disk is
    // touched.
    EXPECT_FALSE(fs::exists(models / "kokoro-82m-coreml"));
    // Two ids, 256 style values and speed 1 are within the input limits, which leaves the missing
    // load as the reason for the error.
    EXPECT_EQ(failure([&] { store(KokoroAneVariant::english, KokoroAneVersion::v3)->synthesizeV3({0, 0}, std::vector<float>(128),
                                                                                                  std::vector<float>(128), 1.0f, {}); }),
              "KokoroAne model 'ANE-v3' not loaded. Call initialize() first.");
}

TEST_F(KokoroAneModelStoreTest, LoadsVersion3FromItsAssetsAndBoundsItsInput) {
    // The asset set stands in for the remote through effects.v3Remote. The store is built by hand
    // here, because store() has no way to pass that in, and so the support check stays live.
    testing_kokoro::V3AssetSet set("store-v3-", script, folder / "scratch");
    auto effects = KokoroAneModelStore::Effects::live();
    effects.v3Remote = set.remote();
    KokoroAneModelStore v3(models, KokoroAneComputeUnits::aneTailCpu(), KokoroAneVariant::english, KokoroAneVersion::v3, effects);
    v3.loadIfNeeded();
    EXPECT_TRUE(v3.isLoaded());
    const int requests = set.requests();
    v3.voicePack("af_heart");  // loaded with the models
    EXPECT_EQ(set.requests(), requests);

    const std::vector<float> half(128, 0.25f);
    // Builds n ids with zeros at both ends: ids(4, 178) gives 0, 178, 178, 0, which puts the value
    // under test inside the sequence. n must be at least 1, as front() and back() need an element.
    const auto ids = [](std::size_t n, std::int32_t id) {
        std::vector<std::int32_t> v(n, id);
        v.front() = v.back() = 0;
        return v;
    };
    const std::string invalid = "v3: Expected 2...512 valid tokens, finite 256-value style and positive speed";
    struct Case {
        const char* name;
        std::vector<std::int32_t> ids;
        std::vector<float> styleS;
        float speed;
        bool accepted;
    };
    auto withNan = half;
    withNan[7] = NAN;
    // The cases sit on both sides of the limits. Id 177 passes and 178 does not; 513 ids are one
    // too many; 127 style values plus the 128 in half make 255, one too few. The speed must also
    // stay within bounds: 65504 is accepted and 70000 refused, although both are finite and
    // positive.
    const Case cases[] = {
        {"one id", {0}, half, 1.0f, false},
        {"513 ids", ids(513, 5), half, 1.0f, false},
        {"id 178", ids(4, 178), half, 1.0f, false},
        {"id -1", ids(4, -1), half, 1.0f, false},
        {"255 style values", ids(4, 5), std::vector<float>(127, 0.25f), 1.0f, false},
        {"NaN style", ids(4, 5), withNan, 1.0f, false},
        {"speed 0", ids(4, 5), half, 0.0f, false},
        {"speed 70000", ids(4, 5), half, 70000.0f, false},
        {"NaN speed", ids(4, 5), half, NAN, false},
        {"smallest speed", ids(4, 177), half, 0x1p-24f, true},
        {"largest speed", ids(4, 5), half, 65504.0f, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = failure([&] { v3.synthesizeV3(c.ids, c.styleS, half, c.speed, {}); });
        if (c.accepted) {
            // An accepted case just has to get past the input check; what happens in the synthesis
            // afterwards is not judged here.
            EXPECT_NE(outcome, invalid);
        } else {
            EXPECT_EQ(outcome, invalid);
        }
    }
}

TEST(KokoroAneModelStore, GathersVersion3TimingsIntoStages) {
    // Variants of a stage are summed: Albert_64 and Albert give 3 + 2 = 5, Decoder_120 and
    // Decoder_200 give 4 + 5 = 9. PostAlbert keeps its own field although its name contains
    // Albert, and the 9 under Other goes nowhere, so the total is 5 + 1 + 9 + 6 + 7 = 28.
    const auto stages = KokoroAneModelStore::v3Timings(
        {{"Albert_64", 3}, {"Albert", 2}, {"PostAlbert", 1}, {"Decoder_120", 4}, {"Decoder_200", 5}, {"Tail", 6}, {"SourceGenerator", 7}, {"Other", 9}});
    EXPECT_EQ(stages.albert, 5);
    EXPECT_EQ(stages.postAlbert, 1);
    EXPECT_EQ(stages.decoder, 9);
    EXPECT_EQ(stages.tail, 6);
    EXPECT_EQ(stages.generator, 7);
    EXPECT_EQ(stages.nativeSource, 0);
    EXPECT_EQ(stages.totalMs(), stages.albert + 1 + 9 + 6 + 7);
}

TEST_F(KokoroAneModelStoreTest, FrontEndsBelongToTheirLanguage) {
    // The store is deliberately not loaded. The language messages below show that the language is
    // checked first; the mandarin store passes that check and then fails for want of a load.
    const auto english = store(KokoroAneVariant::english);
    EXPECT_EQ(failure([&] { english->mandarinG2PPipeline(); }), "KokoroAne input processing failed: Mandarin G2P requested on a non-mandarin store");
    EXPECT_EQ(failure([&] { english->japaneseG2PPipeline(); }), "KokoroAne input processing failed: Japanese G2P requested on a non-japanese store");
    EXPECT_EQ(failure([&] { english->frenchG2PPipeline(); }), "KokoroAne input processing failed: French G2P requested on a non-french store");
    EXPECT_EQ(failure([&] { store(KokoroAneVariant::mandarin)->mandarinG2PPipeline(); }),
              "KokoroAne model 'Mandarin G2P (repo not initialized)' not loaded. Call initialize() first.");
    EXPECT_TRUE(hub->requests().empty());
}

// "pinyin_single.bin" and "pinyin_phrases.bin" records: a little-endian scalar (u32) or a
// phrase (u16 length and bytes), then a count and each reading as a length and bytes.
std::string readings(const std::vector<std::string>& values) {
    // The count and the lengths take one byte each, so a list or a reading must stay below 256.
    // Lengths are in bytes, not characters: "zhōng" has five letters but six UTF-8 bytes.
    std::string out(1, static_cast<char>(values.size()));
    for (const auto& value : values) out += std::string(1, static_cast<char>(value.size())) + value;
    return out;
}
// The record for U+4E2D with the reading "zhōng" is 2D 4E 00 00 for the scalar, lowest byte first,
// then 01 for one reading, 06 for its length, and the six bytes of text.
std::string single(char32_t scalar, const std::vector<std::string>& values) {
    std::string out;
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((scalar >> (8 * k)) & 0xFF));
    return out + readings(values);
}

TEST_F(KokoroAneModelStoreTest, BuildsTheMandarinFrontEndWithWhatItCanHave) {
    const auto folder = fillLegacy(KokoroAneVariant::mandarin, "store-mandarin-");
    fs::create_directories(folder / "g2p");
    testsupport::writeFile(folder / "g2p" / "pinyin_single.bin", single(U'中', {"zhōng"}) + single(U'国', {"guó"}));
    const std::string phrase = "中国";
    // The braces matter: they make a string of two characters, the length's low byte and a zero
    // high byte, whereas parentheses would mean a repeat count. The phrase takes six bytes in
    // UTF-8, so its length field is 06 00, and it has one reading per character.
    testsupport::writeFile(folder / "g2p" / "pinyin_phrases.bin",
                           std::string{static_cast<char>(phrase.size()), '\0'} + phrase + readings({"zhōng", "guó"}));
    // Segmentation tables present but the emission table damaged; no polyphone model on the hub.
    testsupport::writeFile(folder / "g2p" / "jieba_hmm_start.bin", std::string(16, '\0'));
    testsupport::writeFile(folder / "g2p" / "jieba_hmm_trans.bin", std::string(64, '\0'));
    testsupport::writeFile(folder / "g2p" / "jieba_hmm_emit.bin", "bad");

    const auto mandarin = store(KokoroAneVariant::mandarin);
    mandarin->loadIfNeeded();
    const auto front = mandarin->mandarinG2PPipeline();
    // The damaged table costs the segmentation alone: the phrase and the two single characters are
    // still loaded and the front end is usable.
    EXPECT_TRUE(wasLogged("Loaded Mandarin G2P (phrases=1, singles=2, jieba=false, g2pw=off)"));
    EXPECT_EQ(countLogged("Jieba HMM tables failed to parse ("), 1u);
    // A polyphone model that the hub does not have is reported as off in the summary line, not
    // logged as a failure.
    EXPECT_EQ(countLogged("g2pW load failed"), 0u);
    EXPECT_EQ(mandarin->mandarinG2PPipeline(), front);  // built once
    const auto traced = front->phonemizeTracingPunctuation("中国。");
    EXPECT_FALSE(traced.phonemes.empty());
    // The full stop is the one punctuation mark in the text, hence one source.
    EXPECT_EQ(traced.punctuationSources.size(), 1u);
}

TEST_F(KokoroAneModelStoreTest, PausesSpanishLexiconAttemptsForFiveMinutes) {
    const auto spanish = store(KokoroAneVariant::spanish);
    // The hub has no lexicon yet. The caller gets an empty one and a log line, not an exception,
    // and this attempt starts the pause.
    EXPECT_TRUE(spanish->spanishLexicon().lower.empty());
    EXPECT_EQ(countLogged("Spanish lexicon unavailable ("), 1u);
    // From here on a request would succeed, so an empty result below can come only from the pause.
    serve(Repo::kokoro, "es_lexicon_cache.json", R"({"lower": {"hola": ["ˈ", "o", "l", "a"]}})");
    hub->clearLog();
    clock += std::chrono::seconds(299);
    EXPECT_TRUE(spanish->spanishLexicon().lower.empty());
    EXPECT_TRUE(hub->requests().empty());
    EXPECT_EQ(countLogged("Spanish lexicon unavailable ("), 1u);
    // 299 + 2 = 301 seconds since the failed attempt, just past the 300-second pause, so the same
    // store asks the hub again and gets the one entry.
    clock += std::chrono::seconds(2);
    EXPECT_EQ(spanish->spanishLexicon().lower.size(), 1u);
    EXPECT_TRUE(wasLogged("Loaded Spanish lexicon (1 exceptions)"));
}

}  // namespace
}  // namespace sonavel
