/*
 * Checks the geometry a configuration derives from its frame counts, the lookup of presets by
 * name, the zeroed streaming state and the texts of the errors. The lookup is tested with two
 * tables: plain names must equal the matching static configuration, and names with suffixes must
 * lead to the right model file and repository folder. The derived numbers are written out as
 * literals, so a changed preset value shows up here first.
 */
#include "sonavel/diarizer/nemotron3/nemotron3-config.hpp"

#include <gtest/gtest.h>

#include "sonavel/diarizer/nemotron3/nemotron3-error.hpp"
#include "sonavel/diarizer/nemotron3/nemotron3-records.hpp"

namespace sonavel {
namespace {

TEST(Nemotron3ConfigTest, PresetsByNameAndTheirGeometry) {
    struct Case {
        std::string name;
        std::optional<Nemotron3Config> expected;
    };
    const std::vector<Case> cases = {
        {"offline", Nemotron3Config::offline()},
        {"low", Nemotron3Config::low()},
        {"verylow", Nemotron3Config::veryLow()},
        {"ultra", Nemotron3Config::ultraLow()},
        {"fast", Nemotron3Config::fast()},
        {"efficient", Nemotron3Config::efficient()},
        {"fast24", Nemotron3Config::fast24()},
        {"fast32", Nemotron3Config::fast32()},
        {"fast128", Nemotron3Config::fast128()},
        {"veryLow", std::nullopt},  // the static name is not a preset name
        {"ultraLow", std::nullopt},
        {"Fast", std::nullopt},
        {"", std::nullopt},
        {"nonesuch-int8", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Whole optionals are compared, so an unknown name must give an empty one and not some
        // default preset. The name nonesuch-int8 shows that a known suffix does not rescue an
        // unknown base.
        EXPECT_EQ(Nemotron3Config::preset(c.name), c.expected);
    }

    const auto fast = Nemotron3Config::fast();
    // Nine core frames plus four of right context make 13 encoder frames, and at eight mel frames
    // each that is 104. The packed sequence adds the cache and FIFO rows: 264 + 40 + 13 = 317.
    EXPECT_EQ(fast.chunkEncFrames(), 13);
    EXPECT_EQ(fast.chunkMelFrames(), 104);
    EXPECT_EQ(fast.packedFrames(), 317);
    // An encoder frame lasts 0.08 s. The nine core frames advance the stream by 0.72 s, but a
    // result needs all 13 frames, hence 1.04 s of latency.
    EXPECT_DOUBLE_EQ(fast.chunkSeconds(), 0.72);
    EXPECT_DOUBLE_EQ(fast.latencySeconds(), 1.04);
    EXPECT_EQ(fast.hubSubdirectory(), "monolithic/v2");
    EXPECT_EQ(fast.spkcacheLen / fast.numSpeakers, 33);
    EXPECT_DOUBLE_EQ(Nemotron3Config::offline().chunkSeconds(), 27.2);
    EXPECT_DOUBLE_EQ(Nemotron3Config::offline().latencySeconds(), 30.4);
}

TEST(Nemotron3ConfigTest, SplitAndQuantisedNames) {
    struct Case {
        std::string name;
        int chunkLen;
        std::string file;
        bool split;
    };
    // The suffix -int8 puts _int8 before the file extension and leaves the chunk length alone. It
    // also stacks, as fast-int8-int8 shows.
    const std::vector<Case> cases = {
        {"fast32-split", 32, "Nemotron3Diarizer_s32_split.mlmodelc", true},
        {"fast32-split-w8a8", 32, "Nemotron3Diarizer_s32_split_w8a8.mlmodelc", true},
        {"c128-split", 128, "Nemotron3Diarizer_c128_split.mlmodelc", true},
        {"c128-split-w8a8", 128, "Nemotron3Diarizer_c128_split_w8a8.mlmodelc", true},
        {"c192-split", 192, "Nemotron3Diarizer_c192_split.mlmodelc", true},
        {"c256-split", 256, "Nemotron3Diarizer_c256_split.mlmodelc", true},
        {"c192-split-int8", 192, "Nemotron3Diarizer_c192_split_int8.mlmodelc", true},
        {"fast-int8", 9, "Nemotron3Diarizer_fast_int8.mlmodelc", false},
        {"fast-int8-int8", 9, "Nemotron3Diarizer_fast_int8_int8.mlmodelc", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto config = Nemotron3Config::preset(c.name);
        // Stops the test here on an unknown name, because the lines below dereference the
        // optional.
        ASSERT_TRUE(config);
        EXPECT_EQ(config->chunkLen, c.chunkLen);
        EXPECT_EQ(config->modelFileName, c.file);
        EXPECT_EQ(config->splitGraph, c.split);
        EXPECT_EQ(config->hubSubdirectory(), c.split ? "split" : "monolithic/v2");
        EXPECT_EQ(config->chunkRightContext, 4);
        EXPECT_EQ(config->fifoLen, 40);
    }
}

TEST(Nemotron3ConfigTest, AFreshStateIsZeroAtFullSize) {
    const Nemotron3StreamingState state(Nemotron3Config::fast());
    // The buffers have their full capacity from the start, 512 values per embedding row and 8 per
    // prediction row. The separate length counters, not the vector sizes, tell how many rows are
    // filled.
    EXPECT_EQ(state.spkcache, std::vector<float>(264 * 512, 0.0f));
    EXPECT_EQ(state.fifo, std::vector<float>(40 * 512, 0.0f));
    EXPECT_EQ(state.spkcachePreds, std::vector<float>(264 * 8, 0.0f));
    EXPECT_EQ(state.fifoPreds, std::vector<float>(40 * 8, 0.0f));
    EXPECT_EQ(state.spkcacheLength, 0);
    EXPECT_EQ(state.fifoLength, 0);
    EXPECT_FALSE(state.spkcacheCompressed);
}

TEST(Nemotron3ConfigTest, ErrorsCarryTheirPrefix) {
    EXPECT_EQ(Nemotron3Error::modelLoadFailed("x").description(), "Failed to load Nemotron 3 diarization model: x");
    EXPECT_EQ(Nemotron3Error::inferenceFailed("y").description(), "Nemotron 3 diarization inference failed: y");
    // Compares the characters, since what() returns a C string and a plain equality would compare
    // pointers.
    EXPECT_STREQ(Nemotron3Error::invalidState("z").what(), "Invalid Nemotron 3 diarization state: z");
}

}  // namespace
}  // namespace sonavel
