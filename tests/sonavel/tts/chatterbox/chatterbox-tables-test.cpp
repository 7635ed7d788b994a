/*
 * Writes small safetensors files with chosen headers and bytes and checks how they are opened,
 * read and refused, then how the embedding tables and voices built from them are validated.
 * tablesRefusal turns each outcome into one text, so most tests are lists of calls with the text
 * they should give. Errors in the container name the file, errors in a tensor name the tensor.
 * Validation is tested on tables that have sizes but no values, and loading on real files far
 * smaller than the published dimensions.
 */
#include "sonavel/tts/chatterbox/chatterbox-tables.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "chatterbox-test-fixtures.hpp"
#include "platform/files/files.hpp"
#include "platform/json/json-value.hpp"
#include "sonavel/tts/chatterbox/chatterbox-error.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using testing::FixtureTensor;

// The malformedAsset message of what call throws; "succeeded", or the other error's text.
std::string tablesRefusal(const std::function<void()>& call) {
    try {
        call();
    } catch (const ChatterboxError& error) {
        // An error of another case is reported as a failure here, and its payload is still
        // returned for the comparison at the caller.
        EXPECT_EQ(error.errorCase(), ChatterboxError::Case::malformedAsset);
        return error.payload();
    } catch (const std::exception& error) {
        // The prefix keeps a foreign error from passing as an expected refusal, even if its
        // wording were the same.
        return std::string("other: ") + error.what();
    }
    return "succeeded";
}

TEST(ChatterboxSafetensorsFile, RefusesBadContainers) {
    testsupport::TemporaryFolder folder;
    // A well-formed entry of two floats in eight bytes, used by the last case to show that the
    // text under "__metadata__" is skipped although it is no tensor entry.
    const std::string good = R"("dtype": "F32", "shape": [2], "data_offsets": [0, 8])";
    // A safetensors file starts with eight bytes of header length, then the JSON header, then the
    // data. Seven bytes cannot hold the length; 9223372036854775808 is 2^63, one more than a
    // signed 64-bit number can hold; and 4096 runs past the end of the file. In the offset cases
    // the data is 8 bytes long, so [4, 12] ends outside it and [8, 4] ends before it starts.
    struct Case {
        const char* name;
        std::string request;  // the fields after "path"
        std::string expected;
    } cases[] = {
        {"seven bytes", R"("kind": "raw", "hex": "00000000000000")", "t.safetensors: truncated header"},
        {"top bit set", R"("kind": "safetensors", "header_length": 9223372036854775808)", "t.safetensors: bad JSON header"},
        {"past the end", R"("kind": "safetensors", "header_length": 4096)", "t.safetensors: bad JSON header"},
        {"array header", R"("kind": "safetensors", "header_text": "[1, 2]")", "t.safetensors: bad JSON header"},
        {"negative dimension", R"("kind": "safetensors", "extra_header": {"w": {"dtype": "F32", "shape": [-1], "data_offsets": [0, 0]}})",
         "t.safetensors: entry w"},
        {"three offsets", R"("kind": "safetensors", "extra_header": {"w": {"dtype": "F32", "shape": [1], "data_offsets": [0, 0, 0]}})",
         "t.safetensors: entry w"},
        {"end before start", R"("kind": "safetensors", "tensors": {"a": {"dtype": "F32", "shape": [2], "values": [1, 2]}},
           "extra_header": {"w": {"dtype": "F32", "shape": [1], "data_offsets": [8, 4]}})", "t.safetensors: entry w"},
        {"end past the data", R"("kind": "safetensors", "tensors": {"a": {"dtype": "F32", "shape": [2], "values": [1, 2]}},
           "extra_header": {"w": {"dtype": "F32", "shape": [1], "data_offsets": [4, 12]}})", "t.safetensors: entry w"},
        {"no dtype", R"("kind": "safetensors", "extra_header": {"w": {"shape": [1], "data_offsets": [0, 0]}})", "t.safetensors: entry w"},
        {"not an object", R"("kind": "safetensors", "extra_header": {"w": 3})", "t.safetensors: entry w"},
        {"fractional shape", R"("kind": "safetensors", "extra_header": {"w": {"dtype": "F32", "shape": [1.5], "data_offsets": [0, 0]}})",
         "t.safetensors: entry w"},
        {"metadata skipped", R"("kind": "safetensors", "extra_header": {"__metadata__": "anything", "a": {)" + good + "}}, \"tensors\": "
             R"({"z": {"dtype": "F32", "shape": [2], "values": [1, 2]}})", "succeeded"},
    };
    // The requests are joined into one JSON array, so a single call writes the files of all cases.
    std::vector<std::string> requests;
    for (std::size_t k = 0; k < std::size(cases); ++k)
        requests.push_back(fmt::format(R"({{"path": "{}", {}}})", (folder / std::to_string(k) / "t.safetensors").string(), cases[k].request));
    // Each case gets its own numbered folder because all files share the name t.safetensors. The
    // folders must exist before the fixture is written.
    for (std::size_t k = 0; k < std::size(cases); ++k) std::filesystem::create_directory(folder / std::to_string(k));
    testing::writeChatterboxFixture(fmt::format("[{}]", fmt::join(requests, ", ")));
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(cases[k].name);
        // The message holds the file's name without its folder, so the expected text does not
        // depend on the temporary path.
        EXPECT_EQ(tablesRefusal([&] { SafetensorsFile::open(folder / std::to_string(k) / "t.safetensors"); }), cases[k].expected);
    }
}

