/*
 * Checks the array helpers that feed the models: rows assembled from an embedding table, audio or
 * ready embeddings, tables read from files of an exact size, arrays made from model descriptions,
 * and the named input set. The row tests work on a tiny table whose values spell out their row and
 * column, so a wrong row or offset shows in the numbers. Refusals are compared by their full
 * message through failure().
 */
#include "sonavel/asr/lfm3audio/lfm3audio-arrays.hpp"

#include <gtest/gtest.h>

#include "platform/ml/float16.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-error.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using platform::MultiArrayConstraint;
using platform::MultiArrayDataType;

// A body that does not throw yields "no error", which matches none of the expected messages;
// exceptions of other types pass through and fail the test.
template <class Body>
std::string failure(Body body) {
    try {
        body();
    } catch (const LFM3AudioError& error) {
        return error.description();
    }
    return "no error";
}

// A table of 10 rows of 4 values whose row r holds r * 10 + column.
struct EmbeddingFixture {
    // Declared before the table, so it is destroyed after it and the mapped file outlives the
    // table.
    testsupport::TemporaryFolder folder;
    LFM3AudioEmbeddingTable table;
    EmbeddingFixture() {
        std::vector<std::uint16_t> values(40);
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = platform::float16FromFloat(float((i / 4) * 10 + i % 4));
        // 40 halves are 80 bytes. The length is given explicitly because the data holds zero
        // bytes. Entry 23 is row 5, column 3, so it reads 53.
        testsupport::writeFile(folder / "embed.f16.bin", std::string_view(reinterpret_cast<const char*>(values.data()), 80));
        table = {10, 4, LFM3AudioTables::mapped(folder / "embed.f16.bin", 80)};
    }
};

std::vector<float> rowsOf(const std::vector<std::uint16_t>& values) {
    std::vector<float> floats;
    for (auto value : values) floats.push_back(platform::floatFromFloat16(value));
    return floats;
}

std::vector<std::uint16_t> halves(std::initializer_list<float> values) {
    std::vector<std::uint16_t> result;
    for (float value : values) result.push_back(platform::float16FromFloat(value));
    return result;
}

