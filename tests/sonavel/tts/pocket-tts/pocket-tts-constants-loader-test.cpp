/*
 * Checks how the loader reads a pack's constants from disk and pins the exact refusal for damaged
 * input. The safetensors inputs are written by Python: python() runs the prelude followed by a
 * test's own statements, so the expected bytes do not depend on the C++ code under test. The tests
 * read those files back or hand the folder to the loader, which must happen after the writing.
 * Failing calls go through refusal(), which turns a LoadError into a value that one comparison can
 * check.
 */
#include "sonavel/tts/pocket-tts/pocket-tts-constants-loader.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
namespace loader = PocketTtsConstantsLoader;
using LoadError = PocketTtsConstantsLoadError;

// Files written by Python's struct and numpy: st(path, header, data) writes a safetensors file
// of a header (a text, or an object dumped as JSON) and data bytes; voice(path, layers) one of
// numpy float32 caches and int64 offsets, layers being [(name index text, cache array, offset)].
const char* writer = R"(
import json, struct, sys
import numpy as np
def st(path, header, data=b'', length=None):
    h = header if isinstance(header, bytes) else (header if isinstance(header, str) else json.dumps(header)).encode()
    n = len(h) if length is None else length
    open(path, 'wb').write(struct.pack('<Q', n) + h + data)
def voice(path, layers, cache_dtype='F32', offset_shape=(1,), offset_bytes=8, extra=None):
    header, data = {}, b''
    for index, cache, offset in layers:
        raw = cache.astype(np.float32).tobytes()
        header['transformer.layers.%s.self_attn/cache' % index] = {'dtype': cache_dtype, 'shape': list(cache.shape), 'data_offsets': [len(data), len(data) + len(raw)]}
        data += raw
        if offset is not None:
            o = struct.pack('<q', offset)[:offset_bytes]
            header['transformer.layers.%s.self_attn/offset' % index] = {'dtype': 'I64', 'shape': list(offset_shape), 'data_offsets': [len(data), len(data) + len(o)]}
            data += o
    header.update(extra or {})
    st(path, header, data)
def cache(s, seed):
    return (np.arange(2 * 1 * s * 2 * 3, dtype=np.float32) * 0.5 + seed).reshape(2, 1, s, 2, 3)
)";

// ASSERT_EQ ends just this helper, not the test that called it. When Python fails, the test
// carries on, so look at the first failure, which holds Python's error text.
void python(const std::string& statements) {
    const auto result = testsupport::runCommand({testsupport::systemPython(), "-c", std::string(writer) + statements});
    ASSERT_EQ(result.status, 0) << result.error;
}

