/*
 * Checks how the speech models are named, chosen, downloaded and loaded for each model version.
 * The first tests are tables over pure functions: file names, compute units, platform support,
 * folder names and vocabulary parsing. The ladder tests register a small model backend that reads
 * its functions from a JSON manifest and records what was loaded. The hub tests publish synthetic
 * bundles on a local hub, load or download them into a models folder, then judge the outcome by
 * the returned set, the files on disk, the log and the requests the hub received. Several tests
 * switch process-wide state, which has to be put back before the next one.
 */
#include "sonavel/asr/parakeet/tdt/asr-models.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../../shared/download/hub-fixture.hpp"
#include "platform/concurrency/cancellation.hpp"
#include "platform/errors/domain-error.hpp"
#include "platform/files/files.hpp"
#include "platform/ml/built-in-models.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/asr/parakeet/tdt/asr-models-error.hpp"
#include "sonavel/shared/download/model-cache.hpp"
#include "sonavel/shared/download/model-hub.hpp"
#include "sonavel/shared/download/retry-policy.hpp"
#include "support/environment.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using platform::ComputeUnits;
using V = AsrModelVersion;

// Turns the outcome of a call into text, so one comparison covers both the throw and its wording.
// Only AsrModelsError is caught; an exception of another type escapes and fails the test. A call
// that succeeds yields "no error", which then shows up in the mismatch.
template <class Call>
std::string asrModelsFailure(Call&& call) {
    try {
        call();
    } catch (const AsrModelsError& error) {
        return error.description();
    }
    return "no error";
}

// Poses an older model runtime for the life of a scope.
struct OlderRuntime {
    // The switch is process-wide and the destructor sets it to true rather than to an earlier
    // value, so these scopes must not be nested: the inner one would end the older runtime for the
    // outer one as well.
    OlderRuntime() { platform::setSupportsLatestModelFeatures(false); }
    ~OlderRuntime() { platform::setSupportsLatestModelFeatures(true); }
};

