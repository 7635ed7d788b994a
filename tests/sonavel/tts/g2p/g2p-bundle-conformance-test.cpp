// The G2P networks on ML Program bundles. English: an encoder ("input_ids" [1, 1...] to
// "encoder_hidden_states" [1, L, 32]: grapheme embeddings, linear, tanh) and a decoder
// ("decoder_input_ids", "position_ids", "causal_mask" [1, n, n] and the encoder's states to
// "logits" [1, n, V]: token and position embeddings, one head of masked self-attention, one
// of cross-attention, linear), random weights and a vocabulary, loaded by G2PModel from its
// Kokoro folder and decoded greedily there. numpy runs the same encoder and the same greedy
// loop, and maps the tokens to phonemes itself. Multilingual: a byte-level pair (the
// encoder over "input_ids" and "attention_mask", the decoder over tanh of its tokens' running sum and
// cross-attention masked by "encoder_attention_mask"), its logits kept to printable ASCII;
// numpy decodes the same bytes and splits them into symbols.

#include <cmath>

#include <gtest/gtest.h>

#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-family-bundle.hpp"
#include "sonavel/tts/g2p/g2p-model.hpp"
#include "sonavel/tts/g2p/multilingual-g2p-model.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

// Four special ids come before the 26 letters and the 20 phonemes, hence 30 and 24. The sizes 32
// and 24 are also written out in the type strings below, and 32 in the attention scale, so
// changing a constant means changing those too. 80 positions are enough for the oracle, whose
// highest index is 65.
constexpr int g2pWidth = 32, g2pGraphemes = 30, g2pPhonemes = 24, g2pPositions = 80;

// Appends one attention head to the program and returns the name of its result, which is the
// queries plus the attended values. The intermediate values take the name with a letter added, so
// two heads in one program need different names. The projections are stored as "selfq", "crossk"
// and so on, the keys under which the numpy code looks them up. An empty mask leaves out the
// addition.
std::string g2pAttention(miltest::FamilyBundle& bundle, miltest::NamedWeights& w, const std::string& name, const std::string& queries,
                         const std::string& keys, const std::string& keyRows, const std::string& mask) {
    const std::string rows = "tensor<fp32, [1, ?, 32]>";
    // The weight of linear is [out, in], so it computes x times the transposed matrix; this is why
    // numpy multiplies by .T.
    const auto project = [&](const std::string& x, const std::string& p) {
        bundle.program.op(rows + " " + name + p + " = linear(x = " + x + ", weight = " + bundle.weight(w.add(name + p, {g2pWidth, g2pWidth}, 0.3f)) + ")");
        return name + p;
    };
    const auto q = project(queries, "q"), k = project(keys, "k"), v = project(keys, "v");
    // The hexadecimal factor is 1/sqrt(32), about 0.17678, the usual scaling by the root of the
    // width. Numpy divides by np.sqrt(32) instead.
    bundle.program.op("tensor<fp32, [1, ?, " + keyRows + "]> " + name + "s = matmul(x = " + q + ", y = " + k + ", transpose_x = bool(false), transpose_y = bool(true))")
        .op("tensor<fp32, [1, ?, " + keyRows + "]> " + name + "c = mul(x = " + name + "s, y = fp32(0x1.6a09e6p-3))");
    std::string scores = name + "c";
    // The mask is added to the scores before the softmax, so a large negative entry brings its
    // key's share close to zero.
    if (!mask.empty()) {
        bundle.program.op("tensor<fp32, [1, ?, " + keyRows + "]> " + name + "m = add(x = " + scores + ", y = " + mask + ")");
        scores = name + "m";
    }
    bundle.program.op("tensor<fp32, [1, ?, " + keyRows + "]> " + name + "p = softmax(x = " + scores + ", axis = int32(-1))")
        .op(rows + " " + name + "a = matmul(x = " + name + "p, y = " + v + ", transpose_x = bool(false), transpose_y = bool(false))")
        .op(rows + " " + name + " = add(x = " + queries + ", y = " + name + "a)");
    return name;
}