// The two numbers default to 0 and take part in the comparison, so a case that lists just an error
// and a message also demands that the loader reports 0 and 0.
struct Refusal {
    LoadError::Case errorCase;
    std::string message;
    std::int64_t expected = 0, actual = 0;
    bool operator==(const Refusal&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Refusal& r) {
    return out << static_cast<int>(r.errorCase) << " '" << r.message << "' (" << r.expected << ", " << r.actual << ")";
}

// Gives nullopt when the call returns normally, so comparing the result with a Refusal fails if
// the input was accepted. Another exception type is not caught here and fails the test through the
// framework.
std::optional<Refusal> refusal(const std::function<void()>& call) {
    try {
        call();
    } catch (const LoadError& error) {
        return Refusal{error.errorCase(), error.message(), error.expected(), error.actual()};
    }
    return std::nullopt;
}

// The adjacent 2 and 3 equal the last two dimensions of the arrays that cache() builds, [2, 1, s,
// 2, 3]. If they drift apart, the good voices below are refused for their shape.
const PocketTtsCacheGeometry small{512, 2, 3, 8, 2};

TEST(PocketTtsSafetensors, ReadsEntriesAndRefusesBadHeadersInOrder) {
    testsupport::TemporaryFolder folder;
    const auto file = [&](const char* name) { return (folder / name).string(); };
    // st() puts the header length ahead of the header as eight little-endian bytes, and length=
    // overrides the true value. So the second 'long' header claims 3 bytes where 2 follow, 'huge'
    // claims one more than a signed 64-bit integer holds, and 'tiny' is too short for the length
    // field itself.
    python("st('" + file("empty") + "', {})\n"
           "st('" + file("zero") + "', '')\n"
           "st('" + file("array") + "', [])\n"
           "st('" + file("long") + "', '{}', length=3)\n"
           "open('" + file("tiny") + "', 'wb').write(b'12345')\n"
           "open('" + file("huge") + "', 'wb').write(struct.pack('<Q', 2**63) + b'{}')\n"
           "st('" + file("skips") + "', {'__metadata__': {'x': 1}, 'n': 3, 's': 'text', 'a': {'dtype': 'F32', 'shape': [2, 1], 'data_offsets': [4, 12], 'extra': 0}}, b'x' * 12)\n"
           "st('" + file("three") + "', {'a': {'dtype': 'F32', 'shape': [1], 'data_offsets': [0, 1, 2]}}, b'xx')\n"
           "st('" + file("nodtype") + "', {'a': {'shape': [1], 'data_offsets': [0, 1]}}, b'x')\n"
           "st('" + file("badoffsets") + "', {'a': {'dtype': 'F32', 'shape': [1], 'data_offsets': ['0', 1]}}, b'x')\n"
           "st('" + file("badshape") + "', {'a': {'dtype': 'F32', 'shape': ['1'], 'data_offsets': [0, 1]}}, b'x')\n"
           "st('" + file("emptyspan") + "', {'a': {'dtype': 'F32', 'shape': [0], 'data_offsets': [3, 3]}}, b'xxx')\n"
           "st('" + file("negativespan") + "', {'a': {'dtype': 'F32', 'shape': [1], 'data_offsets': [3, 2]}}, b'xxx')\n"
           "st('" + file("overflows") + "', {'a': {'dtype': 'F32', 'shape': [1], 'data_offsets': [0, 4]}}, b'xxx')\n"
           "st('" + file("beforedata") + "', {'a': {'dtype': 'F32', 'shape': [1], 'data_offsets': [-8, 1]}}, b'xxx')\n"
           "st('" + file("wraps") + "', {'a': {'dtype': 'F32', 'shape': [1], 'data_offsets': [0, 2**63 - 1]}}, b'xxx')\n"
           "st('" + file("order") + "', {'b': {'dtype': 'F32'}, 'a': {'dtype': 'F32', 'shape': [1], 'data_offsets': [1, 0]}})\n");
    const auto parse = [&](const char* name) { return loader::parseSafetensors(testsupport::readFile(folder / name), "v"); };
    EXPECT_TRUE(parse("empty").empty());
    const auto skips = parse("skips");
    ASSERT_EQ(skips.size(), 1u);
    const auto headerLength = static_cast<std::int64_t>(testsupport::readFile(folder / "skips").size()) - 8 - 12;
    // data_offsets count from the end of the header, while the parsed tensor holds a position from
    // the start of the file. For [4, 12] that gives 8 + headerLength + 4 and a size of 12 - 4 = 8
    // bytes. The entries n and s, which are not objects, and __metadata__ are passed over without
    // an error.
    EXPECT_EQ(skips.at("a"), (loader::SafetensorsTensor{"F32", {2, 1}, 8 + headerLength + 4, 8}));
    EXPECT_EQ(parse("emptyspan").at("a").byteCount, 0);

    using C = LoadError::Case;
    const auto size = [&](const char* name) { return static_cast<std::int64_t>(testsupport::readFile(folder / name).size()); };
    const std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* file;
        Refusal expected;
    };
    // The file 'long' has 8 + 2 = 10 bytes, so its pair is 10 and the claimed 3. In 'overflows'
    // the tensor ends one byte beyond the data, hence size + 1. In 'wraps', adding the start of
    // the data to 2**63 - 1 would leave the int64 range, and the reported end is int64Max. In
    // 'order', b comes first in the file and lacks its shape, yet the error reported is a's
    // negative span.
    const Case cases[] = {
        {"array", {C::malformed, "v.safetensors: header is not a JSON object"}},
        {"long", {C::invalidSize, "v.safetensors: header overflow", size("long"), size("long") - 7}},
        {"tiny", {C::invalidSize, "v.safetensors: too small", 8, 5}},
        {"huge", {C::invalidSize, "v.safetensors: header length 9223372036854775808 exceeds Int.max", int64Max, 10}},
        {"three", {C::malformed, "v.safetensors: malformed entry 'a'"}},
        {"nodtype", {C::malformed, "v.safetensors: malformed entry 'a'"}},
        {"badoffsets", {C::malformed, "v.safetensors: bad offsets for 'a'"}},
        {"badshape", {C::malformed, "v.safetensors: bad shape for 'a'"}},
        {"negativespan", {C::invalidSize, "v.safetensors: negative span for 'a'", 3, 2}},
        {"overflows", {C::invalidSize, "v.safetensors: tensor 'a' overflows file", size("overflows"), size("overflows") + 1}},
        {"beforedata", {C::invalidSize, "v.safetensors: negative offset for 'a'", 0, -8}},
        {"wraps", {C::invalidSize, "v.safetensors: tensor 'a' overflows file", size("wraps"), int64Max}},
        {"order", {C::invalidSize, "v.safetensors: negative span for 'a'", 1, 0}},  // "a" is visited before "b"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(refusal([&] { parse(c.file); }), c.expected);
    }
    // The end of this message carries the JSON parser's own detail, so just its beginning is
    // pinned and the file stays out of the table.
    const auto zero = refusal([&] { parse("zero"); });
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->errorCase, C::malformed);
    EXPECT_TRUE(zero->message.starts_with("v.safetensors: header JSON parse failed: ")) << zero->message;
}