TEST(AsrModelVersionTest, ShapesAndFilesOfEveryVersion) {
    struct Row {
        V version;
        int blank, layers, hidden;
        bool fused, v3Family;
        std::string folder, encoder, decoder, joint, vocabulary;
    };
    const std::vector<Row> rows{
        {V::v2, 1024, 2, 1024, false, false, "parakeet-tdt-0.6b-v2", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc", "parakeet_vocab.json"},
        {V::v3, 8192, 2, 1024, false, true, "parakeet-tdt-0.6b-v3", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc", "parakeet_vocab.json"},
        {V::redux, 8192, 2, 1024, false, true, "parakeet-redux", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc", "parakeet_vocab.json"},
        {V::ultra, 8192, 2, 1024, false, true, "parakeet-ultra", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc", "parakeet_vocab.json"},
        {V::phonon2, 8192, 2, 1024, false, true, "phonon-2", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc", "parakeet_vocab.json"},
        {V::phonon25, 8192, 2, 1024, false, true, "phonon-2.5", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc", "parakeet_vocab.json"},
        {V::bark3, 8192, 2, 1024, false, true, "bark-3.0", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc", "parakeet_vocab.json"},
        {V::bark3Clean, 8192, 2, 1024, false, true, "bark-3.0-clean", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc", "parakeet_vocab.json"},
        {V::tdtCtc110m, 1024, 1, 512, true, false, "parakeet-tdt-ctc-110m", "", "Decoder.mlmodelc", "JointDecision.mlmodelc", "parakeet_vocab.json"},
        {V::tdtJa, 3072, 2, 1024, false, false, "parakeet-ja", "Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc", "vocab.json"},
    };
    // Compares the table with the list of versions, so a version added without a row here fails
    // the test at once.
    ASSERT_EQ(rows.size(), allAsrModelVersions().size());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.folder);
        EXPECT_EQ(blankId(row.version), row.blank);
        EXPECT_EQ(decoderLayers(row.version), row.layers);
        EXPECT_EQ(encoderHiddenSize(row.version), row.hidden);
        EXPECT_EQ(hasFusedEncoder(row.version), row.fused);
        EXPECT_EQ(isV3Family(row.version), row.v3Family);
        EXPECT_EQ(folderName(repo(row.version)), row.folder);
        // The version with a fused encoder has no encoder file; its missing value is mapped to the
        // empty string that the row holds.
        EXPECT_EQ(std::string(encoderFile(row.version).value_or("")), row.encoder);
        EXPECT_EQ(decoderFile(row.version), row.decoder);
        EXPECT_EQ(jointFile(row.version), row.joint);
        EXPECT_EQ(vocabularyFile(row.version), row.vocabulary);
        EXPECT_EQ(preprocessorFile(row.version), "Preprocessor.mlmodelc");
        // The required set is the model files of the row, never the vocabulary.
        std::set<std::string> expected{"Preprocessor.mlmodelc", row.decoder, row.joint};
        // A row without an encoder leaves only three required files, so tdtCtc110m expects the
        // preprocessor, the decoder and the joint.
        if (!row.encoder.empty()) expected.insert(row.encoder);
        EXPECT_EQ(AsrModels::getRequiredModels(row.version), expected);
    }
    // Without a version the names are those of v2.
    EXPECT_EQ(AsrModels::requiredModelNames(), AsrModels::getRequiredModels(V::v2));
    // This repository is tied to one commit instead of a branch; the marker test further down
    // relies on the same value.
    EXPECT_EQ(revision(repo(V::phonon25)), "a042ef89966d289df295709b58ffdabb50bd2510");
    EXPECT_EQ(subPath(repo(V::bark3Clean)), std::optional<std::string>("bark-3.0-clean"));

    // The v3 encoder follows the precision; nothing else does.
    EXPECT_EQ(encoderFile(V::v3, ParakeetEncoderPrecision::int8V2), "Encoder_v2.mlmodelc");
    EXPECT_TRUE(AsrModels::getRequiredModels(V::v3, ParakeetEncoderPrecision::int4).contains("EncoderInt4.mlmodelc"));
    // The version ultra belongs to the v3 family and still ignores the precision: the choice is
    // made on v3 itself, not on the family. The variant two lines below follows the same rule.
    EXPECT_EQ(encoderFile(V::ultra, ParakeetEncoderPrecision::int4), "Encoder.mlmodelc");
    EXPECT_EQ(hubVariant(V::v3, ParakeetEncoderPrecision::int8V2), "int8-v2");
    EXPECT_EQ(hubVariant(V::ultra, ParakeetEncoderPrecision::int4), std::nullopt);
}

TEST(AsrModelVersionTest, EncoderComputeUnits) {
    struct Row {
        V version;
        ComputeUnits configuration;
        std::optional<ComputeUnits> requested;
        std::optional<ComputeUnits> expected;  // none: refused
    };
    // An explicit request wins over the configuration. For phonon25 without a request, cpuOnly
    // stays and the other units listed become cpuAndGPU; a request that would include the neural
    // engine is refused instead of being replaced. So a configuration of "all" turns into
    // cpuAndGPU, while a request for "all" throws.
    const std::vector<Row> rows{
        {V::v3, ComputeUnits::cpuAndNeuralEngine, std::nullopt, ComputeUnits::cpuAndNeuralEngine},
        {V::v3, ComputeUnits::cpuAndNeuralEngine, ComputeUnits::cpuOnly, ComputeUnits::cpuOnly},
        {V::v2, ComputeUnits::cpuOnly, ComputeUnits::all, ComputeUnits::all},
        {V::phonon25, ComputeUnits::cpuOnly, std::nullopt, ComputeUnits::cpuOnly},
        {V::phonon25, ComputeUnits::cpuAndNeuralEngine, std::nullopt, ComputeUnits::cpuAndGPU},
        {V::phonon25, ComputeUnits::all, std::nullopt, ComputeUnits::cpuAndGPU},
        {V::phonon25, ComputeUnits::cpuOnly, ComputeUnits::cpuAndGPU, ComputeUnits::cpuAndGPU},
        {V::phonon25, ComputeUnits::cpuOnly, ComputeUnits::all, std::nullopt},
        {V::phonon25, ComputeUnits::cpuAndGPU, ComputeUnits::cpuAndNeuralEngine, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << int(row.version) << " " << int(row.configuration));
        if (row.expected) {
            EXPECT_EQ(AsrModels::resolvedEncoderComputeUnits(row.version, row.configuration, row.requested), *row.expected);
        } else {
            EXPECT_EQ(asrModelsFailure([&] { AsrModels::resolvedEncoderComputeUnits(row.version, row.configuration, row.requested); }),
                      "Failed to load ASR models: Phonon-2.5 supports the GPU encoder or CPU-only diagnostics; ANE encoder "
                      "parity is not validated. Use encoderComputeUnits: .cpuAndGPU.");
        }
    }
}

TEST(AsrModelVersionTest, PlatformCheckRefusesCompressedEncodersOnAnOlderRuntime) {
    // Establishes first that no version is refused on the current runtime, so the refusals below
    // can only come from the older one.
    for (const V version : allAsrModelVersions()) EXPECT_NO_THROW(AsrModels::checkPlatformSupport(version));
    const OlderRuntime older;
    const std::vector<std::pair<V, std::string>> refused{
        {V::redux, "Parakeet Redux"}, {V::phonon2, "Phonon-2"}, {V::phonon25, "Phonon-2.5"},
        {V::bark3, "Bark 3.0"},       {V::bark3Clean, "Bark 3.0 Clean"}};
    for (const V version : allAsrModelVersions()) {
        // Searches the pairs by their first member. A version that is not in the list must pass,
        // among them ultra, the one the error message recommends as the way out.
        const auto found = std::ranges::find(refused, version, &std::pair<V, std::string>::first);
        if (found == refused.end()) {
            EXPECT_NO_THROW(AsrModels::checkPlatformSupport(version));
            continue;
        }
        EXPECT_EQ(asrModelsFailure([&] { AsrModels::checkPlatformSupport(version); }),
                  "Failed to load ASR models: " + found->second +
                      " requires iOS 18 / macOS 15 (its compressed encoder uses iOS 18 Core ML ops). Use "
                      "AsrModelVersion.ultra on iOS 17 / macOS 14.");
    }
}

TEST(AsrModelVersionTest, VersionFromFolder) {
    // Some names are the beginning of others: "bark-3.0-clean" also contains "bark-3.0", and
    // "phonon-2.5" contains "phonon-2". The longer name has to win, or the first and third rows
    // would give the wrong version. Letter case is ignored, and the name may sit in a parent
    // folder, as in the ultra row.
    const std::vector<std::pair<std::string, std::optional<V>>> rows{
        {"/m/bark-3.0-clean", V::bark3Clean},
        {"/m/bark-3.0", V::bark3},
        {"/m/phonon-2.5/extra", V::phonon25},
        {"/m/phonon-2/extra", V::phonon2},
        {"/m/Parakeet-TDT-0.6B-V3", V::v3},
        {"/m/parakeet-tdt-ctc-110m", V::tdtCtc110m},
        {"/m/parakeet-ja", V::tdtJa},
        {"/x/parakeet-ultra/Encoder.mlmodelc", V::ultra},
        {"/Users/me/models", std::nullopt},
    };
    for (const auto& [path, version] : rows) EXPECT_EQ(AsrModels::inferredVersion(path), version) << path;
}

TEST(AsrModelVersionTest, Configurations) {
    const auto defaults = AsrModels::defaultConfiguration();
    EXPECT_EQ(defaults.computeUnits, ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(defaults.allowLowPrecisionAccumulationOnGPU);

    {
        // Both blocks fix the CI variable themselves, because the machine running the tests may
        // have it set already. The scope restores it afterwards.
        const testsupport::ScopedEnvironmentVariable ci("CI", std::string());
        const auto configuration = AsrModels::optimizedConfiguration(false);
        EXPECT_EQ(configuration.computeUnits, ComputeUnits::cpuOnly);
        EXPECT_FALSE(configuration.allowLowPrecisionAccumulationOnGPU);
    }
    {
        const testsupport::ScopedEnvironmentVariable ci("CI", std::nullopt);
        const auto configuration = AsrModels::optimizedConfiguration(true);
        EXPECT_EQ(configuration.computeUnits, ComputeUnits::cpuAndNeuralEngine);
        EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
    }
    EXPECT_TRUE(AsrModels::optimizedPredictionOptions().outputBackings.empty());

    // An environment handed in by the test keeps the real home folder and variables out of the
    // result. The data folder from the variable takes precedence, so the home path does not appear
    // in the expected directory.
    platform::FolderEnvironment environment{
        .variable = [](const std::string& name) -> std::optional<std::string> {
            return name == "XDG_DATA_HOME" ? std::optional<std::string>("/data") : std::nullopt;
        },
        .home = [] { return fs::path("/home/me"); },
    };
    EXPECT_EQ(AsrModels::defaultCacheDirectory(V::tdtJa, environment), fs::path("/data/Sonavel/Models/parakeet-ja"));

    EXPECT_EQ(AsrModelsError::modelNotFound("Decoder.mlmodelc", "/m/parakeet-ja/Decoder.mlmodelc").description(),
              "ASR model 'Decoder.mlmodelc' not found at: /m/parakeet-ja/Decoder.mlmodelc");
}

class AsrVocabularyTest : public ::testing::Test {
protected:
    // Each call overwrites the same file, so a test can hold only one vocabulary at a time and
    // must parse it before writing the next.
    fs::path write(std::string_view content) const {
        testsupport::writeFile(folder / "parakeet_vocab.json", content);
        return folder / "parakeet_vocab.json";
    }
    testsupport::TemporaryFolder folder;
};

TEST_F(AsrVocabularyTest, FormsAndErrors) {
    struct Row {
        std::string content;
        TokenVocabulary expected;
        std::string failure;  // empty: parses
    };
    // An array gives ids by position, an object by its keys. Keys must be whole integers that fit:
    // a sign is accepted, while a leading space, a decimal point or 99999999999 drops the entry
    // without an error. Valid JSON with values that are not strings is an "unexpected format";
    // broken JSON, or a bare string at the top, is a "parsing failed".
    const std::vector<Row> rows{
        {R"(["▁a", "b"])", {{0, "▁a"}, {1, "b"}}, ""},
        {R"({"0": "a", "x": "skip", "-1": "minus", "+2": "plus"})", {{0, "a"}, {-1, "minus"}, {2, "plus"}}, ""},
        // Two names for one id: the later member wins.
        {R"({"7": "first", "07": "second"})", {{7, "second"}}, ""},
        {R"({"07": "first", "7": "second"})", {{7, "second"}}, ""},
        {R"({" 1": "spaced", "1.0": "decimal", "99999999999": "too large"})", {}, ""},
        {"[]", {}, ""},
        {"[1, 2]", {}, "Failed to load ASR models: Vocabulary file has unexpected format"},
        {R"({"0": 1})", {}, "Failed to load ASR models: Vocabulary file has unexpected format"},
        {"not json", {}, "Failed to load ASR models: Vocabulary parsing failed"},
        {"\"a string\"", {}, "Failed to load ASR models: Vocabulary parsing failed"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.content);
        const auto file = write(row.content);
        if (row.failure.empty()) {
            EXPECT_EQ(AsrModels::parseVocabulary(file), row.expected);
        } else {
            EXPECT_EQ(asrModelsFailure([&] { AsrModels::parseVocabulary(file); }), row.failure);
        }
    }
    // The folder is missing as well as the file. The error must still carry the bare file name as
    // its message and the full path as its location.
    const fs::path missing = folder / "none" / "vocab.json";
    try {
        AsrModels::parseVocabulary(missing);
        ADD_FAILURE() << "no error";
    } catch (const AsrModelsError& error) {
        EXPECT_EQ(error.errorCase(), AsrModelsError::Case::modelNotFound);
        EXPECT_EQ(error.message(), "vocab.json");
        EXPECT_EQ(error.location(), missing);
    }
    // loadVocabulary reads the repository folder beside the target.
    fs::create_directories(folder / "parakeet-ja");
    testsupport::writeFile(folder / "parakeet-ja" / "vocab.json", R"(["あ"])");
    // The target "elsewhere" is never created: only its parent counts, and the folder name of the
    // version is appended to that.
    EXPECT_EQ(AsrModels::loadVocabulary(folder / "elsewhere", V::tdtJa), (TokenVocabulary{{0, "あ"}}));
}

// A backend of its own for ladder bundles: a bundle holding "ladder.json" lists its
// functions in its order, the "mel" length of each and the ones that fail to load.
class LadderBackend final : public platform::ModelBackend {
public:
    // Serves only to carry a description, since the ladder code is judged by input shapes; a
    // prediction gives no outputs.
    class Function final : public platform::ModelFunction {
    public:
        explicit Function(platform::ModelDescription description) : description_(std::move(description)) {}
        const platform::ModelDescription& description() const override { return description_; }
        platform::DictionaryFeatureProvider predict(const platform::FeatureProvider&, platform::ModelState*,
                                                    const platform::PredictionOptions&) const override {
            return platform::DictionaryFeatureProvider({});
        }

    private:
        platform::ModelDescription description_;
    };

    // Gives a null JSON value when the bundle has no "ladder.json". Both callers use that to tell
    // a bundle that is not theirs from a damaged one, for which load throws.
    static nlohmann::json manifest(const fs::path& bundle) {
        const auto text = platform::readWholeFile(bundle / "ladder.json");
        return text ? nlohmann::json::parse(*text) : nlohmann::json();
    }

    std::unique_ptr<platform::ModelFunction> load(const fs::path& bundle,
                                                  const platform::ModelConfiguration& configuration) const override {
        const auto json = manifest(bundle);
        // Null, not an exception, says that the bundle does not belong to this backend.
        if (json.is_null()) return nullptr;
        const std::string name = configuration.functionName.value_or("main");
        if (!json["mel"].contains(name)) throw platform::ModelError(platform::ModelError::Case::unknownFunction, bundle.string(), name);
        // The value is const, so operator[] cannot add a missing key and requires it to exist. A
        // manifest therefore needs "mel" and "failing" even when they are empty, which is how
        // bundle() writes it.
        if (json["failing"].contains(name)) {
            throw platform::ModelError(platform::ModelError::Case::damagedBundle, bundle.string(), "no weights for " + name);
        }
        platform::ModelDescription description;
        const int frames = json["mel"][name].get<int>();
        if (frames > 0) {
            description.inputs["mel"] = {.multiArrayConstraint = platform::MultiArrayConstraint::fixed({1, 128, std::size_t(frames)})};
        }
        std::lock_guard guard(lock);
        // Reached only after the checks above, so the list holds successful loads in their order
        // and leaves out functions that failed.
        loads.push_back(name);
        return std::make_unique<Function>(std::move(description));
    }
    std::optional<std::vector<std::string>> functionNames(const fs::path& bundle) const override {
        const auto json = manifest(bundle);
        if (json.is_null()) return std::nullopt;
        return json["functions"].get<std::vector<std::string>>();
    }

    // Mutable because load() is const and still has to record under the lock. The mutex is not
    // recursive, so a test must not hold it while it starts a load.
    mutable std::mutex lock;
    mutable std::vector<std::string> loads;
};

class EncoderLadderTest : public ::testing::Test {
protected:
    // Created and registered on the first call, then kept for the rest of the process, so repeated
    // calls do not add a second backend. Tests therefore share one list of loads.
    static LadderBackend& backend() {
        static const auto instance = [] {
            auto made = std::make_shared<LadderBackend>();
            platform::addModelBackend(made);
            return made;
        }();
        return *instance;
    }
    // The backend outlives each test, so the loads of the previous one are cleared here. The log
    // sink is swapped for one in memory, and the old one is kept for TearDown to put back.
    void SetUp() override {
        std::lock_guard guard(backend().lock);
        backend().loads.clear();
        previous_ = platform::replaceSystemLogSink(sink_);
    }
    void TearDown() override { platform::replaceSystemLogSink(previous_); }

    // functions: name -> "mel" frames (0: no such input), in the bundle's order.
    fs::path bundle(const std::vector<std::pair<std::string, int>>& functions, const std::vector<std::string>& failing = {}) {
        // All three keys are created up front, so the backend can look them up in a bundle without
        // failing functions.
        nlohmann::json json{{"functions", nlohmann::json::array()}, {"mel", nlohmann::json::object()}, {"failing", nlohmann::json::object()}};
        for (const auto& [name, frames] : functions) {
            json["functions"].push_back(name);
            json["mel"][name] = frames;
        }
        for (const auto& name : failing) json["failing"][name] = true;
        // The counter gives each bundle of a test its own folder: Encoder1.mlmodelc,
        // Encoder2.mlmodelc and so on.
        const fs::path path = folder / ("Encoder" + std::to_string(++made_) + ".mlmodelc");
        fs::create_directories(path);
        testsupport::writeFile(path / "ladder.json", json.dump());
        testsupport::writeFile(path / "coremldata.bin", "");
        return path;
    }
    // Reduces a ladder to pairs of seconds and frames, which compare and print easily; the models
    // themselves are checked separately.
    std::vector<std::pair<double, int>> lengths(const std::vector<EncoderLadderFunction>& ladder) {
        std::vector<std::pair<double, int>> found;
        for (const auto& function : ladder) found.emplace_back(function.seconds, function.melFrames);
        return found;
    }
    std::vector<std::string> loads() {
        std::lock_guard guard(backend().lock);
        return backend().loads;
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> found;
        for (const auto& record : sink_->records()) found.push_back(record.message);
        return found;
    }

    testsupport::TemporaryFolder folder;
    int made_ = 0;
    std::shared_ptr<platform::MemoryLogSink> sink_ = std::make_shared<platform::MemoryLogSink>();
    std::shared_ptr<platform::SystemLogSink> previous_;
};

TEST_F(EncoderLadderTest, FunctionsComeAscendingAndTheDefaultLengthIsReused) {
    // The lengths are deliberately out of order, and 1,201 frames occur both in "main" and in the
    // 12 s function. The last three names do not fit the pattern of "enc_", digits and "ms", so
    // they must be passed over although they declare a "mel" input.
    const auto path = bundle({{"main", 1201}, {"enc_4000ms", 401}, {"enc_12000ms", 1201}, {"enc_8000ms", 0},
                              {"enc_fastms", 5}, {"enc_ms", 5}, {"dec_5000ms", 5}});
    backend();
    const auto encoder = platform::Model::load(path);
    {
        // Forgets the load of "main" just made, so that only ladder loads are counted. The braces
        // release the lock before loadEncoderLadder, whose loads take the same mutex on their way
        // through the backend and would otherwise block.
        std::lock_guard guard(backend().lock);
        backend().loads.clear();
    }
    const auto ladder = AsrModels::loadEncoderLadder(path, ComputeUnits::cpuAndGPU, encoder);
    // enc_8000ms declares no "mel": its expected 801 frames stand.
    EXPECT_EQ(lengths(ladder), (std::vector<std::pair<double, int>>{{4.0, 401}, {8.0, 801}, {12.0, 1201}}));
    // The 12 s function is absent because the encoder passed in already has 1,201 frames and is
    // used for that step, which saves a second load of the same length.
    EXPECT_EQ(loads(), (std::vector<std::string>{"enc_4000ms", "enc_8000ms"}));
    EXPECT_EQ(ladder[1].model.configuration().functionName, "enc_8000ms");
    EXPECT_EQ(ladder[1].model.configuration().computeUnits, ComputeUnits::cpuAndGPU);
    EXPECT_TRUE(ladder[1].model.configuration().allowLowPrecisionAccumulationOnGPU);
    EXPECT_EQ(ladder[2].model.configuration().functionName, std::nullopt);  // the default encoder itself
    const auto lines = messages();
    EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& line) { return line.starts_with("Loaded encoder function enc_"); }), 2);
    EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& line) { return line.starts_with("Loaded encoder function enc_12000ms"); }), 0);
}

TEST_F(EncoderLadderTest, AFailingFunctionIsLeftOutWithOneWarning) {
    // Here "main" has 1,501 frames, so the 12 s function cannot borrow the default encoder and
    // really has to be loaded, which the manifest makes fail.
    const auto path = bundle({{"main", 1501}, {"enc_4000ms", 401}, {"enc_12000ms", 1201}, {"enc_8000ms", 801}}, {"enc_12000ms"});
    backend();
    const auto ladder = AsrModels::loadEncoderLadder(path, ComputeUnits::cpuOnly, platform::Model::load(path));
    EXPECT_EQ(lengths(ladder), (std::vector<std::pair<double, int>>{{4.0, 401}, {8.0, 801}}));
    const auto lines = messages();
    EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& line) { return line.starts_with("Encoder function enc_12000ms failed to load: "); }), 1);
}