TEST(ChatterboxSafetensorsFile, PassesReadAndSyntaxErrorsOnUnwrapped) {
    testsupport::TemporaryFolder folder;
    // A file that cannot be read is reported by the platform's own error type, not as a malformed
    // asset.
    EXPECT_THROW(SafetensorsFile::open(folder / "absent.safetensors"), platform::FileReadError);
    // Braces are doubled because fmt would take single ones as placeholders; the two single pairs
    // receive the paths of "e" and "m". The eight zero bytes of "e" are a complete length field
    // with the value 0.
    testing::writeChatterboxFixture(fmt::format(R"([{{"kind": "raw", "path": "{}", "hex": "0000000000000000"}},
        {{"kind": "safetensors", "path": "{}", "header_text": "{{\"__metadata__\": {{}}}}   "}}])", (folder / "e").string(), (folder / "m").string()));
    // A length of 0 hands an empty header to the JSON reader.
    EXPECT_THROW(SafetensorsFile::open(folder / "e"), platform::JsonError);
    // Trailing spaces pad a header and are accepted; only "__metadata__" gives no entries.
    const auto onlyMetadata = SafetensorsFile::open(folder / "m");
    EXPECT_EQ(onlyMetadata.entryCount(), 0u);
    // A missing tensor shows when it is asked for, not on opening, and the message does not name
    // the file.
    EXPECT_EQ(tablesRefusal([&] { onlyMetadata.table("text_emb"); }), "missing tensor 'text_emb'");
}