// Writes what G2PModel loads: encoder, decoder and vocabulary. Each array is added to the named
// weights as it goes into a bundle, so numpy later computes with the same numbers.
void writeG2PBundles(const std::filesystem::path& folder, miltest::NamedWeights& w) {
    miltest::FamilyBundle encoder;
    encoder.program.input("tensor<int32, [1, ?]>", "input_ids")
        .op("tensor<fp32, [1, ?, 32]> e = gather(x = " + encoder.weight(w.add("graphemes", {g2pGraphemes, g2pWidth}, 1.0f)) +
            ", indices = input_ids, axis = int32(0), batch_dims = int32(0), validate_indices = bool(false))")
        .op("tensor<fp32, [1, ?, 32]> e1 = linear(x = e, weight = " + encoder.weight(w.add("encode", {g2pWidth, g2pWidth}, 0.3f)) + ", bias = " +
            encoder.weight(w.add("encodeBias", {g2pWidth}, 0.1f)) + ")")
        .op("tensor<fp32, [1, ?, 32]> encoder_hidden_states = tanh(x = e1)")
        .output("encoder_hidden_states");
    // The input's last dimension may vary up to 128, the same bound the decoder declares for the
    // encoder's states.
    encoder.write(folder / "G2PEncoder.mlmodelc", {{"input_ids", miltest::rangedLast({1}, 128, platform::MultiArrayDataType::int32)}});

    miltest::FamilyBundle decoder;
    decoder.program.input("tensor<int32, [1, ?]>", "decoder_input_ids")
        .input("tensor<fp32, [1, ?, 32]>", "encoder_hidden_states")
        .input("tensor<int32, [1, ?]>", "position_ids")
        .input("tensor<fp32, [1, ?, ?]>", "causal_mask")
        .op("tensor<fp32, [1, ?, 32]> t = gather(x = " + decoder.weight(w.add("tokens", {g2pPhonemes, g2pWidth}, 1.0f)) +
            ", indices = decoder_input_ids, axis = int32(0), batch_dims = int32(0), validate_indices = bool(false))")
        .op("tensor<fp32, [1, ?, 32]> p = gather(x = " + decoder.weight(w.add("positions", {g2pPositions, g2pWidth}, 0.5f)) +
            ", indices = position_ids, axis = int32(0), batch_dims = int32(0), validate_indices = bool(false))")
        .op("tensor<fp32, [1, ?, 32]> x = add(x = t, y = p)");
    // Self-attention runs first with the caller's causal mask, and its result queries the
    // encoder's states without a mask. The oracle nests its two calls in the same order.
    const auto self = g2pAttention(decoder, w, "self", "x", "x", "?", "causal_mask");
    const auto cross = g2pAttention(decoder, w, "cross", self, "encoder_hidden_states", "?", "");
    decoder.program.op("tensor<fp32, [1, ?, 24]> logits = linear(x = " + cross + ", weight = " + decoder.weight(w.add("out", {g2pPhonemes, g2pWidth}, 0.6f)) +
                       ", bias = " + decoder.weight(w.add("outBias", {g2pPhonemes}, 0.2f)) + ")")
        .output("logits");
    const auto ranged = [](std::vector<platform::SizeRange> ranges, platform::MultiArrayDataType type = platform::MultiArrayDataType::float32) {
        return platform::MultiArrayConstraint::ranged(std::move(ranges), type);
    };
    // Lengths are declared as ranges because the decoder is run on a prefix that grows by a token
    // each step. The 65 covers the begin token and 64 more.
    const platform::SizeRange one{.lowerBound = 1, .upperBound = 1}, steps{.lowerBound = 1, .upperBound = 65};
    decoder.write(folder / "G2PDecoder.mlmodelc",
                  {{"decoder_input_ids", ranged({one, steps}, platform::MultiArrayDataType::int32)},
                   {"position_ids", ranged({one, steps}, platform::MultiArrayDataType::int32)},
                   {"encoder_hidden_states", ranged({one, {.lowerBound = 1, .upperBound = 128}, {.lowerBound = 32, .upperBound = 32}})},
                   {"causal_mask", ranged({one, steps, steps})}});

    // Graphemes a to z are ids 4 to 29; phoneme ids 4 to 23 name phonemes, 1 and 2 begin and end.
    std::string graphemes, phonemes;
    // Gives "a": 4 up to "z": 29, with a comma before every entry but the first.
    for (int c = 0; c < 26; ++c) graphemes += (c ? ", \"" : "\"") + std::string(1, char('a' + c)) + "\": " + std::to_string(4 + c);
    // The order has to match the list in the oracle, since a phoneme's id is its place plus 4: "ʃ"
    // stands at place 10 and has id 14.
    const char* names[] = {"p", "b", "t", "d", "k", "ɡ", "f", "v", "s", "z", "ʃ", "m", "n", "ŋ", "l", "ɹ", "æ", "ɪ", "ʊ", "ə"};
    for (int i = 0; i < 20; ++i) phonemes += (i ? ", \"" : "\"") + std::to_string(4 + i) + "\": \"" + names[i] + "\"";
    testsupport::writeFile(folder / "g2p_vocab.json", "{\"grapheme_to_id\": {" + graphemes + "}, \"id_to_phoneme\": {\"0\": \"pad\", " + phonemes +
                                                          "}, \"bos_token_id\": 1, \"eos_token_id\": 2, \"unk_token_id\": 3}");
}