TEST_F(EncoderLadderTest, EmptyLadders) {
    backend();
    // A bundle with nothing but "main" has no steps to offer, so the caller is left with the
    // default encoder.
    const auto onlyDefault = bundle({{"main", 1501}});
    EXPECT_TRUE(AsrModels::loadEncoderLadder(onlyDefault, ComputeUnits::cpuOnly, platform::Model::load(onlyDefault)).empty());
    const auto full = bundle({{"main", 1501}, {"enc_4000ms", 401}});
    const auto encoder = platform::Model::load(full);
    // A folder no backend reads, and an older runtime, give nothing and say nothing.
    EXPECT_TRUE(AsrModels::loadEncoderLadder(folder / "absent.mlmodelc", ComputeUnits::cpuOnly, encoder).empty());
    {
        const OlderRuntime older;
        EXPECT_TRUE(AsrModels::loadEncoderLadder(full, ComputeUnits::cpuOnly, encoder).empty());
    }
    EXPECT_TRUE(messages().empty());
    // The same bundle now yields one step, which shows that the empty result above came from the
    // older runtime and not from the bundle.
    EXPECT_EQ(AsrModels::loadEncoderLadder(full, ComputeUnits::cpuOnly, encoder).size(), 1u);
}

// Synthetic repositories of every version on the loopback hub.
class AsrModelsHubTest : public testing::HubFixture {
protected:
    // Built-in models live in a process-wide registry, so the names this test added are removed
    // before the base fixture cleans up.
    void TearDown() override {
        for (const auto& name : registered_) platform::unregisterBuiltInModel(name);
        HubFixture::TearDown();
    }

