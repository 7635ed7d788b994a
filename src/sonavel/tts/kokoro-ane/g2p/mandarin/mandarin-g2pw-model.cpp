/*
 * Decides polyphone readings by running the g2pW classifier once for each eligible target and
 * turning its label scores into a bopomofo label. Construction checks the model's declared
 * signature against the catalogue and settles the sequence length. A call to disambiguate then
 * encodes the sentence once and reuses those arrays for its runs. A target with dictionary
 * readings goes through MainlandBins, which can leave it undecided before the model is even run; a
 * target without them takes its best-scoring candidate. A position absent from the result was not
 * decided here.
 */
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-g2pw-model.hpp"

#include <cmath>
#include <limits>
#include <numeric>
#include <set>

#include <fmt/format.h>

#include "platform/ml/multi-array-values.hpp"
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-bopomofo-map.hpp"

namespace sonavel {
namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;
using Syllable = MandarinPinyinNormalizer::Syllable;

// Gives the sequence length the model declares, or no value when input_ids carries no shape, in
// which case the constructor's maxLength stays in force. The label count is compared only when the
// model declares a shape for probs, so later code still checks each index against the array it
// really got.
std::optional<int> validate(const platform::Model& model, std::size_t labelCount) {
    const auto& description = model.modelDescription();
    for (const auto& name : MandarinG2pwModel::inputFeatures()) {
        if (!description.inputs.contains(name)) {
            throw MandarinG2pwModel::InferenceError::signatureMismatch(fmt::format("missing input '{}'", name));
        }
    }
    const auto probs = description.outputs.find(MandarinG2pwModel::probsFeature);
    if (probs == description.outputs.end()) throw MandarinG2pwModel::InferenceError::signatureMismatch("missing output 'probs'");
    if (probs->second.multiArrayConstraint && !probs->second.multiArrayConstraint->shape.empty()) {
        const auto labels = probs->second.multiArrayConstraint->shape.back();
        if (labels != labelCount) {
            throw MandarinG2pwModel::InferenceError::signatureMismatch(
                fmt::format("model emits {} labels but POLYPHONIC_CHARS.txt defines {}", labels, labelCount));
        }
    }
    // The result of find is used without a check because the loop above has already thrown if
    // input_ids, one of the inputFeatures, were absent.
    const auto& ids = description.inputs.find("input_ids")->second;
    if (!ids.multiArrayConstraint || ids.multiArrayConstraint->shape.empty()) return std::nullopt;
    const auto length = ids.multiArrayConstraint->shape.back();
    // A tokenizer needs room for [CLS] and [SEP]; a shorter declared sequence can never run.
    if (length < 2) {
        throw MandarinG2pwModel::InferenceError::signatureMismatch(
            fmt::format("input 'input_ids' declares sequence length {}, fewer than 2", length));
    }
    return static_cast<int>(length);
}

template <class Value>
std::shared_ptr<MultiArray> makeArray(const std::vector<Value>& values, const MultiArray::Shape& shape, MultiArrayDataType dataType) {
    // Starting from a std::size_t keeps the product in that type rather than int. Shape {1, 32}
    // asks for 32 values, and an empty shape asks for one.
    const std::size_t product = std::accumulate(shape.begin(), shape.end(), std::size_t{1}, std::multiplies<>());
    if (product != values.size()) {
        throw MandarinG2pwModel::InferenceError::shapeMismatch(
            fmt::format("expected {} elements for shape {}, got {}", product, platform::shapeText(shape), values.size()));
    }
    auto array = MultiArray::make(shape, dataType);
    // The writer follows Value, not dataType, so callers must keep the two in step: float with
    // float32, integers with int32.
    if constexpr (std::is_same_v<Value, float>) {
        platform::writeFloats(*array, values);
    } else {
        platform::writeInt32s(*array, values);
    }
    return array;
}

// One entry per catalogue label, 1 for a candidate and 0 elsewhere. Indices outside the labels are
// dropped: candidates {2, 5} with four labels give 0, 0, 1, 0.
std::vector<float> phonemeMask(const std::vector<int>& candidates, std::size_t labelCount) {
    std::vector<float> mask(labelCount, 0.0f);
    for (const int index : candidates) {
        if (index >= 0 && static_cast<std::size_t>(index) < labelCount) mask[index] = 1.0f;
    }
    return mask;
}

// The probabilities in linear element order, whatever their element type.
std::vector<float> flatten(const MultiArray& probs) { return platform::readFloats(probs); }

// Readings and labels are compared through this one spelling, which also serves as the bin key. No
// value means that the syllable has no bopomofo form in the map.
std::optional<std::string> spelling(const Syllable& syllable) { return MandarinBopomofoMap::encode(syllable.base, syllable.tone, false); }

// A substitute for a label whose own reading the dictionary does not know.
const std::map<std::string, std::map<std::string, std::string>, std::less<>>& taiwanReadings() {
    static const std::map<std::string, std::map<std::string, std::string>, std::less<>> table = {{"得", {{"ㄉㄞ3", "ㄉㄟ3"}}}};
    return table;
}

// Sorts a character's candidate labels into bins, one per reading the dictionary accepts, so that
// scores can be compared by reading instead of by label. Built by make before the model runs, then
// read by pick with the model's output.
struct MainlandBins {
    // Catalogue label index to bin. Several labels may share a bin.
    std::map<int, std::string> binForLabel;
    // The label text to report when a bin wins. The default's bin may be missing here, as it also
    // collects labels that match nothing.
    std::map<std::string, std::string> labelForBin;
    std::string dictionaryBin;