// Repeats the network and the greedy loop in numpy. "tarn" becomes 1, 23, 4, 21, 17, 2, with the
// begin and end ids around the letters. Position rows are counted from 2, and the mask puts -10000
// above the diagonal, so the test also pins what G2PModel feeds the decoder. "steps" counts the
// begin token too, and "margin" is the smallest lead of a winning token over the runner-up.
constexpr const char* g2pOracle = R"(
w = inputs
names = ['p', 'b', 't', 'd', 'k', 'ɡ', 'f', 'v', 's', 'z', 'ʃ', 'm', 'n', 'ŋ', 'l', 'ɹ', 'æ', 'ɪ', 'ʊ', 'ə']
word = bytes(inputs['word'].astype(np.uint8)).decode()
ids = [1] + [4 + ord(c) - ord('a') for c in word] + [2]
states = np.tanh(w['graphemes'][ids] @ w['encode'].T + w['encodeBias'])
def attend(name, q_in, kv, mask):
    q, k, v = q_in @ w[name + 'q'].T, kv @ w[name + 'k'].T, kv @ w[name + 'v'].T
    s = q @ k.T / np.sqrt(32) + mask
    e = np.exp(s - s.max(-1, keepdims=True))
    return q_in + (e / e.sum(-1, keepdims=True)) @ v
tokens, margins = [1], []
for step in range(64):
    n = len(tokens)
    x = w['tokens'][tokens] + w['positions'][np.arange(n) + 2]
    mask = np.triu(np.full((n, n), -10000.0), 1)
    h = attend('cross', attend('self', x, x, mask), states, 0)
    logits = h[-1] @ w['out'].T + w['outBias']
    top = np.sort(logits)
    margins.append(top[-1] - top[-2])
    best = int(np.argmax(logits))
    if best == 2:
        break
    tokens.append(best)
phonemes = [names[t - 4] for t in tokens[1:] if 4 <= t < 24]
outputs['phonemes'] = np.frombuffer(' '.join(phonemes).encode(), dtype=np.uint8).astype(np.float32)
outputs['steps'] = np.array([len(tokens)])
outputs['margin'] = np.array([min(margins)])
)";

TEST(G2PBundleConformance, PhonemesEqualNumpysGreedyDecode) {
    // The backend has to be registered before the model loads its bundles, as they hold ML
    // Programs and not built-in models.
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    miltest::NamedWeights weights;
    // The model receives the parent folder and looks in "kokoro" beneath it by itself.
    writeG2PBundles(folder / "kokoro", weights);
    G2PModel model(folder.path());
    for (const std::string word : {"quillbay", "tarn", "sonavelish"}) {
        SCOPED_TRACE(word);
        const auto phonemes = model.phonemize(word);
        // A fresh copy for each word, so the word's entry stays out of the shared weights. The
        // letters travel as floats holding their byte values, because the oracle's inputs are
        // float arrays.
        auto inputs = weights.arrays;
        inputs["word"] = {.shape = {std::int64_t(word.size())}, .values = std::vector<float>(word.begin(), word.end())};
        const auto expected = miltest::runPython(g2pOracle, inputs);
        // If two tokens were almost level, rounding could let C++ and numpy choose differently,
        // and every later step would diverge. Such weights are rejected here instead of showing up
        // as a wrong phoneme.
        ASSERT_GT(expected.at("margin").values[0], 1e-3f) << "two tokens of a step score alike: choose other seeds";
        // The begin token is counted, so more than 2 means at least two tokens were produced and
        // the comparison isn't between empty results.
        ASSERT_GT(expected.at("steps").values[0], 2) << "the decoder should say something";
        std::string spoken;
        // The phonemes come back as UTF-8, one byte per float. Going through int matters for bytes
        // above 127, since turning such a float directly into a signed char is undefined.
        for (const float byte : expected.at("phonemes").values) spoken.push_back(char(int(byte)));
        ASSERT_TRUE(phonemes.has_value());
        std::string joined;
        // Joined with blanks as in the oracle, so the borders between phonemes are compared as
        // well as the letters.
        for (const auto& phoneme : *phonemes) joined += (joined.empty() ? "" : " ") + phoneme;
        EXPECT_EQ(joined, spoken);
    }
}

