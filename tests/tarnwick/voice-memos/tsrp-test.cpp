/*
 * Checks the walk over MP4 atoms and the search for the transcript kept in a tsrp atom. The first
 * two tests build their input as strings with atom and header, so the expected payload offsets can
 * be worked out by hand. The last one reads an audio file from disk, before and after a transcript
 * is inserted, and then shortened copies of it. Damaged input has to end in fewer atoms or in no
 * transcript, not in an error.
 */
#include "tarnwick/voice-memos/tsrp.hpp"

#include <cstdint>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "memo-library.hpp"
#include "support/support.hpp"
#include "tarnwick/store-fixtures.hpp"

namespace tarnwick {
namespace {

using testsupport::TemporaryFolder;

// The size counts its own 8-byte header and is written highest byte first, so atom("ftyp", "abcd")
// begins with 0, 0, 0, 12. Calls nest, since the bytes of one atom can be the payload of another.
std::string atom(std::string_view type, std::string_view payload) {
    std::uint32_t size = static_cast<std::uint32_t>(8 + payload.size());
    std::string bytes{static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                      static_cast<char>(size)};
    return bytes + std::string(type) + std::string(payload);
}

// Takes the size as given instead of computing it, so a test can claim more or fewer bytes than
// follow, or use the special sizes 0 and 1.
std::string header(std::uint32_t size, std::string_view type) {
    std::string bytes{static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                      static_cast<char>(size)};
    return bytes + std::string(type);
}

TEST(TSRP, AtomWalk) {
    using Atoms = std::vector<TSRP::Atom>;
    // The 20 bytes are 8 of header, 8 of 64-bit size and 4 of payload, so the payload starts at 16
    // instead of 8.
    std::string large = header(1, "wide") + std::string(7, '\0') + "\x14" + "abcd";  // 64-bit size of 20
    struct Case {
        std::string name;
        std::string data;
        Atoms expected;
    };
    // The expected numbers are the start and end of the payload. In the first case ftyp takes
    // bytes 0 to 12, so the header of free is at 12 and its empty payload at 20. The 64-bit size
    // of 15 is refused because that header alone takes 16 bytes.
    const Case cases[] = {
        {"two atoms", atom("ftyp", "abcd") + atom("free", ""), {{"ftyp", 8, 12}, {"free", 20, 20}}},
        {"size 0 runs to the end", atom("ftyp", "") + header(0, "mdat") + "xyz", {{"ftyp", 8, 8}, {"mdat", 16, 19}}},
        {"64-bit size", large + atom("free", ""), {{"wide", 16, 20}, {"free", 28, 28}}},
        {"64-bit size below its header", header(1, "wide") + std::string(7, '\0') + "\x0f", {}},
        {"size past the end stops the walk", atom("ftyp", "") + header(64, "moov") + "short", {{"ftyp", 8, 8}}},
        {"size below a header stops the walk", header(7, "bad!") + atom("free", ""), {}},
        {"a trailing partial header is ignored", atom("free", "") + "\0\0\0", {{"free", 8, 8}}},
        {"invalid type bytes are replaced", atom("\xff" "abc", ""), {{"\xEF\xBF\xBD" "abc", 8, 8}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TSRP::atoms(c.data, 0, c.data.size()), c.expected);
    }
    // An atom that claims more than its parent holds ends the inner walk there.
    std::string parent = atom("moov", atom("mvhd", "x") + header(100, "trak"));
    // The walk starts at 8, behind the header of moov. The payload of mvhd is byte 16, and the
    // trak header at 17 claims 100 bytes that moov does not have.
    EXPECT_EQ(TSRP::atoms(parent, 8, parent.size()), (Atoms{{"mvhd", 16, 17}}));
}

TEST(TSRP, FindTriesEveryTrackAndReadsTheRuns) {
    std::string json = testing::transcriptJson({"Hello ", "world"});
    // The first track has no udta, so a search that commits to the first trak it meets would find
    // nothing.
    std::string data = atom("ftyp", "M4A ") +
                       atom("moov", atom("trak", atom("mdia", "")) + atom("trak", atom("udta", atom("tsrp", json))));
    auto payload = TSRP::find(data, TSRP::path, 0, 0, data.size());
    ASSERT_TRUE(payload);
    EXPECT_EQ(*payload, json);
    EXPECT_EQ(TSRP::extractTranscript(std::string_view(data)), "Hello world");
    // A depth equal to the length of the path leaves no type to look for, which gives none.
    EXPECT_FALSE(TSRP::find(data, TSRP::path, TSRP::path.size(), 0, data.size()));

    struct Case {
        std::string payload;
        std::optional<std::string> expected;
    };
    // Strings among the runs are joined in order and other values are passed over. Runs without a
    // string give none, not an empty transcript.
    const Case cases[] = {
        {R"({"attributedString":{"runs":["Hello ",{"t":1},"world"]}})", "Hello world"},
        {R"({"attributedString":{"runs":[{"t":1},{"t":2}]}})", std::nullopt},
        {R"({"attributedString":{"runs":["a",3,null,"b"]}})", "ab"},
        {R"({"attributedString":{"runs":"text"}})", std::nullopt},
        {R"({"attributedString":{}})", std::nullopt},
        {R"({"attributedString":"x"})", std::nullopt},
        {R"(["attributedString"])", std::nullopt},
        {R"({"attributedString":{"runs":["cut)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        std::string file = atom("moov", atom("trak", atom("udta", atom("tsrp", c.payload))));
        EXPECT_EQ(TSRP::extractTranscript(std::string_view(file)), c.expected);
    }
}

TEST(TSRP, TranscriptOfARecordedFile) {
    TemporaryFolder folder;
    auto file = folder / "memo.m4a";
    testing::makeAudio(file, 1.0);
    EXPECT_EQ(TSRP::extractTranscript(file), std::nullopt);
    testing::insertTranscriptAtom(file, testing::transcriptJson({"Grüße ", "aus ", "Köln."}));
    EXPECT_EQ(TSRP::extractTranscript(file), "Grüße aus Köln.");
    EXPECT_EQ(TSRP::extractTranscript(folder / "missing.m4a"), std::nullopt);
    ASSERT_EQ(::mkfifo((folder / "pipe.m4a").c_str(), 0600), 0);  // would hang a blocking open
    EXPECT_EQ(TSRP::extractTranscript(folder / "pipe.m4a"), std::nullopt);

    // A file cut short anywhere gives the whole transcript or none, never a part or a fault.
    const auto size = std::filesystem::file_size(file);
    const auto cut = folder / "cut.m4a";
    // Each length starts from a fresh copy, because the resize shortens the file in place.
    for (std::uintmax_t length = 0; length < size; length += 61) {
        SCOPED_TRACE(length);
        std::filesystem::copy_file(file, cut, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::resize_file(cut, length);
        const auto transcript = TSRP::extractTranscript(cut);
        if (transcript) {
            EXPECT_EQ(*transcript, "Grüße aus Köln.");
        }
    }
    std::filesystem::copy_file(file, cut, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::resize_file(cut, size - 1);
    EXPECT_EQ(TSRP::extractTranscript(cut), std::nullopt) << "moov, which holds the transcript, ends the file";
}

}  // namespace
}  // namespace tarnwick
