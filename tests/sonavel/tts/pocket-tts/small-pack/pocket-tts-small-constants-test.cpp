/*
 * Tests that load a tiny constants pack from disk and check either the loaded numbers or the exact
 * refusal. The fixture writes the two JSON descriptions and trains a tokenizer for each test, but
 * leaves the tables folder empty, so a test adds just the files its case needs. Plain tables come
 * from floats(), while safetensors files come from the Python writer script. Expected errors pass
 * through refusal(), which turns a thrown load error into a comparable value. Voices are read when
 * asked for, so a test can write them after the constants have been loaded.
 */
#include "sonavel/tts/pocket-tts/small-pack/pocket-tts-small-constants.hpp"

#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "sonavel/tts/pocket-tts/pocket-tts-constants.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-safetensors.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using LoadError = PocketTtsConstantsLoadError;
using C = LoadError::Case;

// A tiny pack written by Python (json, struct, numpy): dModel 4, 2 layers, 1 kv head of 2,
// ldim 3, 10 text rows; kv(path, lengths, offsets) writes a KV snapshot whose layer i holds
// lengths[i] positions, its values 1000 * layer + index; emb(path, tensors) a conditioning file.
const char* writer = R"(
import json, struct, sys
import numpy as np
def st(path, tensors):
    header, data = {}, b''
    for name, (dtype, shape, raw) in tensors.items():
        header[name] = {'dtype': dtype, 'shape': shape, 'data_offsets': [len(data), len(data) + len(raw)]}
        data += raw
    h = json.dumps(header).encode()
    open(path, 'wb').write(struct.pack('<Q', len(h)) + h + data)
def kv(path, lengths, offsets=None, dtype='F32', offset_dtype='I64', offset_bytes=8, shape=None):
    tensors = {}
    for i, n in enumerate(lengths):
        values = (np.arange(2 * n * 2, dtype=np.float32) + 1000 * i).tobytes()
        tensors['transformer.layers.%d.self_attn/cache' % i] = (dtype, shape or [2, 1, n, 1, 2], values)
        o = (offsets[i] if offsets else n)
        tensors['transformer.layers.%d.self_attn/offset' % i] = (offset_dtype, [1], struct.pack('<q', o)[:offset_bytes])
    st(path, tensors)
def emb(path, tensors):
    st(path, {name: ('F32', shape, np.arange(np.prod(shape), dtype=np.float32).tobytes()) for name, shape in tensors.items()})
)";

// Appends the statements to the writer script and runs both in one interpreter. The ASSERT returns
// from this helper alone: a failed script marks the test as failed, but the calling test body goes
// on.
void python(const std::string& statements) {
    const auto result = testsupport::runCommand({testsupport::systemPython(), "-c", std::string(writer) + statements});
    ASSERT_EQ(result.status, 0) << result.error;
}

// The four parts of a load error as a plain value. The sizes default to 0, so an expectation
// written without them also demands that the error reports 0 for both.
struct Refusal {
    C errorCase;
    std::string message;
    std::int64_t expected = 0, actual = 0;
    bool operator==(const Refusal&) const = default;
};
// GoogleTest uses this to print a failed comparison readably; the case appears as its integer
// value.
std::ostream& operator<<(std::ostream& out, const Refusal& r) {
    return out << static_cast<int>(r.errorCase) << " '" << r.message << "' (" << r.expected << ", " << r.actual << ")";
}

// Returns nullopt when the call succeeds, which never equals a Refusal, so a missing throw fails
// the comparison. Exceptions of other types pass through and fail the test by themselves.
std::optional<Refusal> refusal(const std::function<void()>& call) {
    try {
        call();
    } catch (const LoadError& error) {
        return Refusal{error.errorCase(), error.message(), error.expected(), error.actual()};
    }
    return std::nullopt;
}

