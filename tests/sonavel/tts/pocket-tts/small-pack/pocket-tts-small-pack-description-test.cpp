/*
 * Checks the plain descriptions that come with a small pack: model names and folders, the
 * arch.json values with what is derived from them, and the pocket_state.json phase layout. Two
 * helpers return valid JSON documents, and the tests change single keys in them before decoding.
 * fromJson works on text alone, while load reads the pack folder and adds checks on sizes and
 * consistency. Broken JSON types, missing files and meaningless values each surface as a different
 * kind of error or message.
 */
#include "sonavel/tts/pocket-tts/small-pack/pocket-tts-small-pack-description.hpp"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sonavel/tts/pocket-tts/pocket-tts-constants.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-safetensors.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-small-mimi-precision.hpp"
#include "sonavel/tts/pocket-tts/small-pack/pocket-tts-small-model.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using nlohmann::json;

TEST(PocketTtsSmallModel, NamesAliasesAndFolders) {
    using M = PocketTtsSmallModel;
    struct Case {
        const char* name;
        std::optional<M> model;
    };
    // Case is ignored throughout. In the short aliases hyphens and underscores are
    // interchangeable, so both english_7m and English-2m-Refl are found, but a full raw value must
    // keep its underscores. A size no model has, a bare family name and an empty string give no
    // model.
    const std::vector<Case> cases{
        {"English_7M_Refl_2026-10", M::english7mRefl},
        {"PHONON-31M-EN", M::phonon31m},
        {"18m", M::english18m},
        {"18M_REFL", M::english18mRefl},
        {"english_7m", M::english7m},
        {"English-2m-Refl", M::english2mRefl},
        {"2m", M::english2m},
        {"phonon", M::phonon31m},
        {"Phonon31m", M::phonon31m},
        {"phonon_31m", M::phonon31m},
        {"english-18m-2026-10", std::nullopt},  // hyphens for the raw value's underscores
        {"5m", std::nullopt},
        {"english", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(pocketTtsSmallModelFromName(c.name), c.model) << c.name;
    // Every raw value must survive both lookups. The raw value lookup is exact, as the capitalized
    // name below shows, while the name lookup is the lenient one.
    for (const auto model : allPocketTtsSmallModels) {
        EXPECT_EQ(pocketTtsSmallModelFromRawValue(rawValue(model)), model);
        EXPECT_EQ(pocketTtsSmallModelFromName(rawValue(model)), model);
    }
    EXPECT_EQ(pocketTtsSmallModelFromRawValue("English_18m_2026-10"), std::nullopt);
    EXPECT_EQ(repoSubdirectory(M::english2mRefl), "v4/english_2m_refl_2026-10");
    EXPECT_EQ(repoSubdirectory(M::phonon31m), "phonon/phonon-31m-en");
    EXPECT_EQ(defaultVoice(M::phonon31m), "default");
    EXPECT_EQ(defaultVoice(M::english7m), PocketTtsConstants::defaultVoice);

    EXPECT_EQ(pocketTtsSmallMimiPrecisionFromRawValue("fp32"), PocketTtsSmallMimiPrecision::fp32);
    EXPECT_EQ(pocketTtsSmallMimiPrecisionFromRawValue("fp16-fused"), PocketTtsSmallMimiPrecision::fp16Fused);
    // Precision names are matched exactly: neither the enumerator's spelling nor a change of case
    // is accepted.
    for (const char* other : {"fp16Fused", "FP32", "fp16", ""}) EXPECT_EQ(pocketTtsSmallMimiPrecisionFromRawValue(other), std::nullopt);
}

// A valid document with the optional keys left out, so that a test can add them one by one. The
// unknown key is there to show that decoding ignores what it doesn't recognize.
json archJson() {
    return {{"model_id", "tiny"}, {"d_model", 4}, {"num_layers", 2}, {"num_heads", 1}, {"num_kv_heads", 1}, {"head_dim", 2},
            {"attn_dim", 2}, {"kv_dim", 2}, {"ff_dim", 8}, {"z_dim", 3}, {"ldim", 3}, {"flow_type", "lsd"},
            {"rope_max_period", 10000.0}, {"eos_threshold", -4.0}, {"temperature", 0.7}, {"min_frames_before_eos", 2},
            {"text_vocab", 40}, {"insert_bos_before_voice", true}, {"sample_rate", 24000}, {"frame_size", 8},
            {"upsample_stride", 8}, {"mimi_decoder_dim", 4}, {"mimi_decoder_layers", 1}, {"mimi_decoder_heads", 1},
            {"mimi_decoder_head_dim", 4}, {"mimi_decoder_context", 6}, {"unknown_key", "ignored"}};
}

// Capacity 6 at 3 tokens per frame covers 2 frames, and 4 phases are twice that, which makes the
// document consistent. The empty shape of conv_b is written as json::array() because a bare pair
// of braces would not produce an array.
json stateJson() {
    return {{"functions", {"prefill", "generate", "generate_decode"}}, {"kv_cache_len", 32}, {"cond_prefill_t_max", 4},
            {"mimi_phases", 4}, {"mimi_capacity", 6}, {"mimi_tokens_per_frame", 3},
            {"mimi_conv_io", {{"conv_a", {1, 2}}, {"conv_b", json::array()}}}, {"mimi_state", {{"kv", {1, 3}}}}};
}

TEST(PocketTtsSmallArch, DecodesRoundTripsAndDerivesItsDefaults) {
    const auto arch = PocketTtsSmallArch::fromJson(archJson().dump());
    EXPECT_EQ(arch.dModel, 4);
    EXPECT_FLOAT_EQ(arch.temperature, 0.7f);
    EXPECT_EQ(arch.textRank, std::nullopt);
    // With eos_tail_extra absent the tail defaults to 2 frames. An explicit 0 further down stays
    // 0, so zero is not mistaken for absent.
    EXPECT_EQ(arch.framesAfterEosExtra(), 2);
    EXPECT_TRUE(arch.fadeInRamp().empty());
    EXPECT_EQ(PocketTtsSmallArch::fromJson(arch.toJson()), arch);

    json withOptions = archJson();
    withOptions["eos_tail_extra"] = 0;
    withOptions["text_rank"] = 16;
    const auto tailed = PocketTtsSmallArch::fromJson(withOptions.dump());
    EXPECT_EQ(tailed.framesAfterEosExtra(), 0);
    EXPECT_EQ(PocketTtsSmallArch::fromJson(tailed.toJson()), tailed);

    // One integer, one boolean and one string key stand for the required ones. Each is first
    // removed and then given the wrong type; model_id gets a number, since text would be valid
    // there.
    for (const char* key : {"d_model", "insert_bos_before_voice", "model_id"}) {
        json broken = archJson();
        broken.erase(key);
        EXPECT_THROW(PocketTtsSmallArch::fromJson(broken.dump()), json::exception) << key;
        broken[key] = key == std::string("model_id") ? json(3) : json("text");
        EXPECT_THROW(PocketTtsSmallArch::fromJson(broken.dump()), json::exception) << key;
    }
}

TEST(PocketTtsSmallArch, FadeInRamps) {
    struct Case {
        const char* name;
        json options;
        std::int64_t frameSize;
        std::size_t length;  // 0: no ramp
        bool cosine;
    };
    // The sample rate is 24000, so 5 ms are 120 samples. A frame of 80 shortens the ramp to 80,
    // and the ramp is then spread over those 80 samples instead of being broken off. 1e300 ms
    // exceeds every integer type, so the length has to be limited before it is converted, as such
    // a conversion is undefined in C++.
    const std::vector<Case> cases{
        {"5 ms linear", {{"fade_in", true}, {"fade_in_ms", 5.0}}, 200, 120, false},
        {"5 ms cosine", {{"fade_in", true}, {"fade_in_ms", 5.0}, {"fade_in_shape", "cosine"}}, 200, 120, true},
        {"cut to the frame", {{"fade_in", true}, {"fade_in_ms", 5.0}, {"fade_in_shape", "cosine"}}, 80, 80, true},
        {"shape by exact name", {{"fade_in", true}, {"fade_in_ms", 5.0}, {"fade_in_shape", "Cosine"}}, 200, 120, false},
        {"no length", {{"fade_in", true}}, 200, 0, false},
        {"zero length", {{"fade_in", true}, {"fade_in_ms", 0.0}}, 200, 0, false},
        {"negative length", {{"fade_in", true}, {"fade_in_ms", -3.0}}, 200, 0, false},
        {"off", {{"fade_in", false}, {"fade_in_ms", 5.0}}, 200, 0, false},
        {"a length past any integer", {{"fade_in", true}, {"fade_in_ms", 1e300}}, 80, 80, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json document = archJson();
        // Lays the case's keys over the valid document; the frame size is set separately because
        // it is present there already.
        document.update(c.options);
        document["frame_size"] = c.frameSize;
        const auto ramp = PocketTtsSmallArch::fromJson(document.dump()).fadeInRamp();
        ASSERT_EQ(ramp.size(), c.length);
        for (std::size_t i = 0; i < ramp.size(); ++i) {
            // Dividing by the length, not by length - 1, means that the ramp starts at exactly 0
            // and stops just short of 1: the last of 120 linear values is 119/120. The cosine
            // shape bends the same t.
            const double t = static_cast<double>(i) / static_cast<double>(c.length);
            const double expected = c.cosine ? (1 - std::cos(t * std::numbers::pi)) / 2 : t;
            EXPECT_NEAR(ramp[i], expected, 1e-6) << i;
        }
        if (!ramp.empty()) {
            EXPECT_EQ(ramp[0], 0.0f);
        }
    }
}

TEST(PocketTtsSmallStateInfo, PhasesAndConsistency) {
    testsupport::TemporaryFolder pack;
    const auto writeState = [&](const json& document) { testsupport::writeFile(pack / "pocket_state.json", document.dump()); };
    // Returns the error's description, or an empty string when loading succeeds.
    const auto refusal = [&]() -> std::string {
        try {
            PocketTtsSmallStateInfo::load(pack.path());
        } catch (const PocketTTSError& error) {
            return error.description();
        }
        return "";
    };
    EXPECT_EQ(refusal(), "Model pocket_state.json missing in " + pack.path().string() + " not found");

    // Capacity 12 at 3 tokens per frame covers 4 frames, so 8 phases are needed: 0 to 3 while the
    // window fills and 4 to 7 in rotation afterwards. Frame 8 thus returns to phase 4 and frame 9
    // to phase 5.
    json twelve = stateJson();
    twelve["mimi_capacity"] = 12;
    twelve["mimi_phases"] = 8;
    writeState(twelve);
    const auto info = PocketTtsSmallStateInfo::load(pack.path());
    EXPECT_TRUE(info.hasFusedGenerateDecode());
    EXPECT_EQ(info.mimiConvIO.at("conv_b"), std::vector<std::int64_t>{});
    const std::vector<std::pair<int, int>> phases{{0, 0}, {3, 3}, {4, 4}, {7, 7}, {8, 4}, {9, 5}};
    for (const auto& [frame, phase] : phases) EXPECT_EQ(info.mimiPhase(frame), phase) << frame;

    struct Bad {
        const char* key;
        int value;
        std::string text;
    };
    // Each row changes one number of the valid document. 6 phases are not twice the 4 frames, 13
    // tokens don't divide by 3, and 0 tokens per frame must be caught before anything is divided
    // by it. The last row's text shows four valid numbers, because the message doesn't include
    // cond_prefill_t_max.
    const std::vector<Bad> bad{
        {"mimi_phases", 6, "capacity 12, tokens/frame 3, phases 6, L 32"},
        {"mimi_tokens_per_frame", 0, "capacity 12, tokens/frame 0, phases 8, L 32"},
        {"mimi_capacity", 13, "capacity 13, tokens/frame 3, phases 8, L 32"},
        {"kv_cache_len", 0, "capacity 12, tokens/frame 3, phases 8, L 0"},
        {"cond_prefill_t_max", 0, "capacity 12, tokens/frame 3, phases 8, L 32"},
    };
    for (const auto& b : bad) {
        json document = twelve;
        document[b.key] = b.value;
        writeState(document);
        EXPECT_EQ(refusal(), "Processing failed: pocket_state.json is inconsistent: " + b.text) << b.key;
    }
    // Zero phases are twice zero frames, so the ratio alone would accept this document; an
    // explicit lower bound has to refuse it.
    json empty = twelve;  // no phase at all: mimiPhase would divide by zero
    empty["mimi_capacity"] = 0;
    empty["mimi_phases"] = 0;
    writeState(empty);
    EXPECT_EQ(refusal(), "Processing failed: pocket_state.json is inconsistent: capacity 0, tokens/frame 3, phases 0, L 32");

    // The fused road is recognized by generate_decode in the function list. Without it the
    // document still decodes.
    json split = stateJson();
    split["functions"] = {"prefill", "generate"};
    EXPECT_FALSE(PocketTtsSmallStateInfo::fromJson(split.dump()).hasFusedGenerateDecode());
}

TEST(PocketTtsSmallArch, LoadRefusesMissingFilesAndMeaninglessSizes) {
    testsupport::TemporaryFolder pack;
    try {
        PocketTtsSmallArch::load(pack.path());
        // Reached when load returns normally, which would otherwise let the test pass without
        // checking anything.
        ADD_FAILURE();
    } catch (const PocketTTSError& error) {
        // The payload is the bare text, without the "Model ... not found" wording that
        // description() puts around it.
        EXPECT_EQ(error.payload(), "arch.json missing in " + pack.path().string());
    }
    struct Case {
        const char* key;
        int value;
        const char* message;
    };
    // These values are valid JSON integers, so decoding accepts them and the refusal comes from
    // the range check in load, as a malformed-constants error that names the key and its lower
    // bound.
    for (const auto& c : {Case{"num_layers", -1, "arch.json: num_layers -1 is below 0"}, Case{"d_model", 0, "arch.json: d_model 0 is below 1"},
                          Case{"text_vocab", 0, "arch.json: text_vocab 0 is below 1"}}) {
        json document = archJson();
        document[c.key] = c.value;
        testsupport::writeFile(pack / "arch.json", document.dump());
        try {
            PocketTtsSmallArch::load(pack.path());
            ADD_FAILURE() << c.key;
        } catch (const PocketTtsConstantsLoadError& error) {
            EXPECT_EQ(error.errorCase(), PocketTtsConstantsLoadError::Case::malformed);
            EXPECT_EQ(error.message(), c.message);
        }
    }
    // Zero layers sit exactly on the lower bound and are accepted, unlike a d_model or text_vocab
    // of 0.
    json none = archJson();
    none["num_layers"] = 0;
    testsupport::writeFile(pack / "arch.json", none.dump());
    EXPECT_EQ(PocketTtsSmallArch::load(pack.path()).numLayers, 0);
}

}  // namespace
}  // namespace sonavel
