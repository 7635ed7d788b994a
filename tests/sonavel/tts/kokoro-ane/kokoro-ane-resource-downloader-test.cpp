/*
 * Runs the asset downloader against a test hub and a models folder, and compares what lands on
 * disk with the requests that were made. The usual pattern is to serve files under a repository,
 * call an ensure function, then change the disk or clear the request log and call it again to see
 * whether the cached copy is accepted. The functions differ in how they fail: voice packs and
 * single lexicon caches throw, while the English lexicon, the Jieba tables and g2pW return
 * nullopt.
 */
#include "sonavel/tts/kokoro-ane/kokoro-ane-resource-downloader.hpp"

#include <cstring>

#include <gtest/gtest.h>

#include "../../shared/download/hub-fixture.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-error.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
namespace downloader = KokoroAneResourceDownloader;

class KokoroAneResourceDownloaderTest : public testing::HubFixture {};

TEST_F(KokoroAneResourceDownloaderTest, FetchesLexiconCachesOnceIntoTheSharedFolder) {
    serve(Repo::kokoro, "fr_lexicon_cache.json", "{\"lower\": {}}");
    const auto file = downloader::ensureLexiconCache("fr_lexicon_cache.json", models);
    EXPECT_EQ(file, models / "kokoro" / "fr_lexicon_cache.json");
    EXPECT_EQ(testsupport::readFile(file), "{\"lower\": {}}");
    const auto requests = fileRequests().size();
    EXPECT_GT(requests, 0u);
    // Present: used as it is, no request.
    testsupport::writeFile(file, "kept");
    // "kept" is not even JSON, so a present file is returned whatever it holds.
    EXPECT_EQ(downloader::ensureLexiconCache("fr_lexicon_cache.json", models), file);
    EXPECT_EQ(fileRequests().size(), requests);
    EXPECT_EQ(testsupport::readFile(file), "kept");
    // A missing file on the hub is the downloader's error.
    EXPECT_ANY_THROW(downloader::ensureLexiconCache("es_lexicon_cache.json", models));
}

TEST_F(KokoroAneResourceDownloaderTest, RefusesNamesThatAreNotOnePlainFileName) {
    // Refused are names with a separator, plain or percent-encoded as %2f, the empty name, and the
    // dot that means the folder itself. sub/file.json is refused too, although it would stay
    // inside the models folder.
    for (const char* name : {"../secret.json", "sub/file.json", "/etc/passwd", "", "a%2fb.json", "."}) {
        SCOPED_TRACE(name);
        try {
            downloader::ensureLexiconCache(name, models);
            ADD_FAILURE() << "fetched";
        } catch (const KokoroAneError& error) {
            EXPECT_EQ(error.errorCase(), KokoroAneError::Case::downloadFailed);
            EXPECT_EQ(error.text(), std::string("Unsafe asset path: ") + name);
        }
    }
    // The name is checked before anything else happens: there is no file request, and not even the
    // target folder is made.
    EXPECT_TRUE(fileRequests().empty());
    EXPECT_FALSE(fs::exists(models / "kokoro"));
}

TEST_F(KokoroAneResourceDownloaderTest, TheEnglishLexiconNeverFails) {
    // Nothing is served yet, so the fetch fails; the failure becomes nullopt and a log line
    // instead of an exception.
    EXPECT_EQ(downloader::ensureEnglishLexicon(models, false), std::nullopt);
    bool warned = false;
    for (const auto& message : logged()) warned = warned || message.starts_with("English lexicon cache unavailable (");
    EXPECT_TRUE(warned);
    serve(Repo::kokoro, "gb_lexicon_cache.json", "{}");
    // The flag picks the gb_ file, and the result is the folder, not the file as with
    // ensureLexiconCache.
    EXPECT_EQ(downloader::ensureEnglishLexicon(models, true), models / "kokoro");
    EXPECT_TRUE(fs::exists(models / "kokoro" / "gb_lexicon_cache.json"));
}

// A JSON voice: rows "1" to "510" of 256 numbers.
std::string jsonVoice(float value) {
    std::string json = "{";
    for (int row = 1; row <= 510; ++row) {
        // Rows are keyed by number from 1, and the comma goes before each row but the first, so no
        // trailing one is left.
        json += (row > 1 ? ",\"" : "\"") + std::to_string(row) + "\": [";
        // std::to_string writes six decimals. A value such as 0.5 comes back exactly and can be
        // compared for equality; one with more digits would not.
        for (int k = 0; k < 256; ++k) json += (k ? "," : "") + std::to_string(value);
        json += "]";
    }
    return json + "}";
}