class SmallPack : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(bin);
        // These sizes fix the table lengths used below: ldim 3 gives 3 floats for bos_emb.bin, and
        // text_vocab 10 times d_model 4 gives 40 for text_embed_table.bin.
        testsupport::writeFile(pack / "arch.json", R"({"model_id": "tiny", "d_model": 4, "num_layers": 2, "num_heads": 1,
            "num_kv_heads": 1, "head_dim": 2, "attn_dim": 2, "kv_dim": 2, "ff_dim": 8, "z_dim": 3, "ldim": 3,
            "flow_type": "lsd", "rope_max_period": 10000, "eos_threshold": -4, "temperature": 0.7,
            "min_frames_before_eos": 2, "text_vocab": 10, "insert_bos_before_voice": true, "sample_rate": 24000,
            "frame_size": 8, "upsample_stride": 8, "mimi_decoder_dim": 4, "mimi_decoder_layers": 1,
            "mimi_decoder_heads": 1, "mimi_decoder_head_dim": 4, "mimi_decoder_context": 6})");
        testsupport::writeFile(pack / "pocket_state.json", R"({"functions": ["prefill", "generate_decode"], "kv_cache_len": 32,
            "cond_prefill_t_max": 4, "mimi_phases": 4, "mimi_capacity": 6, "mimi_tokens_per_frame": 3,
            "mimi_conv_io": {"c": [1, 2]}, "mimi_state": {}})");
        testsupport::writeFile(pack / "corpus.txt", "one two three four five six seven eight nine ten\n");
        // The ten-word corpus may not yield 30 pieces; hard_vocab_limit=false makes that number a
        // soft limit, so training doesn't fail over it. The model lands in the pack root as
        // m.model and has to be copied to where the loader looks.
        const auto trained = testsupport::runCommand({"spm_train", "--input=" + (pack / "corpus.txt").string(),
                                                      "--model_prefix=" + (pack / "m").string(), "--vocab_size=30",
                                                      "--hard_vocab_limit=false", "--model_type=unigram"});
        ASSERT_EQ(trained.status, 0) << trained.error;
    }

    // Element i holds the value i, so an expected value also tells which index it was read from.
    // The extra bytes are zeros after the last float and make the file length no multiple of four.
    void floats(const char* name, std::size_t count, std::size_t extraBytes = 0) {
        std::string bytes(count * 4 + extraBytes, '\0');
        for (std::size_t i = 0; i < count; ++i) {
            const float value = static_cast<float>(i);
            std::memcpy(bytes.data() + i * 4, &value, 4);
        }
        testsupport::writeFile(bin / name, bytes);
    }

    // The smallest set of files that loads. The two optional tables, bos_before_voice.bin and
    // speaker_proj_weight.bin, are left out.
    void complete() {
        floats("bos_emb.bin", 3);
        floats("text_embed_table.bin", 40);
        fs::copy_file(pack / "m.model", bin / "tokenizer.model", fs::copy_options::overwrite_existing);
    }

    testsupport::TemporaryFolder pack;
    // Must stay declared after pack, because members are initialized in declaration order and this
    // initializer reads pack.
    fs::path bin = pack / "constants_bin";
};