TEST(ChatterboxSafetensorsFile, ReadsAndFoldsTensors) {
    testsupport::TemporaryFolder folder;
    const auto file = folder / "t.safetensors";
    // F16 values that need rounding; numpy rounds them as the file holds them.
    testing::writeChatterboxFixture(fmt::format(R"({{"kind": "safetensors", "path": "{}", "tensors": {{
        "f32": {{"dtype": "F32", "shape": [1, 2, 3], "values": [1, 2, 3, 4, 5, 6]}},
        "f32long": {{"dtype": "F32", "shape": [1, 2, 3], "bytes": 28}},
        "f16": {{"dtype": "F16", "shape": [3], "values": [0.1, -2.5, 65504]}},
        "i32": {{"dtype": "I32", "shape": [7, 9], "values": [-3, 6561, 2147483647]}},
        "i32odd": {{"dtype": "I32", "shape": [2], "bytes": 6}},
        "bf16six": {{"dtype": "BF16", "shape": [3], "bytes": 6}},
        "bf16five": {{"dtype": "BF16", "shape": [3], "bytes": 5}},
        "empty": {{"dtype": "F32", "shape": [0, 4], "values": []}},
        "emptyrow": {{"dtype": "F32", "shape": [2], "values": []}},
        "middle": {{"dtype": "F32", "shape": [2, 1, 3], "values": [1, 2, 3, 4, 5, 6]}},
        "ones": {{"dtype": "F32", "shape": [1, 1], "values": [7]}},
        "scalar": {{"dtype": "F32", "shape": [], "values": [8]}},
        "vector": {{"dtype": "F32", "shape": [4], "values": [1, 2, 3, 4]}},
        "huge": {{"dtype": "F32", "shape": [4294967296, 4294967296, 1], "values": []}},
        "hugerows": {{"dtype": "F32", "shape": [3037000500, 3037000500], "values": []}}
    }}}})", file.string()));
    // Opening succeeds although some tensors do not fit their shape, such as f32long with 28 bytes
    // for six floats. Only the offsets are held against the data here; shape, type and alignment
    // are checked when a tensor is read.
    const auto tensors = SafetensorsFile::open(file);

    // The leading dimension of 1 is dropped, so [1, 2, 3] becomes 2 rows of 3.
    const auto f32 = tensors.table("f32");
    EXPECT_EQ(f32.rows, 2);
    EXPECT_EQ(f32.cols, 3);
    EXPECT_EQ(f32.values, (std::vector<float>{1, 2, 3, 4, 5, 6}));
    // 0.1 is not exact in half precision and comes back as the nearest half value; 65504 is the
    // largest finite one.
    EXPECT_EQ(tensors.floatValues("f16"), (std::vector<float>{0.0999755859375f, -2.5f, 65504.0f}));
    // The declared shape [7, 9] would need 63 values, but the three that are stored come back:
    // int32Values goes by the bytes, not by the shape.
    EXPECT_EQ(tensors.int32Values("i32"), (std::vector<std::int32_t>{-3, 6561, 2147483647}));

    // Dimensions of 1 are dropped wherever they stand. If two remain they are rows and columns,
    // one alone is the columns of a single row, and none gives 1 x 1. So [2, 1, 3] becomes 2 x 3
    // and [4] becomes 1 x 4. A zero is kept: [0, 4] has no rows but still 4 columns.
    struct Fold {
        const char* name;
        std::int64_t rows, cols;
    } folds[] = {{"middle", 2, 3}, {"ones", 1, 1}, {"scalar", 1, 1}, {"vector", 1, 4}, {"empty", 0, 4}};
    for (const auto& fold : folds) {
        SCOPED_TRACE(fold.name);
        const auto table = tensors.table(fold.name);
        EXPECT_EQ(table.rows, fold.rows);
        EXPECT_EQ(table.cols, fold.cols);
    }

    // Alignment is checked before the type: BF16 with 5 bytes is called misaligned, with 6 bytes
    // unsupported. f32long fails as a table but can be read as plain floats, which are not held
    // against the shape. The huge shapes must be caught while multiplying: 2^32 x 2^32 is 2^64,
    // which would wrap to 0 in 64 bits and so match the empty data, and 3037000500 squared is just
    // above the largest signed 64-bit number.
    struct Refusal {
        std::function<void()> call;
        const char* expected;
    } refusals[] = {
        {[&] { tensors.table("f32long"); }, "tensor 'f32long' shape/data mismatch"},
        {[&] { tensors.table("emptyrow"); }, "tensor 'emptyrow' shape/data mismatch"},
        {[&] { tensors.table("bf16six"); }, "tensor 'bf16six': unsupported dtype BF16"},
        {[&] { tensors.table("bf16five"); }, "tensor 'bf16five': 5 bytes not 2-aligned"},
        {[&] { tensors.floatValues("f32long"); }, "succeeded"},
        {[&] { tensors.int32Values("f32"); }, "tensor 'f32': expected I32, got F32"},
        {[&] { tensors.int32Values("i32odd"); }, "tensor 'i32odd': 6 bytes not 4-aligned"},
        {[&] { tensors.table("huge"); }, "tensor 'huge': shape overflow"},
        {[&] { tensors.table("hugerows"); }, "tensor 'hugerows': shape overflow"},
        {[&] { tensors.entry("absent"); }, "missing tensor 'absent'"},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.expected);
        EXPECT_EQ(tablesRefusal(refusal.call), refusal.expected);
    }
}

// Has a size but no values, so it suits checks that look at the dimensions alone; there is no row
// to read.
ChatterboxTables::Table sizedTable(std::int64_t rows, std::int64_t cols) { return {.rows = rows, .cols = cols, .values = {}}; }

ChatterboxTables::Voice sizedVoice(std::int64_t condCols, std::size_t promptTokens, std::int64_t featRows, std::int64_t featCols,
                                   std::size_t embedding) {
    // The conditioning always gets 34 rows, since these tests vary just its width. The token and
    // embedding values are zeros, because their count is what matters.
    return {.condEmb = sizedTable(34, condCols), .promptTokens = std::vector<std::int32_t>(promptTokens),
            .promptFeat = sizedTable(featRows, featCols), .embedding = std::vector<float>(embedding)};
}