TEST_F(KokoroAneResourceDownloaderTest, FetchesVoicePacksRawOrAsJson) {
    EXPECT_EQ(downloader::repositoryDirectory(KokoroAneVariant::mandarin, models), models / "kokoro-82m-coreml" / "ANE-zh");
    EXPECT_EQ(downloader::repositoryDirectory(KokoroAneVariant::french, models), models / "kokoro-82m-coreml" / "ANE");
    const auto english = downloader::repositoryDirectory(KokoroAneVariant::english, models);

    // A raw pack one byte short: the JSON form is converted instead.
    serve(Repo::kokoroAne, "ANE/af_bella.bin", std::string(522239, '\0'));
    // A pack is 510 rows of 256 four-byte floats, 522240 bytes, so 522239 is refused. The JSON
    // form lies in voices/ at the top of the repository, not under ANE.
    serve(Repo::kokoroAne, "voices/af_bella.json", jsonVoice(0.5f));
    const auto bella = downloader::ensureVoicePack("af_bella", english, KokoroAneVariant::english);
    EXPECT_EQ(bella, english / "af_bella.bin");
    const auto bytes = testsupport::readFile(bella);
    ASSERT_EQ(bytes.size(), 522240u);
    float first = 0;
    std::memcpy(&first, bytes.data(), 4);
    EXPECT_EQ(first, 0.5f);

    // A raw pack of the right size is taken as it is; a name is cleaned first; present packs need no request.
    serve(Repo::kokoroAne, "ANE/af_sky.bin", std::string(522240, '\1'));
    EXPECT_EQ(downloader::ensureVoicePack("af_sky!", english, KokoroAneVariant::english), english / "af_sky.bin");
    // Cleared so that the next check sees one call alone. The Mandarin loop further down relies on
    // this too, as the JSON request for af_bella would otherwise still be in the log.
    hub->clearLog();
    EXPECT_EQ(downloader::ensureVoicePack("af_sky", english, KokoroAneVariant::english), english / "af_sky.bin");
    EXPECT_TRUE(hub->requests().empty());

    // Mandarin has no JSON form: a missing raw pack is voiceNotFound, without a JSON request.
    const auto mandarin = downloader::repositoryDirectory(KokoroAneVariant::mandarin, models);
    try {
        downloader::ensureVoicePack("zf_999", mandarin, KokoroAneVariant::mandarin);
        ADD_FAILURE() << "found";
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.errorCase(), KokoroAneError::Case::voiceNotFound);
        EXPECT_EQ(error.text(), "zf_999");
    }
    for (const auto& request : hub->requests()) EXPECT_EQ(request.path.find(".json"), std::string::npos) << request.path;
    serve(Repo::kokoroAneZh, "ANE-zh/voices/zf_001.bin", std::string(522240, '\0'));
    // Mandarin packs go into a voices subfolder, the English ones straight into the variant's
    // folder.
    EXPECT_EQ(downloader::ensureVoicePack("zf_001", mandarin, KokoroAneVariant::mandarin), mandarin / "voices" / "zf_001.bin");
    try {
        // Cleaning leaves nothing of this name; the message quotes it as it was given.
        downloader::ensureVoicePack("!!", english, KokoroAneVariant::english);
        ADD_FAILURE() << "accepted";
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.text(), "Invalid voice name: !!");
    }
}