TEST_F(SmallPack, TablesAreCheckedInOrder) {
    // Loads afresh from disk at each call. Every step below repairs the fault reported before it,
    // so the next refusal shows which check follows.
    const auto attempt = [&] { return refusal([&] { PocketTtsSmallConstants::load(pack.path()); }); };
    EXPECT_EQ(attempt(), (Refusal{C::fileNotFound, "bos_emb.bin"}));
    floats("bos_emb.bin", 2);
    EXPECT_EQ(attempt(), (Refusal{C::invalidSize, "bos_emb.bin", 3, 2}));
    floats("bos_emb.bin", 3, 2);  // trailing bytes are ignored
    EXPECT_EQ(attempt(), (Refusal{C::fileNotFound, "text_embed_table.bin"}));
    floats("text_embed_table.bin", 39);
    EXPECT_EQ(attempt(), (Refusal{C::invalidSize, "text_embed_table.bin", 40, 39}));
    floats("text_embed_table.bin", 40);
    floats("bos_before_voice.bin", 5);
    EXPECT_EQ(attempt(), (Refusal{C::invalidSize, "bos_before_voice.bin", 4, 5}));
    floats("bos_before_voice.bin", 4);
    // Two bytes are less than one float, so the count is 0. Zero is refused although it is a
    // multiple of 4: a file that is present must hold at least one row.
    testsupport::writeFile(bin / "speaker_proj_weight.bin", "xy");
    EXPECT_EQ(attempt(), (Refusal{C::invalidSize, "speaker_proj_weight.bin", 4, 0}));
    // The weight must be whole rows of d_model floats. 6 is no multiple of 4 and is refused, with
    // 4 reported as the expected size; 12 passes as three rows.
    floats("speaker_proj_weight.bin", 6);
    EXPECT_EQ(attempt(), (Refusal{C::invalidSize, "speaker_proj_weight.bin", 4, 6}));
    floats("speaker_proj_weight.bin", 12);
    EXPECT_EQ(attempt(), (Refusal{C::fileNotFound, "tokenizer.model"}));
    complete();
    const auto constants = PocketTtsSmallConstants::load(pack.path());
    EXPECT_EQ(constants.bosEmbedding, (std::vector<float>{0, 1, 2}));
    EXPECT_EQ(constants.bosBeforeVoice.size(), 4u);
    EXPECT_EQ(constants.speakerProjWeight.size(), 12u);
    EXPECT_FALSE(constants.tokenizer.encode("one two").empty());
    EXPECT_EQ(constants.voicesDirectory, pack / "voices");

    // Both tables are optional: an absent file gives an empty vector, whereas a present file of
    // the wrong size was refused above.
    fs::remove(bin / "bos_before_voice.bin");
    fs::remove(bin / "speaker_proj_weight.bin");
    const auto bare = PocketTtsSmallConstants::load(pack.path());
    EXPECT_TRUE(bare.bosBeforeVoice.empty());
    EXPECT_TRUE(bare.speakerProjWeight.empty());
}

TEST_F(SmallPack, EmbedClampsIdsToTheTable) {
    complete();
    const auto constants = PocketTtsSmallConstants::load(pack.path());
    // With ten rows of four, -5 becomes row 0 (values 0 to 3), 13 becomes row 9 (values 36 to 39)
    // and 2 stays row 2 (values 8 to 11). Out-of-range ids therefore still yield a full row, and
    // the output keeps its length of ids times 4.
    const std::vector<std::int64_t> ids{-5, 0, 13, 2};
    EXPECT_EQ(constants.embed(ids), (std::vector<float>{0, 1, 2, 3, 0, 1, 2, 3, 36, 37, 38, 39, 8, 9, 10, 11}));
    EXPECT_TRUE(constants.embed({}).empty());
}

