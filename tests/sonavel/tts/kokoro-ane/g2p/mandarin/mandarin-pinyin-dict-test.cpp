/*
 * Checks the reader of the two binary pinyin dictionaries, one keyed by code point and one by
 * phrase. Python's struct module writes the files, so the format is stated independently of the
 * C++ reader, and damaged files come from the same helper. Good files go through load, which reads
 * from disk, while damaged bytes go straight to the parser concerned so that the error can be
 * matched to the exact part that failed.
 */
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-pinyin-dict.hpp"

#include <gtest/gtest.h>

#include "platform/files/files.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

// Writes dictionary files with Python's struct: singles(path, [(scalar, [readings])]) and
// phrases(path, [(phrase, [readings])]); raw(path, bytes) for damaged ones.
const char* writer = R"(
import struct, sys
def entries(readings):
    out = bytes([len(readings)])
    for r in readings:
        b = r.encode('utf-8') if isinstance(r, str) else r
        out += bytes([len(b)]) + b
    return out
def singles(path, records):
    with open(path, 'wb') as f:
        for scalar, readings in records:
            f.write(struct.pack('<I', scalar) + entries(readings))
def phrases(path, records):
    with open(path, 'wb') as f:
        for phrase, readings in records:
            b = phrase.encode('utf-8') if isinstance(phrase, str) else phrase
            f.write(struct.pack('<H', len(b)) + b + entries(readings))
def raw(path, data):
    with open(path, 'wb') as f:
        f.write(data)
)";

// Runs the statements after the writer's definitions. ASSERT_EQ needs a void function and ends
// only this helper, so the calling test carries on after a failure.
void python(const std::string& statements) {
    const auto result = testsupport::runCommand({testsupport::systemPython(), "-c", std::string(writer) + statements});
    ASSERT_EQ(result.status, 0) << result.error;
}

std::string bytesOf(const std::filesystem::path& file) { return testsupport::readFile(file); }

// Borrows the string's bytes, so the string must outlive the parse.
std::span<const std::byte> span(const std::string& bytes) {
    return {reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()};
}

TEST(MandarinPinyinDict, LoadsCharactersAndPhrases) {
    testsupport::TemporaryFolder folder;
    const auto singles = folder / "pinyin_single.bin";
    const auto phrases = folder / "pinyin_phrases.bin";
    python("singles('" + singles.string() + "', [(0x4E2D, ['zhōng', 'zhòng']), (0x597D, ['hǎo']), (0x4E86, []),"
           " (0x597D, ['hào', 'hǎo'])])\n"
           "phrases('" + phrases.string() + "', [('中国', ['zhōng', 'guó']), ('银行家', ['yín', 'háng', 'jiā']), ('', [''])])");
    const auto dict = MandarinPinyinDict::load(singles, phrases);
    EXPECT_EQ(dict.singles.at(0x4E2D), (std::vector<std::string>{"zhōng", "zhòng"}));
    EXPECT_EQ(dict.singles.at(0x597D), (std::vector<std::string>{"hào", "hǎo"}));  // the later record holds
    EXPECT_TRUE(dict.singles.at(0x4E86).empty());
    EXPECT_EQ(dict.phrases.at("中国"), (std::vector<std::string>{"zhōng", "guó"}));
    // A phrase and a reading of length zero are legal entries, not damage.
    EXPECT_EQ(dict.phrases.at(""), std::vector<std::string>{""});
    EXPECT_EQ(dict.maxPhraseCharCount, 3);  // 银行家: nine bytes, three characters

    // Overwrites the same two files with nothing: empty files load as empty dictionaries.
    python("raw('" + singles.string() + "', b'')\nraw('" + phrases.string() + "', b'')");
    const auto empty = MandarinPinyinDict::load(singles, phrases);
    EXPECT_TRUE(empty.singles.empty());
    EXPECT_TRUE(empty.phrases.empty());
    // The longest phrase length never drops below one, even when there are no phrases.
    EXPECT_EQ(empty.maxPhraseCharCount, 1);

    EXPECT_THROW(MandarinPinyinDict::load(folder / "missing.bin", phrases), platform::FileReadError);
}

TEST(MandarinPinyinDict, ReadsScalarsLittleEndian) {
    // Four bytes of code point, a count of 1, a length of 2, then zh. The explicit size of 8 is
    // needed because the literal contains zero bytes, where it would otherwise be cut.
    const std::string record("\x2D\x4E\x00\x00\x01\x02zh", 8);
    const auto map = MandarinPinyinDict::parseSingles(span(record));
    EXPECT_EQ(map.at(0x4E2D), std::vector<std::string>{"zh"});
}

TEST(MandarinPinyinDict, NamesThePartOfADamagedFile) {
    testsupport::TemporaryFolder folder;
    struct Case {
        const char* python;  // writes the file f
        bool phrases;
        const char* name;
    };
    // Each case stops the data at a different step. In the second, two readings are announced but
    // only one follows, so the next length byte is missing; in the third, a reading claims 5 bytes
    // and has 2. The phrase claiming 40 bytes also holds invalid UTF-8, yet the payload is named,
    // so length is checked before encoding.
    const Case cases[] = {
        {"raw(f, b'\\x2d\\x4e\\x00\\x00')", false, "singles"},
        {"raw(f, struct.pack('<I', 0x4E2D) + bytes([2, 2]) + b'ab')", false, "singles pinyin"},
        {"raw(f, struct.pack('<I', 0x4E2D) + bytes([1, 5]) + b'ab')", false, "singles pinyin payload"},
        {"singles(f, [(0x4E2D, [b'\\xff\\xfe'])])", false, "singles pinyin utf8"},
        {"raw(f, b'\\x02\\x00')", true, "phrases"},
        {"raw(f, struct.pack('<H', 40) + b'\\xff\\xfe\\xfd')", true, "phrases payload"},
        {"phrases(f, [(b'\\xe4\\xb8', ['a'])])", true, "phrases utf8"},
        {"raw(f, struct.pack('<H', 3) + '中'.encode() + bytes([1]))", true, "phrases pinyin"},
        {"raw(f, struct.pack('<H', 3) + '中'.encode() + bytes([1, 9]) + b'zh')", true, "phrases pinyin payload"},
        {"phrases(f, [('中', [b'\\xc3'])])", true, "phrases pinyin utf8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = folder / "damaged.bin";
        // Every case rewrites the same file, with its path bound to f for the snippet.
        python("f = '" + file.string() + "'\n" + c.python);
        const auto bytes = bytesOf(file);
        try {
            if (c.phrases) {
                MandarinPinyinDict::parsePhrases(span(bytes));
            } else {
                MandarinPinyinDict::parseSingles(span(bytes));
            }
            ADD_FAILURE() << "parsed";
        } catch (const MandarinPinyinDict::LoadError& error) {
            // Invalid UTF-8 is worded as truncated too; only the part's name tells the cases
            // apart.
            EXPECT_EQ(error.description(), std::string("Mandarin G2P dict ") + c.name + " is truncated");
        }
    }
}

}  // namespace
}  // namespace sonavel