// Writes the byte-level pair. Ids 0 to 2 are special and byte b has id b + 3, which makes 259
// rows: "a", byte 97, is id 100.
void writeMultilingualG2PBundles(const std::filesystem::path& folder, miltest::NamedWeights& w) {
    const platform::SizeRange one{.lowerBound = 1, .upperBound = 1}, width{.lowerBound = 32, .upperBound = 32};
    const auto ranged = [](std::vector<platform::SizeRange> ranges, platform::MultiArrayDataType type = platform::MultiArrayDataType::float32) {
        return platform::MultiArrayConstraint::ranged(std::move(ranges), type);
    };
    miltest::FamilyBundle encoder;
    encoder.program.input("tensor<int32, [1, ?]>", "input_ids")
        .input("tensor<int32, [1, ?]>", "attention_mask")
        .op("tensor<fp32, [1, ?, 32]> e = gather(x = " + encoder.weight(w.add("bytes", {259, g2pWidth}, 1.0f)) +
            ", indices = input_ids, axis = int32(0), batch_dims = int32(0), validate_indices = bool(false))")
        .op("tensor<fp32, [1, ?, 32]> e1 = linear(x = e, weight = " + encoder.weight(w.add("encode", {g2pWidth, g2pWidth}, 0.3f)) + ")")
        .op("tensor<fp32, [1, ?, 32]> last_hidden_state = tanh(x = e1)")
        .output("last_hidden_state");
    const platform::SizeRange text{.lowerBound = 1, .upperBound = 256};
    encoder.write(folder / "MultilingualG2PEncoder.mlmodelc", {{"input_ids", ranged({one, text}, platform::MultiArrayDataType::int32)},
                                                                {"attention_mask", ranged({one, text}, platform::MultiArrayDataType::int32)}});

    // Only printable ASCII (bytes 32 to 126) and the end can win.
    auto& outBias = w.add("outBias", {259}, 0.2f);
    outBias.values[1] = 8.0f;
    for (int id = 0; id < 259; ++id) {
        if (id != 1 && (id < 3 + 32 || id > 3 + 126)) outBias.values[std::size_t(id)] = -1000.0f;
    }
    // The running sum makes a row depend on its own and earlier tokens only, so this decoder needs
    // no causal mask. The factor 0x1.333334p-2 is 0.3, as in the oracle. The attention mask is
    // turned into something to add: 1 becomes 0 and 0 becomes -10000. The added axis lets that
    // single row apply to each decoder step.
    miltest::FamilyBundle decoder;
    decoder.program.input("tensor<int32, [1, ?]>", "decoder_input_ids")
        .input("tensor<fp32, [1, ?, 32]>", "encoder_hidden_states")
        .input("tensor<int32, [1, ?]>", "encoder_attention_mask")
        .op("tensor<fp32, [1, ?, 32]> t = gather(x = " + decoder.weight(w.add("tokens", {259, g2pWidth}, 1.0f)) +
            ", indices = decoder_input_ids, axis = int32(0), batch_dims = int32(0), validate_indices = bool(false))")
        .op("tensor<fp32, [1, ?, 32]> running = cumsum(x = t, axis = int32(1), exclusive = bool(false), reverse = bool(false))")
        .op("tensor<fp32, [1, ?, 32]> scaled = mul(x = running, y = fp32(0x1.333334p-2))")
        .op("tensor<fp32, [1, ?, 32]> x = tanh(x = scaled)")
        .op("tensor<fp32, [1, ?]> keep = cast(x = encoder_attention_mask, dtype = string(\"fp32\"))")
        .op("tensor<fp32, [1, ?]> drop = sub(x = keep, y = fp32(1))")
        .op("tensor<fp32, [1, ?]> bias = mul(x = drop, y = fp32(10000))")
        .op("tensor<fp32, [1, 1, ?]> maskRows = expand_dims(x = bias, axes = tensor<int32, [1]>([1]))");
    const auto cross = g2pAttention(decoder, w, "cross", "x", "encoder_hidden_states", "?", "maskRows");
    // The output weights are drawn at a scale of 10, against 0.6 in the English decoder, which
    // spreads the scores further apart.
    decoder.program.op("tensor<fp32, [1, ?, 259]> logits = linear(x = " + cross + ", weight = " + decoder.weight(w.add("out", {259, g2pWidth}, 10.0f)) +
                       ", bias = " + decoder.weight(outBias) + ")")
        .output("logits");
    // Room for the begin token and the 128 steps the oracle allows.
    const platform::SizeRange steps{.lowerBound = 1, .upperBound = 129};
    decoder.write(folder / "MultilingualG2PDecoder.mlmodelc", {{"decoder_input_ids", ranged({one, steps}, platform::MultiArrayDataType::int32)},
                                                                {"encoder_hidden_states", ranged({one, text, width})},
                                                                {"encoder_attention_mask", ranged({one, text}, platform::MultiArrayDataType::int32)}});
}

