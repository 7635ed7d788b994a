/*
 * Writes a vocabulary file and two scripted models that together echo a word as its letters. The
 * encoder passes the input ids on as floats in place of hidden states, the decoder picks the one
 * at its current step as the next token, and the vocabulary maps that id back to a letter. All
 * three must agree on the ids: 1 to 3 are special tokens and the letters follow.
 */
#include "spelling-g2p.hpp"

#include "platform/json/json-value.hpp"
#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "support/support.hpp"

namespace sonavel::testing {

namespace fs = std::filesystem;
using platform::BuiltInModel;
using platform::FeatureProvider;
using platform::JsonValue;
using platform::MultiArray;
using platform::MultiArrayDataType;

// The registered decoder keeps runs as a bare pointer, so the counter must outlive the last run of
// that model.
void writeSpellingG2P(const fs::path& kokoroFolder, const std::string& prefix, std::atomic<int>* runs) {
    fs::create_directories(kokoroFolder);
    JsonValue::Object graphemes, phonemes;
    for (char c = 'a'; c <= 'z'; ++c) {
        // 'a' gets 4 and 'z' gets 29, the last id that fits in the decoder's 30 logits.
        const int id = 4 + (c - 'a');
        graphemes.emplace_back(std::string(1, c), JsonValue::integer(id));
        phonemes.emplace_back(std::to_string(id), JsonValue::string(std::string(1, c)));
    }
    testsupport::writeFile(kokoroFolder / "g2p_vocab.json",
                           JsonValue::object({{"grapheme_to_id", JsonValue::object(graphemes)}, {"id_to_phoneme", JsonValue::object(phonemes)},
                                              {"bos_token_id", JsonValue::integer(1)}, {"eos_token_id", JsonValue::integer(2)},
                                              {"unk_token_id", JsonValue::integer(3)}})
                               .dump());
    BuiltInModel encoder;
    encoder.functions["main"].run = [](const FeatureProvider& inputs, platform::ModelState*) {
        const auto ids = platform::readInt32s(*inputs.requiredFeature("input_ids"));
        auto hidden = MultiArray::make({1, ids.size()}, MultiArrayDataType::float32);
        platform::writeFloats(*hidden, std::vector<float>(ids.begin(), ids.end()));
        return BuiltInModel::Outputs{{"encoder_hidden_states", hidden}};
    };
    // Step n answers the n-th input id: the word's letters, then the end id.
    BuiltInModel decoder;
    decoder.functions["main"].run = [runs](const FeatureProvider& inputs, platform::ModelState*) {
        const std::size_t n = inputs.requiredFeature("decoder_input_ids")->shape().back();
        const auto hidden = platform::readFloats(*inputs.requiredFeature("encoder_hidden_states"));
        // A decoder input of length one is the first step of a word, so each word is counted once.
        if (n == 1 && runs != nullptr) ++*runs;
        // For the ids {1, 4, 5, 2}, lengths 1, 2 and 3 give 4, 5 and 2: 'a', 'b', end. Entry 0 is
        // skipped as the start token, and past the end the answer stays 2, the end id.
        const auto next = static_cast<std::size_t>(n < hidden.size() ? hidden[n] : 2.0f);
        std::vector<float> logits(n * 30, 0.0f);
        // Only the row of the newest position is filled in; the earlier rows stay zero.
        logits[(n - 1) * 30 + next] = 1.0f;
        auto array = MultiArray::make({1, n, 30}, MultiArrayDataType::float32);
        platform::writeFloats(*array, logits);
        return BuiltInModel::Outputs{{"logits", array}};
    };
    platform::registerBuiltInModel(prefix + "g2p-encoder", std::move(encoder));
    platform::registerBuiltInModel(prefix + "g2p-decoder", std::move(decoder));
    platform::writeBuiltInModelBundle(kokoroFolder / "G2PEncoder.mlmodelc", prefix + "g2p-encoder");
    platform::writeBuiltInModelBundle(kokoroFolder / "G2PDecoder.mlmodelc", prefix + "g2p-decoder");
}

}  // namespace sonavel::testing