    // A do-nothing model; an encoder declares a "mel" input of melFrames.
    std::string registerModel(int melFrames = 0) {
        platform::BuiltInModel model;
        platform::BuiltInModel::Function function;
        if (melFrames > 0) {
            function.inputs["mel"] = {.multiArrayConstraint = platform::MultiArrayConstraint::fixed({1, 128, std::size_t(melFrames)})};
        }
        function.run = [](const platform::FeatureProvider&, platform::ModelState*) { return platform::BuiltInModel::Outputs{}; };
        model.functions["main"] = function;
        if (melFrames > 0) {
            // Copies the main function and then replaces only its input shape, so an encoder of
            // 1,501 frames also offers a 4 s step of 401.
            model.functions["enc_4000ms"] = function;
            model.functions["enc_4000ms"].inputs["mel"] = {.multiArrayConstraint = platform::MultiArrayConstraint::fixed({1, 128, 401})};
        }
        // The list only grows during a test, so its size makes a fresh name each time: hub-tdt-0,
        // hub-tdt-1 and so on.
        const std::string name = "hub-tdt-" + std::to_string(registered_.size());
        platform::registerBuiltInModel(name, std::move(model));
        registered_.push_back(name);
        return name;
    }
    // Some versions live in a sub-folder of a shared repository; for the others the prefix is
    // empty and files lie at the top.
    std::string prefix(Repo r) const { return subPath(r) ? *subPath(r) + "/" : ""; }
    void serveBundle(Repo r, std::string_view file, int melFrames = 0) {
        platform::writeBuiltInModelBundle(repository(r) / (prefix(r) + std::string(file)), registerModel(melFrames));
    }
    // Publishes just the files that the version and precision require, plus the vocabulary. A load
    // that asks for another file would therefore not find it on the hub.
    void serveVersion(V version, ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8) {
        const Repo r = repo(version);
        for (const auto& file : AsrModels::getRequiredModels(version, precision)) {
            serveBundle(r, file, file.starts_with("Encoder") ? 1501 : 0);
        }
        nlohmann::json pieces = nlohmann::json::array();
        // One piece for each id below the blank, so the vocabulary size of a loaded set equals
        // blankId: 1,024 entries for v2.
        for (int id = 0; id < blankId(version); ++id) pieces.push_back("▁t" + std::to_string(id));
        serve(r, prefix(r) + std::string(vocabularyFile(version)), pieces.dump());
    }
    fs::path target(V version) const { return models / folderName(repo(version)); }
    AsrModels load(V version, const std::optional<platform::ModelConfiguration>& configuration = std::nullopt,
                   std::optional<ComputeUnits> encoderUnits = std::nullopt) {
        return AsrModels::load(target(version), configuration, version, ParakeetEncoderPrecision::int8, encoderUnits, {}, context());
    }
    std::vector<std::string> fetched() {
        std::vector<std::string> paths;
        // Cuts each path after "/resolve/", which is 9 characters long, so entries begin with the
        // revision, as in "main/Decoder.mlmodelc/…".
        for (const auto& request : fileRequests()) paths.push_back(request.path.substr(request.path.find("/resolve/") + 9));
        return paths;
    }