TEST(PocketTtsSafetensors, ReadsFloatFilesWithoutTheirTrailingBytes) {
    // An incomplete float at the end is dropped without an error: 131 bytes are 32 floats and 3
    // bytes over, and 3 bytes alone give an empty result.
    EXPECT_EQ(loader::floatsOf(std::string(131, '\0')).size(), 32u);
    EXPECT_EQ(loader::floatsOf(std::string(3, '\0')).size(), 0u);
    const float values[] = {1.5f, -2.25f};
    // The length 8 is passed because the bytes of these floats include zeros, at which a plain C
    // string would end.
    EXPECT_EQ(loader::floatsOf(std::string(reinterpret_cast<const char*>(values), 8) + "x"), (std::vector<float>{1.5f, -2.25f}));
}

TEST(PocketTtsVoiceFiles, LoadsTheCacheOfEveryLayer) {
    testsupport::TemporaryFolder pack;
    fs::create_directories(pack / "constants_bin");
    const auto path = (pack / "constants_bin" / "alba.safetensors").string();
    // Eleven layers, one index written "+1", one "01": numbers, not texts.
    std::string layers = "[('0', cache(4, 0), 7), ('+1', cache(4, 1), 8)";
    // Layer 2 is written as 02. A sort by text would put 10 ahead of 3, so the order has to come
    // from the parsed numbers. Layer k gets seed k and offset k + 7, which makes a misplaced layer
    // visible in both values.
    for (int k = 2; k <= 10; ++k) layers += ", ('" + std::string(k == 2 ? "02" : std::to_string(k)) + "', cache(4, " + std::to_string(k) + "), " + std::to_string(k + 7) + ")";
    python("voice('" + path + "', " + layers + "], extra={'other': {'dtype': 'F32', 'shape': [1], 'data_offsets': [0, 0]}})");
    // The file is alba.safetensors, so the dots, the slash and the space are dropped from the name
    // before it becomes a path. A name of which nothing is left, such as ?! below, is refused as
    // invalid.
    const auto voice = loader::loadVoice("../al ba", pack.path(), small);
    ASSERT_TRUE(voice.cacheSnapshot);
    EXPECT_TRUE(voice.audioPrompt.empty());
    EXPECT_EQ(voice.promptLength, 0);
    const auto& snapshot = *voice.cacheSnapshot;
    EXPECT_EQ(snapshot.cacheSeqLen, 4);
    ASSERT_EQ(snapshot.layers.size(), 11u);
    for (std::size_t k = 0; k < 11; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(snapshot.layers[k].offset, static_cast<std::int64_t>(k) + 7);
        // The shape gives 2 * 1 * 4 * 2 * 3 = 48 values. cache() sets element i to i * 0.5 + seed,
        // so element 3 is 1.5 + k.
        ASSERT_EQ(snapshot.layers[k].cache.size(), 48u);
        EXPECT_EQ(snapshot.layers[k].cache[3], 1.5f + static_cast<float>(k));
    }
    EXPECT_EQ(refusal([&] { loader::loadVoice("?!", pack.path(), small); }), (Refusal{LoadError::Case::fileNotFound, "invalid voice name: ?!"}));
    EXPECT_EQ(refusal([&] { loader::loadVoice("marius", pack.path(), small); }), (Refusal{LoadError::Case::fileNotFound, "marius.safetensors"}));
}