TEST(ChatterboxTables, ValidatesThePublishedDimensions) {
    const ChatterboxTables fits{.textEmb = sizedTable(2454, 1024), .speechEmb = sizedTable(8194, 1024), .textPos = sizedTable(256, 1024),
                                .speechPos = sizedTable(1024, 1024)};
    // The prompt features need two rows for each prompt token, here 300 for 150.
    const auto voice = sizedVoice(1024, 150, 300, 80, 192);
    const auto check = [](ChatterboxTables tables, ChatterboxTables::Voice v) {
        return tablesRefusal([&] { ChatterboxTables::validate(tables, v); });
    };
    // Starts from a fresh copy of the fitting tables each time, so a case differs from them in the
    // one field it changes.
    const auto with = [&](auto change) {
        ChatterboxTables tables = fits;
        change(tables);
        return tables;
    };
    EXPECT_EQ(check(fits, voice), "succeeded");
    // One row or column short is enough to be refused; each size is tried alone to show that it is
    // really compared.
    EXPECT_EQ(check(with([](auto& t) { t.textEmb.rows = 2453; }), voice), "tables dimensions mismatch");
    EXPECT_EQ(check(with([](auto& t) { t.speechEmb.rows = 8193; }), voice), "tables dimensions mismatch");
    EXPECT_EQ(check(with([](auto& t) { t.textPos.rows = 255; }), voice), "tables dimensions mismatch");
    EXPECT_EQ(check(with([](auto& t) { t.speechPos.rows = 1023; }), voice), "tables dimensions mismatch");
    EXPECT_EQ(check(with([](auto& t) { t.speechPos.cols = 1023; }), voice), "tables dimensions mismatch");
    // The tables are checked before the voice.
    EXPECT_EQ(check(with([](auto& t) { t.textEmb.rows = 2453; }), sizedVoice(1, 1, 1, 1, 1)), "tables dimensions mismatch");

    // 299 rows break the rule of two for each of the 150 tokens.
    EXPECT_EQ(check(fits, sizedVoice(1024, 150, 299, 80, 192)), "voice dimensions mismatch");
    // 500 prompt tokens are the most accepted. The next case keeps the two-to-one ratio with 501
    // and 1002, so the limit alone refuses it.
    EXPECT_EQ(check(fits, sizedVoice(1024, 500, 1000, 80, 192)), "succeeded");
    EXPECT_EQ(check(fits, sizedVoice(1024, 501, 1002, 80, 192)), "voice dimensions mismatch");
    // The conditioning must be as wide as the tables. 768 is the width the Nano test accepts, and
    // that test in turn refuses 1024.
    EXPECT_EQ(check(fits, sizedVoice(768, 150, 300, 80, 192)), "voice dimensions mismatch");
    EXPECT_EQ(check(fits, sizedVoice(1024, 150, 300, 81, 192)), "voice dimensions mismatch");
    EXPECT_EQ(check(fits, sizedVoice(1024, 150, 300, 80, 191)), "voice dimensions mismatch");
}

TEST(ChatterboxTables, ValidatesTheNanoDimensions) {
    const auto voice = sizedVoice(768, 10, 20, 80, 192);
    const auto check = [&](std::int64_t textRows, std::int64_t speechRows, std::int64_t cols, const ChatterboxTables::Voice& v) {
        // The Nano tables consist of the two embeddings, without position tables, and have a
        // validation of their own.
        const ChatterboxTables::Nano tables{.textEmb = sizedTable(textRows, cols), .speechEmb = sizedTable(speechRows, cols)};
        return tablesRefusal([&] { ChatterboxTables::validateNano(tables, v); });
    };
    EXPECT_EQ(check(50276, 6563, 768, voice), "succeeded");
    // Rows and width must match exactly, as for the larger tables, and the voice is held to the
    // same width of 768.
    EXPECT_EQ(check(50276, 6562, 768, voice), "tables dimensions mismatch");
    EXPECT_EQ(check(50275, 6563, 768, voice), "tables dimensions mismatch");
    EXPECT_EQ(check(50276, 6563, 1024, voice), "tables dimensions mismatch");
    EXPECT_EQ(check(50276, 6563, 768, sizedVoice(1024, 10, 20, 80, 192)), "voice dimensions mismatch");
}