    // No value tells the caller to keep the dictionary's reading without running the model. The
    // first entry of readings is the default, and it must have a spelling, since it names the bin
    // that takes unmatched labels.
    static std::optional<MainlandBins> make(const std::string& character, const std::vector<Syllable>& readings,
                                            const MandarinPolyphoneCatalog& catalog) {
        if (readings.empty()) return std::nullopt;
        const auto first = spelling(readings.front());
        const auto* candidates = catalog.candidates(character);
        if (!first || candidates == nullptr || candidates->empty()) return std::nullopt;

        MainlandBins bins;
        bins.dictionaryBin = *first;
        // Each reading is accepted in its own tone and also in tone 5, so a label in the neutral
        // tone gets a bin of its own even if the dictionary lists only the full tone.
        std::set<std::string> allowed;
        for (const auto& reading : readings) {
            if (const auto spelled = spelling(reading)) allowed.insert(*spelled);
            if (const auto neutral = MandarinBopomofoMap::encode(reading.base, 5, false)) allowed.insert(*neutral);
        }
        // Decoding a label and encoding it again brings it to the same spelling as the entries of
        // allowed; comparing the raw label text could miss equal readings.
        const auto mainland = [](const std::string& label) -> std::pair<std::optional<Syllable>, std::optional<std::string>> {
            const auto decoded = MandarinBopomofoMap::decode(label);
            if (!decoded) return {std::nullopt, std::nullopt};
            return {decoded, spelling(*decoded)};
        };
        const auto substitutes = taiwanReadings().find(character);
        bool speaksOfDefault = false;
        for (const int index : *candidates) {
            if (index < 0 || static_cast<std::size_t>(index) >= catalog.labels.size()) continue;
            const std::string& label = catalog.labels[index];
            const auto [decoded, spelled] = mainland(label);
            std::optional<std::string> substitute;
            if (substitutes != taiwanReadings().end()) {
                if (const auto found = substitutes->second.find(label); found != substitutes->second.end()) substitute = found->second;
            }
            const auto substituteSpelling = substitute ? mainland(*substitute).second : std::nullopt;
            // A label's own accepted reading comes before a substitute, and what fits neither
            // counts for the default, so the model cannot bring in a reading from outside the
            // dictionary and the substitute table.
            if (spelled && allowed.contains(*spelled)) {
                bins.binForLabel[index] = *spelled;
                // Plain assignment here and try_emplace below make a real catalogue label win over
                // a substitute for the same bin, whichever of them comes first among the
                // candidates.
                bins.labelForBin[*spelled] = label;
            } else if (substituteSpelling) {
                bins.binForLabel[index] = *substituteSpelling;
                bins.labelForBin.try_emplace(*substituteSpelling, *substitute);
            } else {
                bins.binForLabel[index] = bins.dictionaryBin;
            }
            // A label with the default's base counts even in another tone. If no candidate speaks
            // of the default, the model had no way to vote for it, and its choice among the others
            // is not used.
            if ((spelled && *spelled == bins.dictionaryBin) || (decoded && decoded->base == readings.front().base)) speaksOfDefault = true;
        }
        std::set<std::string> distinct;
        for (const auto& [index, bin] : bins.binForLabel) distinct.insert(bin);
        // With a single bin there is nothing to choose between, so a run of the model could not
        // change the outcome.
        if (!speaksOfDefault || distinct.size() < 2) return std::nullopt;
        return bins;
    }

    // Adds up the scores within a bin before comparing, so labels of one reading can win together:
    // 0.3 and 0.25 in one bin make 0.55 and beat a lone 0.45. Non-finite scores and indices past
    // the end of probs are passed over. No value leaves the default standing: nothing could be
    // scored, the default's bin won, or the winner has no label.
    std::optional<std::string> pick(const std::vector<float>& probs) const {
        std::map<std::string, double> scores;  // ordered by text, so the first of equal scores is the smaller
        for (const auto& [index, bin] : binForLabel) {
            if (static_cast<std::size_t>(index) < probs.size() && std::isfinite(probs[index])) scores[bin] += probs[index];
        }
        if (scores.empty()) return std::nullopt;
        auto winner = scores.begin();
        for (auto it = scores.begin(); it != scores.end(); ++it) {
            if (it->second > winner->second) winner = it;
        }
        if (winner->first == dictionaryBin) return std::nullopt;
        const auto label = labelForBin.find(winner->first);
        if (label == labelForBin.end()) return std::nullopt;
        return label->second;
    }
};

}  // namespace