TEST_F(SmallPack, KvSnapshotVoices) {
    complete();
    const auto constants = PocketTtsSmallConstants::load(pack.path());
    python("kv('" + (bin / "alba.safetensors").string() + "', [3, 3])");
    // Slashes are dropped from the name instead of being followed as folders, so this reads
    // alba.safetensors and reports "alba". hasKVSnapshot treats "/alba" in the same way.
    const auto voice = constants.loadVoice("al/ba");
    EXPECT_EQ(voice.name, "alba");
    EXPECT_EQ(voice.promptLength, 3);
    ASSERT_EQ(voice.kLayers.size(), 2u);
    // A cache of shape [2, 1, 3, 1, 2] holds 12 values, the first 6 being keys and the last 6
    // values. Layer 1 starts at 1000, so its keys are 1000 to 1005, and the values of layer 0 are
    // 6 to 11.
    EXPECT_EQ(voice.kLayers[1], (std::vector<float>{1000, 1001, 1002, 1003, 1004, 1005}));
    EXPECT_EQ(voice.vLayers[0], (std::vector<float>{6, 7, 8, 9, 10, 11}));
    EXPECT_TRUE(constants.hasKVSnapshot("/alba"));
    EXPECT_FALSE(constants.hasKVSnapshot("nobody"));

    // The statement holds the arguments that follow the path in kv(); an empty one means that no
    // file is written.
    struct Case {
        const char* name;
        std::string statement;
        Refusal expected;
    };
    // Most rows break one property of an otherwise valid snapshot. Swapping the last two
    // dimensions keeps the count of 12 values yet is refused, so the shape is compared by
    // dimension. In the last row the shape claims 2 * 4 * 2 floats, 64 bytes, while the data has
    // 48; its offset 3 also disagrees with length 4, but the byte size is reported first.
    const std::vector<Case> cases{
        {"absent", "", {C::fileNotFound, "v.safetensors"}},
        {"one layer", "[3]", {C::malformed, "v.safetensors: missing layer 1"}},
        {"lengths differ", "[40, 41]", {C::malformed, "v.safetensors: layers differ in length"}},
        {"offset off by one", "[40, 40], offsets=[39, 40]", {C::malformed, "v.safetensors: layer 0 offset 39 != cache length 40"}},
        {"offset dtype", "[3, 3], offset_dtype='I32'", {C::malformed, "v.safetensors: layer 0 offset is not an I64 scalar"}},
        {"short offset", "[3, 3], offset_bytes=4", {C::malformed, "v.safetensors: layer 0 offset is not an I64 scalar"}},
        {"cache dtype", "[3, 3], dtype='F16'",
         {C::malformed, "v.safetensors: layer 0 cache shape [2, 1, 3, 1, 2] does not match [2,1,n,1,2] F32"}},
        {"cache heads", "[3, 3], shape=[2, 1, 3, 2, 1]",
         {C::malformed, "v.safetensors: layer 0 cache shape [2, 1, 3, 2, 1] does not match [2,1,n,1,2] F32"}},
        {"cache bytes", "[3, 3], shape=[2, 1, 4, 1, 2]", {C::invalidSize, "v.safetensors layer 0 cache", 64, 48}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the preceding case's file, so that a case without a statement really finds none.
        fs::remove(bin / "v.safetensors");
        if (!c.statement.empty()) python("kv('" + (bin / "v.safetensors").string() + "', " + c.statement + ")");
        EXPECT_EQ(refusal([&] { constants.loadVoice("v"); }), c.expected);
    }
}

TEST_F(SmallPack, ConditioningVoicesAndTheVoiceList) {
    complete();
    const auto constants = PocketTtsSmallConstants::load(pack.path());
    const fs::path voices = pack / "voices";
    EXPECT_EQ(constants.voiceNames(), std::vector<std::string>{});  // no voices folder yet
    fs::create_directories(voices);
    // Covers how the tensor is picked: "emb" wins by name, a lone tensor is taken whatever its
    // name, and two tensors without an "emb" are refused. The KV snapshot named single shares its
    // name with a conditioning file, to show that the two folders don't get mixed up.
    python("emb('" + (voices / "emb.safetensors").string() + "', {'emb': [1, 30, 4], 'other': [2]})\n"
           "emb('" + (voices / "single.safetensors").string() + "', {'speaker': [2, 4]})\n"
           "emb('" + (voices / "two.safetensors").string() + "', {'a': [2, 4], 'b': [2, 4]})\n"
           "emb('" + (voices / "wide.safetensors").string() + "', {'emb': [2, 5]})\n"
           "kv('" + (bin / "single.safetensors").string() + "', [1, 1])\n");
    testsupport::writeFile(voices / "notes.txt", "");
    testsupport::writeFile(voices / "upper.SAFETENSORS", "");

    const auto conditioning = constants.loadVoiceConditioning("emb");
    // The last dimension is the row width and the leading ones are multiplied: [1, 30, 4] gives 30
    // rows and 120 values, the last being 119.
    EXPECT_EQ(conditioning.count, 30);
    EXPECT_EQ(conditioning.rows.size(), 120u);
    EXPECT_EQ(conditioning.rows[119], 119.0f);
    EXPECT_EQ(constants.loadVoiceConditioning("single").count, 2);
    EXPECT_EQ(refusal([&] { constants.loadVoiceConditioning("two"); }), (Refusal{C::malformed, "voices/two.safetensors: no emb tensor"}));
    EXPECT_EQ(refusal([&] { constants.loadVoiceConditioning("wide"); }),
              (Refusal{C::malformed, "voices/wide.safetensors: emb [2, 5] F32, expected [..., 4] F32"}));
    EXPECT_EQ(refusal([&] { constants.loadVoiceConditioning("none"); }), (Refusal{C::fileNotFound, "voices/none.safetensors"}));
    // The list is sorted and goes by file name alone: two and wide appear although loading them is
    // refused. The extension is matched with its case, so upper.SAFETENSORS is left out, as is
    // notes.txt.
    EXPECT_EQ(constants.voiceNames(), (std::vector<std::string>{"emb", "single", "two", "wide"}));
}

}  // namespace
}  // namespace sonavel