    std::vector<std::string> registered_;
};

TEST_F(AsrModelsHubTest, EveryVersionLoadsOnTheUnitsOfItsModels) {
    // bark3 and bark3Clean share one remote repository, each in its sub-folder.
    for (const V version : allAsrModelVersions()) serveVersion(version);
    // The CTC head is published in a repository of its own, apart from the files of tdtCtc110m.
    // Without these bundles the load would go on with no head, as a later test shows.
    serveBundle(Repo::parakeetCtc110m, "CtcHead.mlmodelc");
    serveBundle(Repo::parakeetCtc110m, "MelSpectrogram.mlmodelc");
    serveBundle(Repo::parakeetCtc110m, "AudioEncoder.mlmodelc");

    for (const V version : allAsrModelVersions()) {
        SCOPED_TRACE(folderName(repo(version)));
        const auto set = load(version);
        const auto preprocessorLine = "Loaded Preprocessor.mlmodelc with compute units: " +
                                      std::string(version == V::tdtCtc110m ? "cpuAndNeuralEngine" : "cpuOnly");
        EXPECT_TRUE(wasLogged(preprocessorLine));
        EXPECT_EQ(set.configuration.computeUnits, ComputeUnits::cpuAndNeuralEngine);
        EXPECT_TRUE(set.configuration.allowLowPrecisionAccumulationOnGPU);
        // The preprocessor stays on the CPU except for tdtCtc110m, which has no separate encoder.
        // The log is not cleared between versions, so this check on the set, rather than the
        // logged line, is what ties the units to the current version.
        EXPECT_EQ(set.preprocessor.configuration().computeUnits,
                  version == V::tdtCtc110m ? ComputeUnits::cpuAndNeuralEngine : ComputeUnits::cpuOnly);
        EXPECT_EQ(set.decoder.configuration().computeUnits, ComputeUnits::cpuAndNeuralEngine);
        EXPECT_EQ(set.joint.configuration().computeUnits, ComputeUnits::cpuAndNeuralEngine);
        EXPECT_EQ(set.decoder.bundle().filename(), decoderFile(version));
        EXPECT_EQ(set.joint.bundle().filename(), jointFile(version));
        EXPECT_EQ(set.vocabulary.size(), std::size_t(blankId(version)));
        EXPECT_EQ(set.version, version);
        EXPECT_TRUE(wasLogged("Loaded " + std::string(jointFile(version))));
        if (version == V::tdtCtc110m) {
            EXPECT_FALSE(set.encoder);
            EXPECT_TRUE(set.encoderLadder.empty());
            ASSERT_TRUE(set.ctcHead);
            EXPECT_EQ(set.ctcHead->bundle().parent_path().filename(), "parakeet-ctc-110m-coreml");
            EXPECT_TRUE(wasLogged("[Beta] Loaded CTC head model from HF repo"));
            continue;
        }
        EXPECT_FALSE(set.ctcHead);
        ASSERT_TRUE(set.encoder);
        // The configuration asks for the neural engine, which phonon25 does not take for its
        // encoder; only the encoder moves to the GPU, while decoder and joint keep the configured
        // units.
        const auto encoderUnits = version == V::phonon25 ? ComputeUnits::cpuAndGPU : ComputeUnits::cpuAndNeuralEngine;
        EXPECT_EQ(set.encoder->configuration().computeUnits, encoderUnits);
        EXPECT_TRUE(wasLogged("Loaded Encoder.mlmodelc with compute units: " + platform::computeUnitsText(encoderUnits)));
        // The ladder comes from the bundle the encoder was loaded from, on its units.
        ASSERT_EQ(set.encoderLadder.size(), 1u);
        EXPECT_EQ(set.encoderLadder[0].melFrames, 401);
        EXPECT_EQ(set.encoderLadder[0].model.bundle(), set.encoder->bundle());
        EXPECT_EQ(set.encoderLadder[0].model.configuration().computeUnits, encoderUnits);
    }
    EXPECT_TRUE(wasLogged("Encoder ladder: 4.0 s"));
    EXPECT_TRUE(wasLogged("Successfully loaded all ASR models with optimized compute units"));
    // Both versions come from one remote repository but get separate local folders, with the
    // bundles directly inside and the remote sub-folder not repeated.
    EXPECT_TRUE(fs::exists(models / "bark-3.0-clean" / "Decoder.mlmodelc"));
    EXPECT_TRUE(fs::exists(models / "bark-3.0" / "Decoder.mlmodelc"));
}