// Begins with id 0 and ends at id 1, unlike the English pair. Numpy gets the text without padding
// and applies no mask, so the results agree only if padded places have no influence in the bundle.
// Blanks can win a step, since byte 32 is among the permitted ones, but they are left out of the
// symbols.
constexpr const char* multilingualG2POracle = R"(
w = inputs
text = bytes(inputs['text'].astype(np.uint8))
states = np.tanh(w['bytes'][[b + 3 for b in text]] @ w['encode'].T)
produced, margins = [], []
for step in range(128):
    x = np.tanh(np.cumsum(w['tokens'][[0] + produced], 0) * 0.3)
    q, k, v = x @ w['crossq'].T, states @ w['crossk'].T, states @ w['crossv'].T
    s = q @ k.T / np.sqrt(32)
    e = np.exp(s - s.max(-1, keepdims=True))
    h = x + (e / e.sum(-1, keepdims=True)) @ v
    logits = h[-1] @ w['out'].T + w['outBias']
    top = np.sort(logits)
    margins.append(top[-1] - top[-2])
    best = int(np.argmax(logits))
    if best == 1:
        break
    produced.append(best)
symbols = ''.join(chr(t - 3) for t in produced if 3 <= t < 259 and not chr(t - 3).isspace())
outputs['symbols'] = np.frombuffer(symbols.encode(), dtype=np.uint8).astype(np.float32)
outputs['margin'] = np.array([min(margins)])
)";

TEST(G2PBundleConformance, MultilingualSymbolsEqualNumpysGreedyDecode) {
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    miltest::NamedWeights weights;
    // Set before the bundles are written, because that is when the arrays are made. Another value
    // gives other weights, which is the remedy when the margin check below fails.
    weights.seed = 300;
    writeMultilingualG2PBundles(folder / "kokoro", weights);
    MultilingualG2PModel model(folder.path());
    for (const auto& [word, language] : {std::pair{std::string("quillbay"), MultilingualG2PLanguage::americanEnglish},
                                         std::pair{std::string("tarnwick"), MultilingualG2PLanguage::french}}) {
        SCOPED_TRACE(word);
        const auto symbols = model.phonemize(word, language);
        // The model puts the language's prefix in front of the word, so numpy must read the same
        // combined text, byte for byte.
        const std::string text = prefix(language) + word;
        auto inputs = weights.arrays;
        inputs["text"] = {.shape = {std::int64_t(text.size())}, .values = std::vector<float>(text.begin(), text.end())};
        const auto expected = miltest::runPython(multilingualG2POracle, inputs);
        ASSERT_GT(expected.at("margin").values[0], 1e-3f) << "two tokens of a step score alike: choose other seeds";
        std::string spoken;
        for (const float byte : expected.at("symbols").values) spoken.push_back(char(int(byte)));
        // Two empty results would be equal, so an oracle that says nothing must fail the test.
        ASSERT_FALSE(spoken.empty()) << "the decoder should say something";
        ASSERT_TRUE(symbols.has_value());
        std::string joined;
        for (const auto& symbol : *symbols) joined += symbol;
        // Joining without a separator hides where the symbols were split, so the count is checked
        // too. Each symbol is one ASCII byte here, which makes the number of bytes the number of
        // symbols.
        EXPECT_EQ(symbols->size(), spoken.size());
        EXPECT_EQ(joined, spoken);
    }
}

}  // namespace
}  // namespace sonavel
