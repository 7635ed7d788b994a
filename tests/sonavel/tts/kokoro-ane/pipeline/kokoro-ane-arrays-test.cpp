/*
 * Checks the array helpers the Kokoro chain builds its tensors with, and the choice of compute
 * units for its stages. The array tests cover layout, conversion between number types and reading
 * through strides, comparing exactly because the sample values fit half precision without loss.
 * The compute unit test goes through the presets and the system version rule, and changes a
 * process-wide setting that it puts back at the end.
 */
#include "sonavel/tts/kokoro-ane/pipeline/kokoro-ane-arrays.hpp"

#include <cstdint>

#include <gtest/gtest.h>

#include "platform/ml/multi-array-values.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-compute-units.hpp"

namespace sonavel {
namespace {

namespace arrays = KokoroAneArrays;
using platform::MultiArray;
using platform::MultiArrayDataType;

TEST(KokoroAneArrays, MakesZeroedAlignedDenseArraysWithRoomToSpare) {
    for (const auto type : {MultiArrayDataType::float16, MultiArrayDataType::float32, MultiArrayDataType::int32, MultiArrayDataType::float64}) {
        const auto array = arrays::makeArray({2, 3, 5}, type);
        // Dense strides are the products of the later sizes: 3 * 5 = 15, then 5, then 1, in
        // elements rather than bytes.
        EXPECT_EQ(array->strides(), (MultiArray::Strides{15, 5, 1}));
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array->dataPointer()) % 64, 0u);
        EXPECT_EQ(platform::readFloats(*array), std::vector<float>(30, 0.0f));
        EXPECT_TRUE(arrays::isContiguous(*array));
    }
}

TEST(KokoroAneArrays, CopiesAndConvertsBetweenPrecisions) {
    const std::vector<float> values{1.5f, -2.0f, 0.25f, 3.0f, -0.5f, 8.0f};
    const auto half = arrays::float16Array({2, 3}, values);
    EXPECT_EQ(half->dataType(), MultiArrayDataType::float16);
    EXPECT_EQ(arrays::readFloats(*half), values);
    const auto single = arrays::float32Array({2, 3}, *half);
    EXPECT_EQ(arrays::readFloats(*single), values);
    // Source and target shapes may differ as long as the element counts agree, here {2, 3} into
    // {6}.
    EXPECT_EQ(arrays::readFloats(*arrays::float16Array({6}, *single)), values);
    EXPECT_EQ(arrays::readFloats(*arrays::float16Array({2, 3}, *half)), values);
    const auto ints = arrays::int32Array({3}, std::vector<std::int32_t>{4, -5, 6});
    EXPECT_EQ(arrays::readFloats(*arrays::float16Array({3}, *ints)), (std::vector<float>{4, -5, 6}));
    EXPECT_EQ(arrays::readFloats(*arrays::float16Array({2}, std::vector<float>{1.5f, -2.0f})), (std::vector<float>{1.5f, -2.0f}));

    // A transposed view: read and copied in logical order.
    const auto base = arrays::float32Array({2, 3}, values);
    // Element (r, c) of the view lies at r + 3 * c, so row 0 reads offsets 0 and 3, giving 1.5 and
    // 3. The view borrows base's memory, and the capture in the release function keeps base alive
    // for as long as the view needs it.
    const auto view = MultiArray::borrowing(base->dataPointer(), 6 * sizeof(float), {3, 2}, MultiArrayDataType::float32, {1, 3}, [base] {});
    EXPECT_FALSE(arrays::isContiguous(*view));
    const std::vector<float> transposed{1.5f, 3.0f, -2.0f, -0.5f, 0.25f, 8.0f};
    EXPECT_EQ(arrays::readFloats(*view), transposed);
    EXPECT_EQ(arrays::readFloats(*arrays::float16Array({3, 2}, *view)), transposed);
    // Dimensions of size 1 do not count against contiguity; the padded layout does.
    const auto unit = MultiArray::borrowing(base->dataPointer(), 6 * sizeof(float), {6, 1}, MultiArrayDataType::float32, {1, 7}, [base] {});
    EXPECT_TRUE(arrays::isContiguous(*unit));
    EXPECT_FALSE(arrays::isContiguous(*MultiArray::make({2, 3}, MultiArrayDataType::float32)));
    // Six values do not fit a shape of four elements, and the helper throws instead of cutting
    // them off.
    EXPECT_THROW(arrays::float32Array({4}, values), std::invalid_argument);
}

TEST(KokoroAneComputeUnits, PresetsAndTheSystemVersionRule) {
    using U = platform::ComputeUnits;
    const auto ane = U::cpuAndNeuralEngine;
    // The tail moves from GPU to CPU at version 27.0; below that, or with no version known, it
    // stays on the GPU.
    EXPECT_EQ(KokoroAneComputeUnits::defaultUnits(26.5), KokoroAneComputeUnits::aneTailGpu());
    EXPECT_EQ(KokoroAneComputeUnits::defaultUnits(27.0), KokoroAneComputeUnits::aneTailCpu());
    EXPECT_EQ(KokoroAneComputeUnits::defaultUnits(std::nullopt), KokoroAneComputeUnits::aneTailGpu());
    EXPECT_EQ(KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset::default_, 27.0), KokoroAneComputeUnits::aneTailCpu());
    // The two tail presets differ in the fifth and seventh units, and the other five stay on the
    // neural engine.
    EXPECT_EQ(KokoroAneComputeUnits::aneTailCpu(), (KokoroAneComputeUnits{ane, ane, ane, ane, U::cpuOnly, ane, U::cpuOnly}));
    EXPECT_EQ(KokoroAneComputeUnits::aneTailGpu(), (KokoroAneComputeUnits{ane, ane, ane, ane, U::cpuAndGPU, ane, U::cpuAndGPU}));
    struct Case {
        TtsComputeUnitPreset preset;
        KokoroAneComputeUnits units;
    };
    for (const auto& c : {Case{TtsComputeUnitPreset::allAne, KokoroAneComputeUnits{ane, ane, ane, ane, ane, ane, ane}},
                          Case{TtsComputeUnitPreset::cpuAndGpu, KokoroAneComputeUnits::cpuAndGpu()},
                          Case{TtsComputeUnitPreset::cpuOnly, KokoroAneComputeUnits::cpuOnly()},
                          Case{TtsComputeUnitPreset::aneTailGpu, KokoroAneComputeUnits::aneTailGpu()}}) {
        EXPECT_EQ(KokoroAneComputeUnits::fromPreset(c.preset, 26.0), c.units);
    }
    EXPECT_EQ(KokoroAneComputeUnits::cpuOnly().tail, U::cpuOnly);
    EXPECT_EQ(KokoroAneComputeUnits::cpuAndGpu().albert, U::cpuAndGPU);
    // This system reports no version unless told.
    EXPECT_EQ(reportedSystemVersion(), std::nullopt);
    // The reported version is global, so it is cleared below; otherwise later tests would see 27.1
    // and the nullopt check above would fail on a repeated run.
    setReportedSystemVersion(27.1);
    EXPECT_EQ(KokoroAneComputeUnits::defaultUnits(), KokoroAneComputeUnits::aneTailCpu());
    setReportedSystemVersion(std::nullopt);
}

}  // namespace
}  // namespace sonavel