MandarinG2pwModel::InferenceError MandarinG2pwModel::InferenceError::missingOutput(std::string name) {
    return {Case::missingOutput, fmt::format("g2pW model output '{}' is missing", name)};
}

MandarinG2pwModel::InferenceError MandarinG2pwModel::InferenceError::shapeMismatch(std::string text) {
    return {Case::shapeMismatch, "g2pW shape mismatch: " + text};
}

MandarinG2pwModel::InferenceError MandarinG2pwModel::InferenceError::signatureMismatch(std::string text) {
    return {Case::signatureMismatch, "g2pW model signature mismatch: " + text};
}

const std::vector<std::string>& MandarinG2pwModel::inputFeatures() {
    static const std::vector<std::string> names = {"input_ids", "attention_mask", "token_type_ids", "phoneme_mask", "char_ids", "position_ids"};
    return names;
}

MandarinG2pwModel::MandarinG2pwModel(platform::Model model, MandarinBertTokenizer tokenizer, MandarinPolyphoneCatalog catalog, int maxLength)
    : model_(std::move(model)), tokenizer_(std::move(tokenizer)), catalog_(std::move(catalog)), maxLength_(maxLength) {
    // Reads the members rather than the parameters, which have already been moved from. A length
    // declared by the model replaces the one passed in.
    if (const auto declared = validate(model_, catalog_.labels.size())) maxLength_ = *declared;
}

std::map<int, std::string> MandarinG2pwModel::disambiguate(const std::vector<std::string>& chars, const std::vector<int>& targets,
                                                           const std::map<int, std::vector<Syllable>>& dictReadings) {
    // Held for the whole call, so concurrent callers take turns with the model and the tokenizer.
    const std::lock_guard hold(lock_);
    std::map<int, std::string> decided;
    if (targets.empty()) return decided;

    const auto encoded = tokenizer_.encode(chars, maxLength_);
    const MultiArray::Shape sentenceShape{1, encoded.inputIds.size()};
    const auto inputIds = makeArray(encoded.inputIds, sentenceShape, MultiArrayDataType::int32);
    const auto attentionMask = makeArray(encoded.attentionMask, sentenceShape, MultiArrayDataType::int32);
    const auto tokenTypeIds = makeArray(encoded.tokenTypeIds, sentenceShape, MultiArrayDataType::int32);
    const std::size_t labelCount = catalog_.labels.size();

    for (const int t : targets) {
        // Targets outside the sentence, or beyond the positions the encoding maps, are skipped
        // rather than reported as errors.
        if (t < 0 || static_cast<std::size_t>(t) >= chars.size() || static_cast<std::size_t>(t) >= encoded.tokenPositionForChar.size()) continue;
        const std::string& character = chars[t];
        const auto* candidates = catalog_.candidates(character);
        const auto charIndex = catalog_.charIndex.find(character);
        if (candidates == nullptr || candidates->empty() || charIndex == catalog_.charIndex.end()) continue;

        std::optional<MainlandBins> bins;
        if (const auto readings = dictReadings.find(t); readings != dictReadings.end()) {
            bins = MainlandBins::make(character, readings->second, catalog_);
            // The dictionary knows this character but the bins offer no real choice, so its
            // default stands and the run is saved. Falling through would apply the unbinned choice
            // below instead.
            if (!bins) continue;
        }

        const auto mask = phonemeMask(*candidates, labelCount);
        // Only the mask, the character index and the token position change from target to target.
        // The position comes from tokenPositionForChar, since tokens such as [CLS] shift it away
        // from t.
        const auto outputs = model_.prediction(platform::DictionaryFeatureProvider({
            {"input_ids", inputIds},
            {"attention_mask", attentionMask},
            {"token_type_ids", tokenTypeIds},
            {"phoneme_mask", makeArray(mask, {1, mask.size()}, MultiArrayDataType::float32)},
            {"char_ids", makeArray(std::vector<std::int32_t>{charIndex->second}, {1}, MultiArrayDataType::int32)},
            {"position_ids", makeArray(std::vector<std::int32_t>{encoded.tokenPositionForChar[t]}, {1}, MultiArrayDataType::int32)},
        }));
        const auto probsArray = outputs.featureValue(probsFeature);
        if (!probsArray) throw InferenceError::missingOutput(probsFeature);
        const auto probs = flatten(*probsArray);

        if (bins) {
            if (auto label = bins->pick(probs)) decided[t] = std::move(*label);
            continue;
        }
        // Without dictionary readings the highest-scoring candidate wins, the earlier one on a
        // tie. NaN never compares greater, so it is passed over; if no score qualifies, the first
        // candidate remains.
        int best = candidates->front();
        float bestScore = -std::numeric_limits<float>::infinity();
        for (const int index : *candidates) {
            if (index >= 0 && static_cast<std::size_t>(index) < probs.size() && probs[index] > bestScore) {
                bestScore = probs[index];
                best = index;
            }
        }
        if (best >= 0 && static_cast<std::size_t>(best) < labelCount) decided[t] = catalog_.labels[best];
    }
    return decided;
}

}  // namespace sonavel
