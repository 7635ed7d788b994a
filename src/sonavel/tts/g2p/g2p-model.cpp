/*
 * Predicts the phonemes of a word with an encoder and a decoder model. The characters become ids
 * between a start and an end token, the encoder runs once over them, and the decoder then extends
 * a token list step by step until it picks the end token or reaches the step limit; the ids are
 * finally looked up as phonemes. An instance may be shared by several callers, so load and
 * phonemize hold its lock throughout, and loadIfNeeded and decode rely on that. Loading happens on
 * first use and is tried again after a failure.
 */
#include "sonavel/tts/g2p/g2p-model.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "platform/files/files.hpp"
#include "platform/json/json-value.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/tts/g2p/g2p-model-registry.hpp"

namespace fs = std::filesystem;

namespace sonavel {
namespace {

using platform::JsonValue;
using platform::MultiArray;
using platform::MultiArrayDataType;

constexpr const char* vocabularyFile = "g2p_vocab.json";
constexpr const char* encoderBundle = "G2PEncoder.mlmodelc";
constexpr const char* decoderBundle = "G2PDecoder.mlmodelc";

G2PModelRegistry<G2PModel>& registry() {
    // Built on the first call, which the language makes safe for several threads at once.
    static G2PModelRegistry<G2PModel> instance;
    return instance;
}

// A decimal integer key, with an optional sign.
std::optional<std::int64_t> integerKey(std::string_view text) {
    // from_chars takes a minus sign but no plus sign, so the plus is removed first. "+7" gives 7
    // and "-7" gives -7; "7a" is refused because the parse stops before the end.
    if (text.starts_with('+')) text.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::shared_ptr<MultiArray> int32Array(MultiArray::Shape shape, const std::vector<std::int32_t>& values) {
    auto array = MultiArray::make(std::move(shape), MultiArrayDataType::int32);
    platform::writeInt32s(*array, values);
    return array;
}

}  // namespace

G2PModel::G2PModelError::G2PModelError(Case errorCase, std::string detail) : case_(errorCase) {
    switch (errorCase) {
        case Case::vocabLoadFailed: description_ = "Failed to load G2P g2p_vocab.json: " + detail; break;
        case Case::modelLoadFailed: description_ = "Failed to load G2P CoreML model: " + detail; break;
        case Case::encoderPredictionFailed: description_ = "G2P encoder prediction failed."; break;
        case Case::decoderPredictionFailed: description_ = "G2P decoder prediction failed."; break;
    }
}

std::shared_ptr<G2PModel> G2PModel::shared(const std::optional<fs::path>& directory, const Settings& settings) {
    // The registry runs this function under its own lock, which stays short because the
    // constructor only stores its arguments and loads nothing. When a live instance is found, it
    // keeps the settings it was made with.
    return registry().shared(g2pModelFolderKey(directory, settings.folders),
                             [&] { return std::make_shared<G2PModel>(directory, settings); });
}

G2PModel::G2PModel(std::optional<fs::path> directory, Settings settings)
    : settings_(std::move(settings)), logger_("com.sonavel.tts", "G2PModel"), modelsDirectory_(std::move(directory)) {}

fs::path G2PModel::kokoroDirectory() const { return g2pKokoroDirectory(modelsDirectory_, settings_.folders); }

void G2PModel::loadIfNeeded() {
    // The vocabulary is stored before the models load, so it can be set while a model is not; a
    // later call then reads everything again. The phoneme table is set together with the grapheme
    // table and needs no test here.
    if (graphemeToId_ && encoder_ && decoder_) return;
    const fs::path folder = kokoroDirectory();

    const fs::path vocabulary = folder / vocabularyFile;
    if (!fs::exists(vocabulary)) throw G2PModelError::vocabLoadFailed(fmt::format("g2p_vocab.json not found at {}", vocabulary.string()));
    const auto json = JsonValue::parse(platform::readFileContents(vocabulary));
    // A root that is not an object leaves both pointers null, which the check below refuses like a
    // missing table.
    const JsonValue* graphemes = json.kind() == JsonValue::Kind::object ? json.find("grapheme_to_id") : nullptr;
    const JsonValue* phonemes = json.kind() == JsonValue::Kind::object ? json.find("id_to_phoneme") : nullptr;
    const auto objectOf = [](const JsonValue* value, JsonValue::Kind kind) {
        if (value == nullptr || value->kind() != JsonValue::Kind::object) return false;
        for (const auto& [key, member] : value->asObject()) {
            if (member.kind() != kind) return false;
        }
        return true;
    };
    // A single member of another kind refuses the whole vocabulary, so the loops below can read
    // each value without testing its kind.
    if (!objectOf(graphemes, JsonValue::Kind::integer) || !objectOf(phonemes, JsonValue::Kind::string)) {
        throw G2PModelError::vocabLoadFailed("invalid JSON structure");
    }

    std::unordered_map<std::string, std::int64_t> graphemeToId;
    for (const auto& [key, id] : graphemes->asObject()) {
        // Only one-character keys: a longer sequence is fed character by character.
        if (platform::graphemeClusters(key).size() == 1) graphemeToId[key] = id.asInt64();
    }
    std::map<std::int64_t, std::string> idToPhoneme;
    for (const auto& [key, phoneme] : phonemes->asObject()) {
        // An entry whose key is not an integer is skipped without an error.
        if (const auto id = integerKey(key)) idToPhoneme[*id] = phoneme.asString();
    }
    // A token id that is absent or not an integer keeps the value the member already has.
    const auto tokenId = [&](const char* name, std::int64_t& id) {
        if (const JsonValue* value = json.find(name); value != nullptr && value->kind() == JsonValue::Kind::integer) id = value->asInt64();
    };
    // The members change only once both tables have been checked and built, so an invalid
    // vocabulary leaves the earlier state untouched.
    graphemeToId_ = std::move(graphemeToId);
    idToPhoneme_ = std::move(idToPhoneme);
    tokenId("bos_token_id", bosTokenId_);
    tokenId("eos_token_id", eosTokenId_);
    tokenId("unk_token_id", unkTokenId_);
    logger_.info(fmt::format("Loaded G2P vocab ({} graphemes, {} phonemes)", graphemeToId_->size(), idToPhoneme_->size()));

    // Both bundles must be there before either loads.
    for (const char* bundle : {encoderBundle, decoderBundle}) {
        if (!fs::exists(folder / bundle)) {
            throw G2PModelError::modelLoadFailed(fmt::format("{} not found at {}", bundle, (folder / bundle).string()));
        }
    }
    const platform::ModelConfiguration cpuOnly{.computeUnits = platform::ComputeUnits::cpuOnly};
    encoder_ = platform::Model::load(folder / encoderBundle, cpuOnly);
    decoder_ = platform::Model::load(folder / decoderBundle, cpuOnly);
    logger_.info("Loaded G2P CoreML models");
}

void G2PModel::load() {
    const std::lock_guard hold(lock_);
    loadIfNeeded();
}

std::optional<std::vector<std::string>> G2PModel::phonemize(std::string_view word) {
    const std::lock_guard hold(lock_);
    try {
        loadIfNeeded();
    } catch (const std::exception&) {
        // Only a failed load is softened in CI, to "no result"; failed predictions below still
        // throw there. Elsewhere the original exception goes on unchanged.
        if (!EnvironmentSwitches::runsInCI(settings_.environment)) throw;
        logger_.warning(fmt::format("G2P unavailable in CI, returning nil for word: {}", word));
        return std::nullopt;
    }
    if (!graphemeToId_ || !idToPhoneme_ || !encoder_ || !decoder_) return std::nullopt;

    std::vector<std::int32_t> ids{static_cast<std::int32_t>(bosTokenId_)};
    // Split by grapheme cluster to match the one-cluster keys kept at load. A word of three
    // clusters gives five ids, start and end included; an unknown cluster gets the unknown id
    // instead of being dropped.
    for (const auto character : platform::graphemeClusters(word)) {
        const auto found = graphemeToId_->find(std::string(character));
        ids.push_back(static_cast<std::int32_t>(found != graphemeToId_->end() ? found->second : unkTokenId_));
    }
    ids.push_back(static_cast<std::int32_t>(eosTokenId_));

    std::shared_ptr<MultiArray> hiddenStates;
    try {
        const auto outputs = encoder_->prediction(platform::DictionaryFeatureProvider({{"input_ids", int32Array({1, ids.size()}, ids)}}));
        hiddenStates = outputs.featureValue("encoder_hidden_states");
    } catch (const std::exception&) {
        throw G2PModelError::encoderPredictionFailed();
    }
    if (!hiddenStates) throw G2PModelError::encoderPredictionFailed();

    std::vector<std::string> result;
    for (const std::int32_t id : decode(hiddenStates)) {
        // The decoded list begins with the start token, which is dropped here with the other
        // special ids. Id 0 is dropped even if the table has an entry for it, and an id without an
        // entry is passed over.
        if (id == 0 || id == bosTokenId_ || id == eosTokenId_ || id == unkTokenId_) continue;
        if (const auto phoneme = idToPhoneme_->find(id); phoneme != idToPhoneme_->end()) result.push_back(phoneme->second);
    }
    // A returned list therefore holds at least one phoneme; callers have to handle nullopt for a
    // word that yields none.
    if (result.empty()) return std::nullopt;
    return result;
}

// Greedy decoding: each step takes the best-scoring token and never goes back on it. No decoder
// state is kept between steps, so the whole list is fed in again each time and a step costs more
// as the list grows. The result starts with the start token and leaves out the end token that
// stopped it.
std::vector<std::int32_t> G2PModel::decode(const std::shared_ptr<MultiArray>& hiddenStates) const {
    std::vector<std::int32_t> tokens{static_cast<std::int32_t>(bosTokenId_)};
    for (int step = 0; step < maximumDecodeSteps; ++step) {
        const std::size_t n = tokens.size();
        std::vector<std::int32_t> positions(n);
        // Positions count from 2, so three tokens get 2, 3 and 4.
        for (std::size_t i = 0; i < n; ++i) positions[i] = static_cast<std::int32_t>(i + 2);
        auto mask = MultiArray::make({1, n, n}, MultiArrayDataType::float32);
        std::vector<float> maskValues(n * n, 0.0f);
        // Each row is 0 up to its own column and -10000 after it, which keeps a token from
        // attending to later ones. For n = 3 the rows are 0 -10000 -10000, then 0 0 -10000, then 0
        // 0 0.
        for (std::size_t r = 0; r < n; ++r) {
            for (std::size_t c = r + 1; c < n; ++c) maskValues[r * n + c] = -10000.0f;
        }
        platform::writeFloats(*mask, maskValues);

        std::vector<float> scores;
        try {
            const auto outputs = decoder_->prediction(platform::DictionaryFeatureProvider({
                {"decoder_input_ids", int32Array({1, n}, tokens)},
                {"encoder_hidden_states", hiddenStates},
                {"position_ids", int32Array({1, n}, positions)},
                {"causal_mask", mask},
            }));
            const auto logits = outputs.featureValue("logits");
            if (!logits) throw G2PModelError::decoderPredictionFailed();
            const auto& shape = logits->shape();
            // The number of scores is taken from the output itself, not from the phoneme table.
            // Only the last row predicts the next token: with n = 3 and 50 scores per row, reading
            // starts at element 100.
            const std::size_t vocabulary = shape.empty() ? 0 : shape.back();
            scores.resize(vocabulary);
            // Row n - 1 of [1, n, V].
            platform::readFloats(*logits, scores, (n - 1) * vocabulary);
        } catch (const std::exception&) {
            throw G2PModelError::decoderPredictionFailed();
        }

        std::size_t best = 0;
        float bestScore = -std::numeric_limits<float>::infinity();
        for (std::size_t j = 0; j < scores.size(); ++j) {
            // The strict comparison gives a tie to the lower index and lets no NaN win. If no
            // score is above minus infinity, the choice stays at 0, an id phonemize drops.
            if (scores[j] > bestScore) {
                bestScore = scores[j];
                best = j;
            }
        }
        // Leaves before the append, so the end token does not enter the list. Without it, decoding
        // would run on to the step limit.
        if (static_cast<std::int64_t>(best) == eosTokenId_) break;
        tokens.push_back(static_cast<std::int32_t>(best));
    }
    return tokens;
}

}  // namespace sonavel