TEST_F(AsrModelsHubTest, AV3PrecisionChoosesTheEncoderAndTheVariant) {
    // Only the int4 encoder is published, so a load that fell back to the default file would fail
    // here.
    serveVersion(V::v3, ParakeetEncoderPrecision::int4);
    const auto set = AsrModels::load(target(V::v3), platform::ModelConfiguration{.computeUnits = ComputeUnits::cpuOnly}, V::v3,
                                     ParakeetEncoderPrecision::int4, std::nullopt, {}, context());
    ASSERT_TRUE(set.encoder);
    EXPECT_EQ(set.encoder->bundle().filename(), "EncoderInt4.mlmodelc");
    EXPECT_TRUE(wasLogged("Loaded EncoderInt4.mlmodelc with compute units: cpuOnly"));
    EXPECT_EQ(set.configuration.computeUnits, ComputeUnits::cpuOnly);
    EXPECT_FALSE(fs::exists(target(V::v3) / "Encoder.mlmodelc"));
}

TEST_F(AsrModelsHubTest, RefusedEncoderUnitsLoadNothing) {
    serveVersion(V::phonon25);
    {
        const OlderRuntime older;
        // The first 40 characters end in "re", the start of "requires", which tells this platform
        // refusal from the one about units, where "supports" follows. It also comes before the
        // line that announces the load.
        EXPECT_EQ(asrModelsFailure([&] { load(V::phonon25); }).substr(0, 40), "Failed to load ASR models: Phonon-2.5 re");
        EXPECT_FALSE(wasLogged("Loading ASR models from: " + target(V::phonon25).string()));
    }
    EXPECT_EQ(asrModelsFailure([&] { load(V::phonon25, std::nullopt, ComputeUnits::all); }).substr(0, 48),
              "Failed to load ASR models: Phonon-2.5 supports t");
    // Covers both refusals: each check runs before the hub is contacted, so a refused version
    // costs no download.
    EXPECT_TRUE(fileRequests().empty());
}