TEST(LFM3AudioArraysTest, RowsComeFromTheTableTheAudioOrTheCaller) {
    const EmbeddingFixture fixture;
    const std::int32_t P = 125031;
    const auto audio = halves({-1, -1, -1, -1, -2, -2, -2, -2});
    // Ids 7 and 9 read table rows starting at 70 and 90; the two placeholders take the audio rows
    // in order.
    const auto mixed = LFM3AudioRows::tokenIdsWithAudio({7, P, P, 9}, audio, P);
    EXPECT_EQ(mixed.rowCount(4), 4u);

    std::vector<std::uint16_t> whole(16);
    std::size_t cursor = 0;
    mixed.write(0, 4, whole.data(), fixture.table, cursor);
    EXPECT_EQ(cursor, 2u);
    EXPECT_EQ(rowsOf(whole), (std::vector<float>{70, 71, 72, 73, -1, -1, -1, -1, -2, -2, -2, -2, 90, 91, 92, 93}));
    // Split in two calls, the cursor carries the audio rows across.
    std::vector<std::uint16_t> split(16);
    cursor = 0;
    mixed.write(0, 2, split.data(), fixture.table, cursor);
    // The first call used one audio row, so the cursor enters here as 1; the offset 8 is two rows
    // of four values.
    mixed.write(2, 2, split.data() + 8, fixture.table, cursor);
    EXPECT_EQ(split, whole);

    const auto rows = LFM3AudioRows::embeddingRows(halves({1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(rows.rowCount(4), 2u);
    std::vector<std::uint16_t> out(4);
    rows.write(1, 1, out.data(), fixture.table, cursor);
    EXPECT_EQ(rowsOf(out), (std::vector<float>{5, 6, 7, 8}));

    struct Case {
        LFM3AudioRows rows;
        std::size_t start, count;
        std::string error;
    };
    // Three placeholders meet two audio rows; -1 and 10 lie just outside the ids 0 to 9; seven
    // halves are one short of the two rows asked for.
    const Case cases[] = {
        {LFM3AudioRows::tokenIdsWithAudio({P, P, P}, audio, P), 0, 3,
         "LFM3-Audio processing failed: more placeholders than audio rows"},
        {LFM3AudioRows::tokenIds({-1}), 0, 1, "LFM3-Audio processing failed: token id -1 out of range"},
        {LFM3AudioRows::tokenIds({10}), 0, 1, "LFM3-Audio processing failed: token id 10 out of range"},
        {LFM3AudioRows::tokenIdsWithAudio({10}, audio, P), 0, 1, "LFM3-Audio processing failed: token id 10 out of range"},
        {LFM3AudioRows::embeddingRows(halves({1, 2, 3, 4, 5, 6, 7})), 0, 2, "LFM3-Audio processing failed: row overflow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        std::vector<std::uint16_t> destination(c.count * 4);
        // The audio cursor of this call, not the case's start row.
        std::size_t start = 0;
        EXPECT_EQ(failure([&] { c.rows.write(c.start, c.count, destination.data(), fixture.table, start); }), c.error);
    }
}

TEST(LFM3AudioArraysTest, TablesAreRefusedUnlessTheirSizeIsExact) {
    const testsupport::TemporaryFolder folder;
    testsupport::writeFile(folder / "head.f32.bin", std::string(12, '\0'));
    EXPECT_EQ(LFM3AudioTables::float32(folder / "head.f32.bin", 3), (std::vector<float>{0, 0, 0}));
    // mapped() takes a size in bytes, float32() a count of floats: 3 floats are 12 bytes and 4 ask
    // for 16. The messages name the file without its folder.
    EXPECT_EQ(failure([&] { LFM3AudioTables::mapped(folder / "head.f32.bin", 13); }),
              "Invalid LFM3-Audio model: head.f32.bin is 12 bytes, expected 13");
    EXPECT_EQ(failure([&] { LFM3AudioTables::float32(folder / "head.f32.bin", 4); }),
              "Invalid LFM3-Audio model: head.f32.bin is 12 bytes, expected 16");
    EXPECT_EQ(failure([&] { LFM3AudioTables::mapped(folder / "none.bin", 1); }), "LFM3-Audio model not found: none.bin");
}

TEST(LFM3AudioArraysTest, DescriptionsGiveZeroArraysOfTheirShapes) {
    platform::ModelDescription description;
    description.inputs = {
        {"pos", {.multiArrayConstraint = MultiArrayConstraint::fixed({1}, MultiArrayDataType::int32)}},
        {"x", {.multiArrayConstraint = MultiArrayConstraint::fixed({1, 3, 5}, MultiArrayDataType::float32)}},
        {"image", {}},
    };
    description.outputs = {{"h", {.multiArrayConstraint = MultiArrayConstraint::fixed({2, 7}, MultiArrayDataType::float16)}}};
    // The image input has no array constraint and is left out, hence two entries. x is declared
    // float32 but comes back as float16, while int32 stays.
    const auto inputs = LFM3AudioArrays::zeroInputs(description);
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs.at("pos")->dataType(), MultiArrayDataType::int32);
    EXPECT_EQ(inputs.at("x")->dataType(), MultiArrayDataType::float16);
    EXPECT_EQ(inputs.at("x")->shape(), (platform::MultiArray::Shape{1, 3, 5}));
    EXPECT_TRUE(inputs.at("x")->isContiguous());
    EXPECT_EQ(LFM3AudioArrays::outputBackings(description).at("h")->shape(), (platform::MultiArray::Shape{2, 7}));
    description.outputs["topk_v"] = {.multiArrayConstraint = MultiArrayConstraint{}};
    EXPECT_EQ(failure([&] { LFM3AudioArrays::outputBackings(description); }),
              "Invalid LFM3-Audio model: output topk_v has no static shape");

    const auto filled = LFM3AudioArrays::int32({2, 2}, 7);
    EXPECT_EQ(filled->value(3), 7);
    // -30000 is a multiple of 16, the float16 step in that range, so it is stored exactly.
    EXPECT_EQ(LFM3AudioArrays::float16({3}, -30000.0f)->value(2), -30000.0);
}

TEST(LFM3AudioArraysTest, InputsKeepTheirNamesAndTheirArrays) {
    auto a = LFM3AudioArrays::float16({1}, 0);
    auto b = LFM3AudioArrays::float16({1}, 1);
    LFM3AudioInputs inputs({{"x", a}});
    inputs.set(a, "x");
    // Compares pointers: the same array is handed back, not an equal copy.
    EXPECT_EQ(inputs.featureValue("x"), a);
    inputs.set(b, "x");
    EXPECT_EQ(inputs.featureValue("x"), b);
    // A name set after construction can be read but is not listed in featureNames().
    inputs.set(a, "extra");
    EXPECT_EQ(inputs.featureNames(), (std::set<std::string>{"x"}));
    EXPECT_EQ(inputs.featureValue("extra"), a);
    EXPECT_EQ(inputs.featureValue("none"), nullptr);
}

}  // namespace
}  // namespace sonavel