TEST_F(KokoroAneResourceDownloaderTest, FetchesTheMandarinAndJapaneseFrontEndFiles) {
    const auto mandarin = downloader::repositoryDirectory(KokoroAneVariant::mandarin, models);
    serve(Repo::kokoroAneZh, "ANE-zh/assets/pinyin_phrases.bin", "phrases");
    serve(Repo::kokoroAneZh, "ANE-zh/assets/pinyin_single.bin", "singles");
    // What the repository keeps under assets/ is stored locally under g2p/.
    EXPECT_EQ(downloader::ensureMandarinG2P(mandarin), mandarin / "g2p");
    EXPECT_EQ(testsupport::readFile(mandarin / "g2p" / "pinyin_single.bin"), "singles");

    // The HMM tables stop at the first that cannot be had; nothing throws.
    serve(Repo::kokoroAneZh, "ANE-zh/assets/jieba_hmm_start.bin", "start");
    // The start table can be had, the trans table is not served. The file fetched before the
    // failure stays on disk, and the warning names the table that stopped the run.
    EXPECT_EQ(downloader::ensureMandarinJiebaHmm(mandarin), std::nullopt);
    EXPECT_TRUE(fs::exists(mandarin / "g2p" / "jieba_hmm_start.bin"));
    EXPECT_FALSE(fs::exists(mandarin / "g2p" / "jieba_hmm_emit.bin"));
    bool warned = false;
    for (const auto& message : logged()) warned = warned || message.starts_with("Jieba HMM asset 'jieba_hmm_trans.bin' unavailable (");
    EXPECT_TRUE(warned);
    serve(Repo::kokoroAneZh, "ANE-zh/assets/jieba_hmm_trans.bin", "trans");
    serve(Repo::kokoroAneZh, "ANE-zh/assets/jieba_hmm_emit.bin", "emit");
    // The start table is already there and the other two can now be fetched, so a later call
    // completes an earlier partial one.
    EXPECT_EQ(downloader::ensureMandarinJiebaHmm(mandarin), mandarin / "g2p");

    // g2pW: the text files are fetched, the bundle only looked for.
    serve(Repo::kokoroAneZh, "ANE-zh/g2pw/vocab.txt", "[PAD]");
    serve(Repo::kokoroAneZh, "ANE-zh/g2pw/POLYPHONIC_CHARS.txt", "行 ㄏㄤ2");
    // Both text files can be had, but without the bundle the result is still nullopt.
    EXPECT_EQ(downloader::ensureMandarinG2pw(mandarin), std::nullopt);
    fs::create_directories(mandarin / "g2pw" / "g2pw.mlmodelc");
    // An empty folder of the right name was enough for the bundle to count as present.
    EXPECT_EQ(downloader::ensureMandarinG2pw(mandarin), mandarin / "g2pw");

    // Japanese: a cached word list that is empty is rejected and fetched again.
    const auto japanese = downloader::repositoryDirectory(KokoroAneVariant::japanese, models);
    fs::create_directories(japanese / "g2p");
    // Only the word list is cached; the four dictionary files are absent and are fetched in the
    // same call.
    testsupport::writeFile(japanese / "g2p" / "ja_words.txt", "");
    for (const char* name : {"sys.dic", "unk.dic", "char.bin", "matrix.bin"}) serve(Repo::kokoroAneJa, std::string("ANE-ja/assets/") + name, "x");
    serve(Repo::kokoroAneJa, "ANE-ja/assets/ja_words.txt", "猫\n");
    EXPECT_EQ(downloader::ensureJapaneseG2P(japanese), japanese / "g2p");  // fresh downloads are not checked here
    EXPECT_EQ(testsupport::readFile(japanese / "g2p" / "ja_words.txt"), "猫\n");
    bool rejected = false;
    for (const auto& message : logged()) rejected = rejected || message.starts_with("Cached Japanese G2P asset 'ja_words.txt' rejected (");
    EXPECT_TRUE(rejected);
}

TEST_F(KokoroAneResourceDownloaderTest, FetchesG2PBundlesAgainThatAnInterruptedDownloadLeft) {
    for (const char* bundle : {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc"}) {
        serve(Repo::kokoro, std::string(bundle) + "/coremldata.bin", "marker");
        serve(Repo::kokoro, std::string(bundle) + "/model.mil", "program");
    }
    serve(Repo::kokoro, "g2p_vocab.json", "{}");
    downloader::ensureG2PAssets(models);
    const auto kokoro = models / "kokoro";
    EXPECT_TRUE(fs::exists(kokoro / "G2PEncoder.mlmodelc" / "coremldata.bin"));
    EXPECT_TRUE(fs::exists(kokoro / "g2p_vocab.json"));

    // Complete: nothing is asked of the hub.
    hub->clearLog();
    downloader::ensureG2PAssets(models);
    EXPECT_TRUE(fileRequests().empty());

    // A bundle without its marker, or with a partial item, counts as missing.
    fs::remove(kokoro / "G2PEncoder.mlmodelc" / "coremldata.bin");
    // model.mil is still there, so the missing marker alone causes the new download.
    downloader::ensureG2PAssets(models);
    EXPECT_TRUE(fs::exists(kokoro / "G2PEncoder.mlmodelc" / "coremldata.bin"));
    // Marker and program are both in place here; only the .partial file makes the bundle
    // incomplete.
    testsupport::writeFile(kokoro / "G2PDecoder.mlmodelc" / "weight.bin.partial", "half");
    hub->clearLog();
    downloader::ensureG2PAssets(models);
    EXPECT_FALSE(hub->requests().empty());  // the repository is asked again
}

TEST_F(KokoroAneResourceDownloaderTest, FetchesOnlyTheIncompleteMultilingualBundle) {
    const char* files[] = {"coremldata.bin", "model.mil", "metadata.json", "weights/weight.bin", "analytics/coremldata.bin"};
    for (const char* bundle : {"MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"}) {
        // Each body is the bundle name plus the path, so that the two coremldata.bin files of one
        // bundle can be told apart.
        for (const char* file : files) serve(Repo::kokoro, std::string(bundle) + "/" + file, std::string(bundle) + file);
    }
    const auto kokoro = models / "kokoro";
    for (const char* file : files) {
        fs::create_directories((kokoro / "MultilingualG2PDecoder.mlmodelc" / file).parent_path());
        testsupport::writeFile(kokoro / "MultilingualG2PDecoder.mlmodelc" / file, "local");
    }
    fs::create_directories(kokoro / "MultilingualG2PEncoder.mlmodelc");
    // The encoder has its marker but none of the other four files, and for this bundle the marker
    // alone is not enough.
    testsupport::writeFile(kokoro / "MultilingualG2PEncoder.mlmodelc" / "coremldata.bin", "local");
    downloader::ensureMultilingualG2PAssets(models);
    EXPECT_EQ(testsupport::readFile(kokoro / "MultilingualG2PEncoder.mlmodelc" / "analytics" / "coremldata.bin"),
              "MultilingualG2PEncoder.mlmodelcanalytics/coremldata.bin");
    // "local" differs from what the hub would send, so a needless download of the decoder would
    // show here as well as in the requests.
    EXPECT_EQ(testsupport::readFile(kokoro / "MultilingualG2PDecoder.mlmodelc" / "model.mil"), "local");
    for (const auto& request : fileRequests()) EXPECT_EQ(request.path.find("Decoder"), std::string::npos) << request.path;
    hub->clearLog();
    downloader::ensureMultilingualG2PAssets(models);
    // This looks at the whole request log, not just the file requests: with both bundles complete
    // the hub is not contacted at all.
    EXPECT_TRUE(hub->requests().empty());
}

}  // namespace
}  // namespace sonavel