TEST_F(AsrModelsHubTest, ADamagedDecoderIsPurgedAndFetchedOnce) {
    serveVersion(V::v2);
    load(V::v2);
    const fs::path manifest = target(V::v2) / "Decoder.mlmodelc" / platform::builtInModelManifest;
    const std::string good = testsupport::readFile(manifest);
    testsupport::writeFile(manifest, "{damaged");
    // Drops the requests of the first load, so the counts below belong to the repair alone.
    hub->clearLog();
    const auto set = load(V::v2);
    EXPECT_EQ(testsupport::readFile(manifest), good);
    EXPECT_TRUE(wasLogged("Deleting Decoder.mlmodelc and re-downloading…"));
    const auto paths = fetched();
    // Exactly one request for the manifest means one new download of the decoder without a second
    // attempt. The encoder must not be fetched again, because only the bundle that failed to load
    // is replaced.
    EXPECT_EQ(std::ranges::count(paths, "main/Decoder.mlmodelc/" + std::string(platform::builtInModelManifest)), 1);
    EXPECT_EQ(std::ranges::count_if(paths, [](const std::string& path) { return path.find("Encoder.mlmodelc/") != std::string::npos; }), 0);
    EXPECT_EQ(set.decoder.bundle(), target(V::v2) / "Decoder.mlmodelc");
}

TEST_F(AsrModelsHubTest, OfflineModeAndCancellationDeleteNothing) {
    serveVersion(V::v2);
    load(V::v2);
    const fs::path manifest = target(V::v2) / "Decoder.mlmodelc" / platform::builtInModelManifest;
    testsupport::writeFile(manifest, "{damaged");
    hub->clearLog();

    ModelHub::setOfflineMode(true);
    EXPECT_ANY_THROW(load(V::v2));
    // The mode is global. The expectation above does not leave the test when it fails, so this
    // line still runs and later loads are not blocked.
    ModelHub::setOfflineMode(false);
    const auto lines = logged();
    EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& line) { return line.starts_with("Offline mode: load failed and re-download blocked. "); }));
    // The damaged content is still there: offline there is no replacement, so the bundle is not
    // deleted.
    EXPECT_EQ(testsupport::readFile(manifest), "{damaged");

    // A cancelled fetch of a missing decoder ends the load and keeps the rest.
    fs::remove_all(target(V::v2) / "Decoder.mlmodelc");
    std::stop_source stop;
    // Stopping before the call makes the outcome independent of timing: the fetch of the decoder
    // is already cancelled when it would start.
    stop.request_stop();
    try {
        AsrModels::load(target(V::v2), std::nullopt, V::v2, ParakeetEncoderPrecision::int8, std::nullopt, {}, context(stop.get_token()));
        ADD_FAILURE() << "no error";
    } catch (...) {
        // The type of the exception is left open; what counts is that the retry policy recognises
        // it as a cancellation.
        EXPECT_TRUE(RetryPolicy::isCancellation(std::current_exception())) << platform::errorDescription(std::current_exception());
    }
    EXPECT_TRUE(fs::exists(target(V::v2) / "Encoder.mlmodelc" / platform::builtInModelManifest));
    EXPECT_TRUE(fs::exists(target(V::v2) / "parakeet_vocab.json"));
    // The hub log was cleared before the offline part, so this holds for both halves: neither
    // asked the hub for a file.
    EXPECT_TRUE(fetched().empty());
}

TEST_F(AsrModelsHubTest, MissingModelsAndVocabularyEndTheLoad) {
    serveVersion(V::v2);
    load(V::v2);
    // The hub still offers this file. The error shows that a load with all bundles in place does
    // not fetch a lost vocabulary; that is left to the download functions.
    fs::remove(target(V::v2) / "parakeet_vocab.json");
    // The vocabulary is read last, after every model loaded.
    EXPECT_EQ(asrModelsFailure([&] { load(V::v2); }), "ASR model 'parakeet_vocab.json' not found at: " +
                                                          (target(V::v2) / "parakeet_vocab.json").string());
    EXPECT_TRUE(wasLogged("Loaded JointDecision.mlmodelc"));
}

TEST_F(AsrModelsHubTest, TheCtcHeadComesFromTheLocalFolderOrNotAtAll) {
    serveVersion(V::tdtCtc110m);
    // No head repository on the hub: a warning, and the load goes on without one.
    auto set = load(V::tdtCtc110m);
    EXPECT_FALSE(set.ctcHead);
    const auto lines = logged();
    EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& line) { return line.starts_with("CTC head model not available: "); }));
    EXPECT_FALSE(std::ranges::any_of(lines, [](const std::string& line) { return line.starts_with("Encoder ladder:"); }));

    platform::writeBuiltInModelBundle(target(V::tdtCtc110m) / "CtcHead.mlmodelc", registerModel());
    // The local head takes the configuration it is given, with the low-precision flag off as in a
    // plain ModelConfiguration. The default configuration, used when none is passed, has it on.
    set = load(V::tdtCtc110m, platform::ModelConfiguration{.computeUnits = ComputeUnits::cpuAndGPU});
    ASSERT_TRUE(set.ctcHead);
    EXPECT_EQ(set.ctcHead->configuration().computeUnits, ComputeUnits::cpuAndGPU);
    EXPECT_FALSE(set.ctcHead->configuration().allowLowPrecisionAccumulationOnGPU);
    EXPECT_TRUE(wasLogged("[Beta] Loaded CTC head model from local directory"));

    // An unreadable local head is named, then the hub is asked.
    testsupport::writeFile(target(V::tdtCtc110m) / "CtcHead.mlmodelc" / platform::builtInModelManifest, "{");
    set = load(V::tdtCtc110m);
    // The hub still has no head repository, so after the unreadable local copy the second source
    // fails too, and the load ends without a head instead of throwing.
    EXPECT_FALSE(set.ctcHead);
    EXPECT_TRUE(wasLogged("CTC head model found but failed to load: " + (target(V::tdtCtc110m) / "CtcHead.mlmodelc").string()));
}