TEST(ChatterboxTables, LoadsTablesAndVoicesFromFiles) {
    testsupport::TemporaryFolder folder;
    // Value k is k times the scale, so a value tells its place, and the differing scales tell the
    // tensors apart if two were mixed up.
    const auto ramp = [](std::size_t count, double scale) {
        std::vector<double> values;
        for (std::size_t k = 0; k < count; ++k) values.push_back(static_cast<double>(k) * scale);
        return values;
    };
    // Prompt tokens are read whatever their declared shape; both embedding shapes are accepted.
    const auto voiceTensors = [&](std::vector<std::int64_t> embeddingShape) {
        // The counts fit the shapes: 3 x 4 = 12 and 4 x 80 = 320. Four feature rows for two prompt
        // tokens keep the ratio that validate asks for below.
        return std::vector<FixtureTensor>{{"t3_cond_emb", "F32", {1, 3, 4}, ramp(12, 1)},
                                          {"prompt_feat", "F32", {1, 4, 80}, ramp(320, 0.25)},
                                          {"prompt_token", "I32", {1, 1, 2}, {17, 6560}},
                                          {"embedding", "F32", embeddingShape, ramp(192, -1)}};
    };
    // The tensors are not in the order of the struct's fields, so loading has to go by name.
    // text_emb is stored as F16 in steps of 0.5, which half precision holds exactly.
    testing::writeSafetensorsFixtures({{folder / "tables.safetensors",
                                        {{"speech_pos_emb", "F32", {1, 5, 2}, ramp(10, 4)},
                                         {"text_emb", "F16", {3, 2}, ramp(6, 0.5)},
                                         {"speech_emb", "F32", {4, 2}, ramp(8, 2)},
                                         {"text_pos_emb", "F32", {2, 2}, ramp(4, 3)}}},
                                       {folder / "voice-flat.safetensors", voiceTensors({192})},
                                       {folder / "voice-row.safetensors", voiceTensors({1, 192})}});
    // Loading accepts these tiny tables; comparing them with the expected dimensions is left to
    // validate.
    const auto tables = ChatterboxTables::load(folder / "tables.safetensors");
    EXPECT_EQ(tables.textEmb.values, (std::vector<float>{0, 0.5, 1, 1.5, 2, 2.5}));
    EXPECT_EQ(tables.speechEmb.rows, 4);
    EXPECT_EQ(tables.textPos.values.back(), 9.0f);
    EXPECT_EQ(tables.speechPos.rows, 5);
    // Row 4 of a table two columns wide starts at value 8, and 8 x 4 = 32.
    EXPECT_EQ(*tables.speechPos.row(4), 32.0f);

    for (const char* voiceFile : {"voice-flat.safetensors", "voice-row.safetensors"}) {
        SCOPED_TRACE(voiceFile);
        const auto voice = ChatterboxTables::loadVoice(folder / voiceFile);
        EXPECT_EQ(voice.condEmb.rows, 3);
        EXPECT_EQ(voice.promptTokens, (std::vector<std::int32_t>{17, 6560}));
        EXPECT_EQ(voice.promptFeat.rows, 4);
        EXPECT_EQ(voice.embedding.size(), 192u);
        EXPECT_EQ(voice.embedding[191], -191.0f);
        // Dimensions cut down to the files: the conditioning is 4 wide, the text and speech
        // embeddings have 3 and 4 rows, and the text and speech positions have 2 and 5, which
        // validate compares with prefillLength and maxContext.
        ChatterboxDimensions small;
        small.hiddenSize = 4;
        small.textVocabSize = 3;
        small.outputVocabSize = 4;
        small.prefillLength = 2;
        small.maxContext = 5;
        ChatterboxTables resized = tables;
        // The tables in the file are 2 wide but the voice is 4 wide, so the column counts are
        // raised to agree. The values are left as they are, which works because validate goes by
        // the sizes.
        for (auto* table : {&resized.textEmb, &resized.speechEmb, &resized.textPos, &resized.speechPos}) table->cols = 4;
        EXPECT_EQ(tablesRefusal([&] { ChatterboxTables::validate(resized, voice, small); }), "succeeded");
    }
    // A tables file read as a voice is refused with the name of a tensor it lacks.
    EXPECT_EQ(tablesRefusal([&] { ChatterboxTables::loadVoice(folder / "tables.safetensors"); }), "missing tensor 't3_cond_emb'");
}

}  // namespace
}  // namespace sonavel
