// Kokoro synthesis of a 5,000-phoneme text through the engine (routing, chunking, ids, voice
// rows, pause spans, joining) on scripted stage models that cost next to nothing, against the
// same model calls made in a bare loop in the same run: the difference per chunk is what the
// engine adds. The legacy chain and version 3 (aneTailCpu routing), both speaking Japanese
// input in Latin letters, which is its own phoneme string. Counters in milliseconds.

#include <chrono>
#include <memory>
#include <optional>

#include <benchmark/benchmark.h>

#include "bench-report.hpp"
#include "platform/ml/model.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-frontend-text.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-manager.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-resource-downloader.hpp"
#include "sonavel/tts/kokoro-ane/pipeline/kokoro-ane-synthesizer.hpp"
#include "support/support.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-v3-asset-set.hpp"

namespace {

// Builds an engine on scripted models in a temporary folder, then in each iteration times one
// whole synthesis and, right after it, the bare chain calls for the same text. Both go through the
// same model store, so they run the same loaded models. The bare side prepares its chunks, ids and
// styles before its clock starts, which leaves that work in the difference between the two times.
// That difference is finally divided by the number of runs and chunks.
const int described = benchreport::describe("the same model calls in a bare loop (bareMs)",
                                              "mean over 5 iterations",
                                              "1");

namespace fs = std::filesystem;
using namespace sonavel;

// Members are destroyed in reverse order, so the manager and the store go before the assets, the
// script and the folder they were built on. Keep that order when adding fields.
struct Engine {
    testsupport::TemporaryFolder folder;
    testing_kokoro::StageScript script;
    std::optional<testing_kokoro::V3AssetSet> assets;
    std::shared_ptr<KokoroAneModelStore> store;
    std::unique_ptr<KokoroAneManager> manager;
    std::string text;

    explicit Engine(KokoroAneVersion version) {
        const fs::path models = folder / "models";
        auto effects = KokoroAneModelStore::Effects::live();
        // Version 3 takes its files from the asset set, through the store's remote effect. The
        // legacy chain instead finds its stage models, vocabulary and voice already laid out in
        // the repository folder, so these must be written before the store and manager are used.
        if (version == KokoroAneVersion::v3) {
            assets.emplace("bench-v3-", script, folder / "scratch", KokoroAneVariant::japanese);
            effects.v3Remote = assets->remote();
        } else {
            const fs::path repo = KokoroAneResourceDownloader::repositoryDirectory(KokoroAneVariant::japanese, models);
            fs::create_directories(repo / "voices");
            testing_kokoro::makeStageModels(repo, "bench-legacy-", script);
            for (const auto stage : allKokoroAneStages) testsupport::writeFile(repo / bundleName(stage) / "model.mil", "[FlexibleShapeInformation = {}]");
            testsupport::writeFile(repo / "vocab.json", testing_kokoro::vocabularyJson());
            testsupport::writeFile(repo / "voices" / "jf_alpha.bin", testing_kokoro::voicePackBytes());
        }
        store = std::make_shared<KokoroAneModelStore>(models, KokoroAneComputeUnits::aneTailCpu(), KokoroAneVariant::japanese, version, effects);
        KokoroAneManager::Effects managerEffects;
        // Normalization hands the text back unchanged and no English grammar is supplied, so the
        // text made below is not rewritten by this step and its cost is not part of the overhead.
        managerEffects.normalize = [](std::string_view text, SynthesisTextNormalizer::Language) { return std::string(text); };
        managerEffects.englishGrammar = [](std::string_view) { return std::nullopt; };
        managerEffects.systemVersion = [] { return std::optional<double>(); };
        manager = std::make_unique<KokoroAneManager>(KokoroAneVariant::japanese, std::nullopt, models, KokoroAneComputeUnits::aneTailCpu(), store,
                                                     version, managerEffects);
        // Initialized here, in the constructor, so that this work is done before the first timed
        // synthesis.
        manager->initialize();
        // Each piece is 4 characters long and each twelfth one ends a sentence, which puts a full
        // stop in every 48 characters. 1250 pieces reach exactly 5000, so the resize would cut
        // something only if the piece lengths changed.
        for (int k = 0; text.size() < 5000; ++k) text += k % 12 == 11 ? "ab. " : "abc ";
        text.resize(5000);
    }

    // The chain calls of every chunk, prepared beforehand.
    double bareMilliseconds() const {
        const auto vocab = store->vocabulary();
        const auto pack = store->voicePack("jf_alpha");
        struct Run {
            std::vector<std::int32_t> ids;
            KokoroAneVoicePack::Styles styles;
        };
        // Everything the chain needs is worked out before the clock starts: the ids of each chunk
        // and the voice styles, which are picked by the chunk's phoneme length and not by its
        // number of ids.
        std::vector<Run> runs;
        for (const auto& chunk : KokoroAneFrontendText::chunks(text, std::nullopt)) {
            runs.push_back({vocab->encode(chunk.phonemes), pack->slice(static_cast<long>(KokoroAneVocab::phonemeLength(chunk.phonemes)))});
        }
        // The legacy chain asks for its models stage by stage through this callback, which fetches
        // them from the shared store. Version 3 does not use it, as the store runs that chain
        // itself.
        const KokoroAneSynthesizer::StageModels models = [this](KokoroAneStage stage) { return std::optional<platform::Model>(store->model(stage)); };
        const auto start = std::chrono::steady_clock::now();
        std::size_t samples = 0;
        for (const auto& run : runs) {
            const auto result = store->version() == KokoroAneVersion::v3
                                    ? store->synthesizeV3(run.ids, run.styles.styleS, run.styles.styleTimbre, 1.0f, {})
                                    : KokoroAneSynthesizer::synthesize(run.ids, run.styles.styleS, run.styles.styleTimbre, 1.0f, {}, models);
            samples += result.samples.size();
        }
        // Consuming the sample total keeps the compiler from treating the results of the calls as
        // unused.
        benchmark::DoNotOptimize(samples);
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
};

void synthesis(benchmark::State& state, KokoroAneVersion version) {
    Engine engine(version);
    // Uses the same chunking call as bareMilliseconds, so the divisor equals the number of chain
    // calls in the bare loop.
    const auto chunks = static_cast<double>(KokoroAneFrontendText::chunks(engine.text, std::nullopt).size());
    double engineMs = 0, bareMs = 0;
    // Google Benchmark's own time for an iteration covers both sides and the bare side's
    // preparation, so read the counters to tell them apart.
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(engine.manager->synthesize(engine.text, std::nullopt, 1.0f));
        engineMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        bareMs += engine.bareMilliseconds();
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["chunks"] = chunks;
    state.counters["engineMs"] = engineMs / runs;
    state.counters["bareMs"] = bareMs / runs;
    // The sums cover all runs: with 60 ms against 50 ms over 5 runs of 20 chunks, the overhead is
    // 10 / 5 / 20 = 0.1 ms per chunk.
    state.counters["overheadPerChunkMs"] = (engineMs - bareMs) / runs / chunks;
}

BENCHMARK_CAPTURE(synthesis, legacy, KokoroAneVersion::legacy)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(synthesis, v3, KokoroAneVersion::v3)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
