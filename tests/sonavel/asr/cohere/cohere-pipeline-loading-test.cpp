/*
 * Loads scripted model folders through CoherePipeline::loadModels and checks what it reads from
 * them and how it refuses them. Each folder is written first by writeScriptedCohereFolder from a
 * set of options, then loaded, so a case describes a decoder by what it declares and expects
 * either a cache length or an exact error text. The second test reuses one folder for element
 * types, compute units and the vocabulary, and overwrites its vocab.json near the end, so the
 * order of its steps matters.
 */
#include <gtest/gtest.h>

#include "cohere-test-models.hpp"
#include "sonavel/asr/cohere/cohere-pipeline.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using platform::MultiArrayConstraint;
using platform::MultiArrayDataType;
using Variant = CoherePipeline::DecoderVariant;
using testing::CohereScriptOptions;

// Gives the error text, or "loaded" when nothing was thrown, so that an unexpected success shows
// up as a readable mismatch. The one folder serves as all three locations, and exceptions of other
// types pass through and fail the test.
std::string loadFailure(const fs::path& folder, Variant variant) {
    try {
        CoherePipeline::loadModels(folder, folder, folder, variant);
    } catch (const CohereAsrError& error) {
        return error.description();
    }
    return "loaded";
}

TEST(CoherePipelineLoadingTest, TheCacheLengthComesFromTheDecodersDeclaration) {
    const auto f16 = MultiArrayDataType::float16;
    struct Case {
        const char* name;
        Variant variant;
        std::optional<MultiArrayConstraint> cache;
        bool mask;
        std::optional<int> maskLength;
        int maskFor;  // the length the mask is declared for when none is given
        std::string expected;  // the cache length, or the error
    };
    // The cache length is the third of the four axes of k_cache_0. A range counts by its upper
    // bound, so 1 to 256 gives 256, and the enumerated 64 and 128 give 128. v2 and v3 need a mask
    // exactly as long as the cache, so a mask of 100 against 108 slots is refused, while v1 loads
    // without one.
    const Case cases[] = {
        {"v3, [1, 8, 108, 128] and a 108-slot mask", Variant::v3, std::nullopt, true, std::nullopt, 108, "108"},
        {"a size range 1–256", Variant::v1, MultiArrayConstraint::ranged({{1, 1}, {8, 8}, {1, 256}, {128, 128}}, f16), false, std::nullopt, 0, "256"},
        {"enumerated 64 and 128", Variant::v1, MultiArrayConstraint::enumerated({{1, 8, 64, 128}, {1, 8, 128, 128}}, f16), false, std::nullopt, 0,
         "128"},
        {"v1 needs no mask", Variant::v1, std::nullopt, false, std::nullopt, 0, "108"},
        {"v2 without a mask", Variant::v2, std::nullopt, false, std::nullopt, 0,
         "Decoding failed: Decoder at {}: static attention_mask length does not match the 108-slot KV cache (variant v2)."},
        {"v3 with a mask of another length", Variant::v3, std::nullopt, true, 100, 0,
         "Decoding failed: Decoder at {}: static attention_mask length does not match the 108-slot KV cache (variant v3)."},
        {"three axes", Variant::v3, MultiArrayConstraint::fixed({8, 108, 128}, f16), true, std::nullopt, 0,
         "Decoding failed: Decoder at {} is not cache-external (missing rank-4 k_cache_0)."},
        {"no slots", Variant::v1, MultiArrayConstraint::fixed({1, 8, 0, 128}, f16), false, std::nullopt, 0,
         "Decoding failed: Decoder at {} declares an empty KV cache (k_cache_0 shape [1, 8, 0, 128])."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TemporaryFolder folder;
        CohereScriptOptions options;
        options.variant = c.variant;
        options.declaredCache = c.cache;
        options.declareMask = c.mask;
        options.declaredMaskLength = c.maskLength;
        testing::writeScriptedCohereFolder(folder.path(), options, R"({"5": "a"})");
        const auto path = (folder / CoherePipeline::compiledFileName(c.variant)).string();
        std::string expected = c.expected;
        // The folder's name is known only at run time, so the expected error holds {} where the
        // decoder's path belongs.
        if (const auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, path);
        if (expected.starts_with("Decoding")) {
            EXPECT_EQ(loadFailure(folder.path(), c.variant), expected);
        } else {
            // Called directly rather than through loadFailure, so an unexpected error escapes and
            // fails the test with its own message.
            EXPECT_EQ(std::to_string(CoherePipeline::loadModels(folder.path(), folder.path(), folder.path(), c.variant).cacheLength), expected);
        }
    }
}

TEST(CoherePipelineLoadingTest, ElementTypesComputeUnitsAndTheVocabulary) {
    testsupport::TemporaryFolder folder;
    CohereScriptOptions options;
    options.cacheDataType = MultiArrayDataType::float32;
    testing::writeScriptedCohereFolder(folder.path(), options, R"({"0": "<unk>", "x": "skipped", "+7": "seven"})");
    const auto loaded = CoherePipeline::loadModels(folder.path(), folder.path(), folder.path(), Variant::v3);
    EXPECT_EQ(loaded.cacheDataType, MultiArrayDataType::float32);
    // A key that is not a number is skipped without an error, and a leading plus sign is accepted,
    // so "+7" becomes 7.
    EXPECT_EQ(loaded.vocabulary, (std::map<int, std::string>{{0, "<unk>"}, {7, "seven"}}));
    using U = platform::ComputeUnits;
    EXPECT_EQ(loaded.encoderComputeUnits, U::cpuAndNeuralEngine);
    EXPECT_EQ(loaded.decoder.configuration().computeUnits, U::cpuAndNeuralEngine);
    const auto cpu = CoherePipeline::loadModels(folder.path(), folder.path(), folder.path(), Variant::v3, U::cpuOnly);
    // Read from the loaded models themselves, which shows that the setting reached them and was
    // not merely recorded in the result.
    EXPECT_EQ(cpu.encoder.configuration().computeUnits, U::cpuOnly);
    EXPECT_EQ(cpu.decoder.configuration().computeUnits, U::cpuOnly);
    // The first unit given applies to both models unless a second follows, which then replaces it
    // for the encoder alone.
    const auto mixed = CoherePipeline::loadModels(folder.path(), folder.path(), folder.path(), Variant::v3, U::cpuOnly, U::all);
    EXPECT_EQ(mixed.encoderComputeUnits, U::all);
    EXPECT_EQ(mixed.decoderComputeUnits, U::cpuOnly);
    EXPECT_EQ(CoherePipeline::describe(U::cpuAndGPU), "cpu-gpu");

    testsupport::writeFile(folder / "vocab.json", R"({"0": "a", "1": 5})");
    // Unlike a bad key, a value that is not a string rejects the whole vocabulary.
    EXPECT_EQ(loadFailure(folder.path(), Variant::v3), "Model not found: Invalid vocab.json format");
    // The folder holds only the v3 decoder, and its vocabulary is still broken. The error names
    // the decoder, so its presence is checked before the vocabulary is read.
    EXPECT_EQ(loadFailure(folder.path(), Variant::v2), "Model not found: Decoder not found at " +
                                                           (folder / "cohere_decoder_cache_external_v2.mlmodelc").string() +
                                                           " (variant: v2).");
}

}  // namespace
}  // namespace sonavel