TEST(PocketTtsVoiceFiles, RefusesCachesThatDoNotFitTogether) {
    using C = LoadError::Case;
    struct Case {
        const char* name;
        std::string layers;
        std::string options;
        Refusal expected;
    };
    // The texts are pasted into a voice() call. None leaves out a layer's offset entry, and extra
    // replaces or adds header entries at the end, which is how a length of -4 gets in though numpy
    // cannot build such an array. Layer 0 sets the shape for the others, so 200 against 250 is
    // reported at layer 1. In the last case neither the index 0x nor the ending cache.bak counts
    // as a cache entry.
    const Case cases[] = {
        {"gap at 0", "[('1', cache(4, 0), 0), ('2', cache(4, 0), 0)]", "", {C::invalidSize, "v.safetensors: layer indices not contiguous (gap at 0)", 0, 1}},
        {"gap at 1", "[('0', cache(4, 0), 0), ('2', cache(4, 0), 0)]", "", {C::invalidSize, "v.safetensors: layer indices not contiguous (gap at 1)", 1, 2}},
        {"offsets differ", "[('0', cache(4, 0), 0), ('1', cache(4, 0), None)]", "",
         {C::malformed, "v.safetensors: cache/offset layer indices differ (caches: [0, 1], offsets: [0])"}},
        {"shape mismatch", "[('0', cache(250, 0), 0), ('1', cache(200, 0), 0)]", "",
         {C::malformed, "v.safetensors: cache shape mismatch at layer 1 ([2, 1, 200, 2, 3] vs [2, 1, 250, 2, 3])"}},
        {"wrong heads", "[('0', np.zeros((2, 1, 4, 3, 3)), 0)]", "", {C::malformed, "v.safetensors: unexpected cache shape [2, 1, 4, 3, 3]"}},
        {"negative length", "[('0', np.zeros((2, 1, 0, 2, 3)), 0)]", ", extra={'transformer.layers.0.self_attn/cache': {'dtype': 'F32', 'shape': [2, 1, -4, 2, 3], 'data_offsets': [0, 0]}}",
         {C::malformed, "v.safetensors: unexpected cache shape [2, 1, -4, 2, 3]"}},
        {"half precision", "[('0', cache(4, 0), 0)]", ", cache_dtype='F16'", {C::malformed, "v.safetensors: layer 0 cache dtype F16 (want F32)"}},
        {"offset shape", "[('0', cache(4, 0), 0)]", ", offset_shape=(2,)", {C::malformed, "v.safetensors: layer 0 offset shape/dtype unexpected ([2], I64)"}},
        {"short offset", "[('0', cache(4, 0), 0)]", ", offset_bytes=4", {C::invalidSize, "v.safetensors: layer 0 offset holds 4 bytes", 8, 4}},
        {"no caches", "[('0x', cache(4, 0), 0)]", ", extra={'transformer.layers.0.self_attn/cache.bak': {'dtype': 'F32', 'shape': [1], 'data_offsets': [0, 0]}}",
         {C::invalidSize, "v.safetensors: no transformer.layers.*.self_attn/cache entries", 1, 0}},
    };
    testsupport::TemporaryFolder folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = (folder / "v.safetensors").string();
        python("voice('" + path + "', " + c.layers + c.options + ")");
        EXPECT_EQ(refusal([&] { loader::voiceSnapshot(testsupport::readFile(path), "v", small); }), c.expected);
    }
}