namespace sonavel {
namespace {

TEST_F(KokoroAneResourceDownloaderTest, EnsuresEachLanguagesStageModels) {
    const std::string program = "[FlexibleShapeInformation = {}]";
    // Both repositories get the same layout: the required bundles, each with a marker and a
    // program, and a vocab.json.
    for (const auto& [repoCase, folder] : {std::pair{Repo::kokoroAne, "ANE"}, std::pair{Repo::kokoroAneZh, "ANE-zh"}}) {
        for (const auto& name : ModelNames::KokoroAne::requiredCoreMLModels()) {
            serve(repoCase, std::string(folder) + "/" + name + "/coremldata.bin", "marker");
            serve(repoCase, std::string(folder) + "/" + name + "/model.mil", program);
        }
        serve(repoCase, std::string(folder) + "/vocab.json", "{}");
    }
    // Five bytes are enough for a voice here, unlike the 522240 that ensureVoicePack asks of a raw
    // pack.
    serve(Repo::kokoroAne, "ANE/af_heart.bin", "voice");
    serve(Repo::kokoroAneZh, "ANE-zh/voices/zf_001.bin", "voice");
    // ensureModels fetches this bundle itself, whereas ensureMandarinG2pw only looks for it.
    serve(Repo::kokoroAneZh, "ANE-zh/g2pw/g2pw.mlmodelc/coremldata.bin", "marker");

    // Spanish and French use the English folder and its default voice, not their own.
    const auto english = downloader::ensureModels(KokoroAneVariant::french, models);
    EXPECT_EQ(english, models / "kokoro-82m-coreml" / "ANE");
    EXPECT_TRUE(fs::exists(english / "af_heart.bin"));
    EXPECT_FALSE(fs::exists(english / "ff_siwis.bin"));
    EXPECT_TRUE(wasLogged("Downloading Kokoro models (french) from HuggingFace..."));

    // A bundle an interrupted download left without its marker is fetched again.
    fs::remove(english / "KokoroAlignment.mlmodelc" / "coremldata.bin");
    hub->clearLog();
    // Spanish resolves to the folder the French call filled, so this call repairs the bundle
    // damaged there.
    downloader::ensureModels(KokoroAneVariant::spanish, models);
    EXPECT_TRUE(fs::exists(english / "KokoroAlignment.mlmodelc" / "coremldata.bin"));
    EXPECT_FALSE(fileRequests().empty());

    const auto mandarin = downloader::ensureModels(KokoroAneVariant::mandarin, models);
    EXPECT_TRUE(fs::exists(mandarin / "voices" / "zf_001.bin"));
    EXPECT_TRUE(fs::exists(mandarin / "g2pw" / "g2pw.mlmodelc" / "coremldata.bin"));
}

}  // namespace
}  // namespace sonavel
