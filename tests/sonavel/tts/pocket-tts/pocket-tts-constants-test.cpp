/*
 * Pins the fixed tables and small conversions behind the language packs, the choice of compute
 * units and the error texts. Rows of cases go through lookups that need no model and no file, so a
 * failure points to a changed constant or rule. The languages are checked both from enumerator to
 * text and back, and the compute units by resolving one setting against different placements.
 */
#include "sonavel/tts/pocket-tts/pocket-tts-constants.hpp"

#include <gtest/gtest.h>

namespace sonavel {
namespace {

using Units = platform::ComputeUnits;

TEST(PocketTtsLanguage, PacksAndTheirSettings) {
    struct Case {
        PocketTtsLanguage language;
        const char* raw;
        const char* folder;
        int layers;
        bool english;
        float temperature;
    };
    // The raw value and the folder are separate names: english is stored in english_2026-10, while
    // english_2026-04 is stored in the folder called english. Deriving one from the other would
    // load the wrong pack.
    const Case cases[] = {
        {PocketTtsLanguage::english, "english", "v2.1/english_2026-10", 6, true, 0.3f},
        {PocketTtsLanguage::english2026Apr, "english_2026-04", "v2.1/english", 6, true, 0.7f},
        {PocketTtsLanguage::french24L, "french_24l", "v2.1/french_24l", 24, false, 0.7f},
        {PocketTtsLanguage::german, "german", "v2.1/german", 6, false, 0.7f},
        {PocketTtsLanguage::spanish, "spanish", "v2.1/spanish", 6, false, 0.7f},
        {PocketTtsLanguage::spanish24L, "spanish_24l", "v2.1/spanish_24l", 24, false, 0.7f},
        {PocketTtsLanguage::portuguese24L, "portuguese_24l", "v2.1/portuguese_24l", 24, false, 0.7f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(rawValue(c.language), c.raw);
        EXPECT_EQ(pocketTtsLanguageFromRawValue(c.raw), c.language);
        EXPECT_EQ(repoSubdirectory(c.language), c.folder);
        EXPECT_EQ(transformerLayers(c.language), c.layers);
        EXPECT_EQ(PocketTtsCacheGeometry::production(c.language).layers, c.layers);
        EXPECT_EQ(isEnglish(c.language), c.english);
        EXPECT_EQ(defaultTemperature(c.language), c.temperature);
    }
    // Raw values match exactly, with regard to case and spaces. english_2026-10 is refused because
    // it is a folder name and not a raw value.
    for (const char* other : {"English", "french", " english", "english_2026-10", ""}) EXPECT_EQ(pocketTtsLanguageFromRawValue(other), std::nullopt) << other;
    // The table above covers seven languages; the count and the last element guard the full list,
    // so adding a language means changing this line.
    EXPECT_EQ(allPocketTtsLanguages.size(), 11u);
    EXPECT_EQ(allPocketTtsLanguages.back(), PocketTtsLanguage::spanish24L);

    EXPECT_EQ(pocketTtsModelPlacementFromRawValue("ane-state"), PocketTtsModelPlacement::aneState);
    EXPECT_EQ(pocketTtsModelPlacementFromRawValue("aneState"), std::nullopt);
    EXPECT_EQ(rawValue(PocketTtsModelPlacement::gpu), "gpu");
}

TEST(PocketTtsComputeUnits, ResolveAgainstThePlacement) {
    using R = PocketTtsComputeUnits::Resolved;
    struct Case {
        const char* name;
        PocketTtsComputeUnits units;
        PocketTtsModelPlacement placement;
        R expected;
    };
    // Sets one field and leaves the rest unset. The last case below shows that the given value
    // wins, while the other three resolve as in the default case for the same placement.
    PocketTtsComputeUnits onlyDecoder;
    onlyDecoder.mimiDecoder = Units::cpuAndGPU;
    // The last of the four expected values is the Mimi decoder's, which stays on the CPU by
    // default and even when the neural engine is avoided. The second is the one that depends on
    // the placement: by default it is cpuAndNeuralEngine for ane and all for the other two. An
    // explicit choice such as uniform cpuOnly overrides the placement.
    const Case cases[] = {
        {"default, ane", PocketTtsComputeUnits::defaultUnits(), PocketTtsModelPlacement::ane, {Units::all, Units::cpuAndNeuralEngine, Units::all, Units::cpuOnly}},
        {"default, gpu", PocketTtsComputeUnits::defaultUnits(), PocketTtsModelPlacement::gpu, {Units::all, Units::all, Units::all, Units::cpuOnly}},
        {"default, ane-state", PocketTtsComputeUnits::defaultUnits(), PocketTtsModelPlacement::aneState, {Units::all, Units::all, Units::all, Units::cpuOnly}},
        {"uniform cpuOnly, ane", PocketTtsComputeUnits::uniform(Units::cpuOnly), PocketTtsModelPlacement::ane,
         {Units::cpuOnly, Units::cpuOnly, Units::cpuOnly, Units::cpuOnly}},
        {"avoid the neural engine, ane", PocketTtsComputeUnits::avoidNeuralEngine(), PocketTtsModelPlacement::ane,
         {Units::cpuAndGPU, Units::cpuAndGPU, Units::cpuAndGPU, Units::cpuOnly}},
        {"avoid the neural engine, gpu", PocketTtsComputeUnits::avoidNeuralEngine(), PocketTtsModelPlacement::gpu,
         {Units::cpuAndGPU, Units::cpuAndGPU, Units::cpuAndGPU, Units::cpuOnly}},
        {"one field given", onlyDecoder, PocketTtsModelPlacement::ane, {Units::all, Units::cpuAndNeuralEngine, Units::all, Units::cpuAndGPU}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.units.resolved(c.placement), c.expected);
    }
    EXPECT_EQ(PocketTtsComputeUnits::avoidNeuralEngine().mimiEncoder, Units::cpuAndGPU);
    EXPECT_NE(PocketTtsComputeUnits::defaultUnits(), onlyDecoder);
    EXPECT_EQ(pocketTtsLabel(Units::cpuAndNeuralEngine), "cpuAndNeuralEngine");
    // A value outside the enumerators still gets a label, which carries its number.
    EXPECT_EQ(pocketTtsLabel(static_cast<Units>(7)), "unknown(7)");
}

TEST(PocketTTSError, WrapsItsPayload) {
    EXPECT_EQ(PocketTTSError::modelNotFound("flowlm_step").description(), "Model flowlm_step not found");
    // The payload is inserted as it stands, so a payload that is already a sentence gives this
    // doubled wording, and an empty one leaves the prefix with its trailing space.
    EXPECT_EQ(PocketTTSError::modelNotFound("PocketTTS model not initialized").description(), "Model PocketTTS model not initialized not found");
    EXPECT_EQ(PocketTTSError::processingFailed("").description(), "Processing failed: ");
    EXPECT_EQ(PocketTTSError::corruptedModel("mimi_decoder").description(), "Model mimi_decoder is corrupted");
    EXPECT_EQ(PocketTTSError::downloadFailed("offline").description(), "Download failed: offline");
}

}  // namespace
}  // namespace sonavel