TEST_F(AsrModelsHubTest, DownloadFillsTheRepositoryFolderAndReturnsAtOnceWhenComplete) {
    serveVersion(V::v2);
    // The last component of the target is only a name: files go to the repository folder beside
    // it, while the call returns the given path unchanged. That is why "my-target" never comes
    // into being and modelsExist still answers true for it.
    const fs::path given = models / "my-target";
    std::vector<DownloadProgress> reports;
    std::mutex lock;
    EXPECT_EQ(AsrModels::download(given, false, V::v2, ParakeetEncoderPrecision::int8, std::nullopt,
                                  [&](const DownloadProgress& progress) {
                                      // Guards the list in case progress arrives on another
                                      // thread. After download has returned, the test reads it
                                      // without the lock.
                                      std::lock_guard guard(lock);
                                      reports.push_back(progress);
                                  },
                                  context()),
              given);
    EXPECT_FALSE(fs::exists(given));
    EXPECT_TRUE(AsrModels::modelsExist(given, V::v2, ParakeetEncoderPrecision::int8));
    EXPECT_TRUE(wasLogged("Successfully downloaded ASR models"));
    EXPECT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().fractionCompleted, 1.0);

    // Complete at "main" without a marker: at once, nothing fetched.
    fs::remove(target(V::v2) / ".sonavel-revision");
    hub->clearLog();
    AsrModels::download(given, false, V::v2, ParakeetEncoderPrecision::int8, std::nullopt, {}, context());
    EXPECT_TRUE(wasLogged("ASR models already present at: " + given.string()));
    EXPECT_TRUE(hub->requests().empty());

    // A bundle with a leftover partial file is incomplete.
    testsupport::writeFile(target(V::v2) / "Decoder.mlmodelc" / "weight.bin.partial", "x");
    EXPECT_FALSE(AsrModels::modelsExist(given, V::v2, ParakeetEncoderPrecision::int8));
    // Without a version argument the folder name decides, and it names the v2 repository, so the
    // same leftover file is found.
    EXPECT_FALSE(AsrModels::modelsExist(target(V::v2)));  // by its name, v2
}

TEST_F(AsrModelsHubTest, MarkerMatching) {
    serveVersion(V::phonon25);
    const fs::path given = target(V::phonon25);
    AsrModels::download(given, false, V::phonon25, ParakeetEncoderPrecision::int8, std::nullopt, {}, context());
    const std::string pinned = "a042ef89966d289df295709b58ffdabb50bd2510";
    ASSERT_EQ(platform::trimmingWhitespaceAndNewlines(testsupport::readFile(given / ".sonavel-revision")), pinned);
    struct Row {
        std::optional<std::string> marker;  // none: no marker file
        bool present;
    };
    // White space around the commit is ignored, including a carriage return. A missing marker,
    // another revision or an extra byte that is not valid UTF-8 makes the cache stale.
    const std::vector<Row> rows{
        {pinned, true}, {pinned + "\n", true}, {"  " + pinned + "\r\n", true}, {std::nullopt, false},
        {"main", false}, {pinned + "\xff", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.marker.value_or("(none)"));
        if (row.marker) testsupport::writeFile(given / ".sonavel-revision", *row.marker);
        else fs::remove(given / ".sonavel-revision");
        hub->clearLog();
        // A cache found present is never asked about the requested units.
        const auto call = [&] { AsrModels::download(given, false, V::phonon25, ParakeetEncoderPrecision::int8, ComputeUnits::all, {}, context()); };
        if (row.present) {
            EXPECT_NO_THROW(call());
            EXPECT_TRUE(hub->requests().empty());
        } else {
            EXPECT_EQ(asrModelsFailure(call).substr(0, 38), "Failed to load ASR models: Phonon-2.5 ");
        }
    }
}

TEST_F(AsrModelsHubTest, AForcedDownloadRemovesOnlyTheRepositoryFolder) {
    serveVersion(V::v2);
    const fs::path given = models / "other-name";
    fs::create_directories(given);
    testsupport::writeFile(given / "keep.txt", "the caller's");
    AsrModels::download(given, false, V::v2, ParakeetEncoderPrecision::int8, std::nullopt, {}, context());
    // A file unknown to the hub stands for old content: a plain download over the folder could
    // leave it behind, so its absence proves that the folder was removed first.
    testsupport::writeFile(target(V::v2) / "stale.bin", "old");
    hub->clearLog();
    AsrModels::download(given, true, V::v2, ParakeetEncoderPrecision::int8, std::nullopt, {}, context());
    EXPECT_EQ(testsupport::readFile(given / "keep.txt"), "the caller's");
    EXPECT_FALSE(fs::exists(target(V::v2) / "stale.bin"));
    EXPECT_TRUE(AsrModels::modelsExist(given, V::v2, ParakeetEncoderPrecision::int8));
    EXPECT_FALSE(fetched().empty());
}

TEST_F(AsrModelsHubTest, AMissingVocabularyIsFetchedDirectly) {
    // From the repository's top level, never its sub-folder; 1023 bytes are 0 KB.
    const std::string pieces = "[\"" + std::string(1019, 'a') + "\"]";
    serve(Repo::bark3, "parakeet_vocab.json", pieces);
    const fs::path given = models / "bark-3.0";
    AsrModels::ensureVocabularyDownloaded(V::bark3, ParakeetEncoderPrecision::int8, given, context());
    EXPECT_EQ(testsupport::readFile(given / "parakeet_vocab.json"), pieces);
    EXPECT_EQ(fetched(), std::vector<std::string>{"main/parakeet_vocab.json"});
    EXPECT_TRUE(wasLogged("Vocabulary parakeet_vocab.json missing after model download; fetching directly"));
    EXPECT_TRUE(wasLogged("Downloaded vocabulary parakeet_vocab.json (0 KB)"));

    hub->clearLog();
    // With the file in place the second call must be silent: no request and no further log line,
    // hence the comparison of counts.
    const auto before = logged().size();
    AsrModels::ensureVocabularyDownloaded(V::bark3, ParakeetEncoderPrecision::int8, given, context());
    EXPECT_TRUE(hub->requests().empty());
    EXPECT_EQ(logged().size(), before);
}

}  // namespace
}  // namespace sonavel
