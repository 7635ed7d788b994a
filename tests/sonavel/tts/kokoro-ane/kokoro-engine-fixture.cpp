/*
 * Lays out on disk the files a Kokoro engine test expects to find cached. fillLegacy builds one
 * variant's repository folder and returns its path, while fillEnglishFrontEnd adds the lexicon and
 * the spelling G2P under models/kokoro. Both lean on state of the fixture: the script member
 * behind the stage models and the counter the G2P is given.
 */
#include "kokoro-engine-fixture.hpp"

#include "../shared/spelling-g2p.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-resource-downloader.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-synthesis-result.hpp"

namespace sonavel::testing_kokoro {

namespace fs = std::filesystem;

fs::path KokoroEngineFixture::fillLegacy(KokoroAneVariant variant, const std::string& prefix, std::optional<fs::path> root) {
    const fs::path folder = KokoroAneResourceDownloader::repositoryDirectory(variant, root.value_or(models));
    fs::create_directories(folder);
    makeStageModels(folder, prefix, script);
    for (const auto stage : allKokoroAneStages) {
        // Current bundles, which the cache migration leaves alone.
        testsupport::writeFile(folder / bundleName(stage) / "model.mil", "[FlexibleShapeInformation = {}]");
    }
    testsupport::writeFile(folder / "vocab.json", vocabularyJson());
    std::string voice = std::string(defaultVoice(variant)) + ".bin";
    // The voice's place depends on the variant: Mandarin and Japanese keep it under voices/, while
    // Spanish and French replace the default name with af_heart.bin.
    if (variant == KokoroAneVariant::mandarin || variant == KokoroAneVariant::japanese) voice = "voices/" + voice;
    if (variant == KokoroAneVariant::spanish || variant == KokoroAneVariant::french) voice = "af_heart.bin";
    fs::create_directories((folder / voice).parent_path());
    testsupport::writeFile(folder / voice, voicePackBytes());
    if (variant == KokoroAneVariant::mandarin) {
        fs::create_directories(folder / "g2pw" / "g2pw.mlmodelc");
        testsupport::writeFile(folder / "g2pw" / "g2pw.mlmodelc" / "coremldata.bin", "");
    }
    return folder;
}

void KokoroEngineFixture::fillEnglishFrontEnd(const std::string& lexiconJson, const std::string& prefix) {
    const fs::path kokoro = models / "kokoro";
    fs::create_directories(kokoro);
    testsupport::writeFile(kokoro / "us_lexicon_cache.json", lexiconJson);

    // The counter is passed by address, so the G2P must not run once the fixture is gone.
    sonavel::testing::writeSpellingG2P(kokoro, prefix, &g2pRuns_);
}

}  // namespace sonavel::testing_kokoro