TEST(PocketTtsConstants, LoadsAPacksConstantsWithTheirSizeRules) {
    testsupport::TemporaryFolder pack;
    const auto constants = pack / "constants_bin";
    fs::create_directories(constants);
    testsupport::writeFile(pack / "corpus.txt", "un deux trois quatre cinq six sept huit neuf dix\n");
    // The tokenizer needs a real SentencePiece model, so spm_train must be installed where this
    // test runs. With hard_vocab_limit off, the size of 30 is a soft limit, and training does not
    // fail if ten words yield fewer pieces.
    const auto trained = testsupport::runCommand({"spm_train", "--input=" + (pack / "corpus.txt").string(), "--model_prefix=" + (pack / "m").string(),
                                                  "--vocab_size=30", "--hard_vocab_limit=false", "--model_type=unigram"});
    ASSERT_EQ(trained.status, 0) << trained.error;
    const auto write = [&](const char* name, std::size_t bytes) { testsupport::writeFile(constants / name, std::string(bytes, '\0')); };
    using C = LoadError::Case;
    const auto attempt = [&] { return refusal([&] { loader::load(pack.path()); }); };

    // A refusal names the first file that is missing or wrong. The steps below put one file right
    // at a time, so their order has to follow the order in which the loader checks them.
    EXPECT_EQ(attempt(), (Refusal{C::fileNotFound, "bos_emb"}));
    write("bos_emb.bin", 132);
    EXPECT_EQ(attempt(), (Refusal{C::invalidSize, "bos_emb", 32, 33}));
    write("bos_emb.bin", 131);
    EXPECT_EQ(attempt(), (Refusal{C::fileNotFound, "text_embed_table"}));
    // The table must be a whole number of rows of 1024 floats, and at least one row. 3 bytes give
    // 0 floats and 4096 * 2 + 4 bytes give 2049, both refused; 4096 * 2 bytes give two rows.
    write("text_embed_table.bin", 3);
    EXPECT_EQ(attempt(), (Refusal{C::invalidSize, "text_embed_table", 1024, 0}));
    write("text_embed_table.bin", 4096 * 2 + 4);
    EXPECT_EQ(attempt(), (Refusal{C::invalidSize, "text_embed_table", 1024, 2049}));
    write("text_embed_table.bin", 4096 * 2);
    EXPECT_EQ(attempt(), (Refusal{C::fileNotFound, "tokenizer.model"}));
    testsupport::writeFile(constants / "tokenizer.model", "\x0a\x05broken");
    const auto broken = attempt();
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->errorCase, C::tokenizerLoadFailed);
    fs::copy_file(pack / "m.model", constants / "tokenizer.model", fs::copy_options::overwrite_existing);

    const auto bundle = loader::load(pack.path());
    EXPECT_EQ(bundle.bosEmbedding.size(), 32u);
    EXPECT_EQ(bundle.textEmbedTable.size(), 2048u);
    // bos_before_voice.bin is optional: without it the pack loads and the field is empty. Once
    // present it must hold 1024 floats, so 4100 bytes (1025 floats) are refused.
    EXPECT_FALSE(bundle.bosBeforeVoice);
    EXPECT_FALSE(bundle.tokenizer.encode("deux trois").empty());
    write("bos_before_voice.bin", 4100);
    EXPECT_EQ(attempt(), (Refusal{C::invalidSize, "bos_before_voice", 1024, 1025}));
    write("bos_before_voice.bin", 4096);
    EXPECT_EQ(loader::load(pack.path()).bosBeforeVoice->size(), 1024u);
}

}  // namespace
}  // namespace sonavel
