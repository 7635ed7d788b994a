#pragma once
// The reading of Mandarin polyphones decided from their sentence by the g2pW classifier: per
// target character one run of the model with the sentence's BERT inputs, the character's
// candidate readings as a mask, its catalogue index and its token position. Where the
// dictionary knows the character's readings, the model's probabilities are pooled into one bin
// per mainland reading first, and the dictionary default stands unless another bin wins.
// Calls are serialised; the model runs on the CPU.

#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/model.hpp"
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-bert-tokenizer.hpp"
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-pinyin-normalizer.hpp"
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-polyphone-catalog.hpp"

namespace sonavel {

// What the Mandarin driver asks of a polyphone model: a bopomofo reading label for each
// target position it can decide.
class MandarinPolyphoneDisambiguator {
public:
    virtual ~MandarinPolyphoneDisambiguator() = default;
    virtual std::map<int, std::string> disambiguate(const std::vector<std::string>& chars, const std::vector<int>& targets,
                                                    const std::map<int, std::vector<MandarinPinyinNormalizer::Syllable>>& dictReadings) = 0;
};

class MandarinG2pwModel final : public MandarinPolyphoneDisambiguator {
public:
    class InferenceError : public std::exception {
    public:
        enum class Case { missingOutput, shapeMismatch, signatureMismatch };
        static InferenceError missingOutput(std::string name);
        static InferenceError shapeMismatch(std::string text);
        static InferenceError signatureMismatch(std::string text);
        Case errorCase() const { return case_; }
        const std::string& description() const { return description_; }
        const char* what() const noexcept override { return description_.c_str(); }

    private:
        InferenceError(Case errorCase, std::string description) : case_(errorCase), description_(std::move(description)) {}
        Case case_;
        std::string description_;
    };

    // "input_ids", "attention_mask", "token_type_ids", "phoneme_mask", "char_ids", "position_ids".
    static const std::vector<std::string>& inputFeatures();
    static constexpr const char* probsFeature = "probs";

    // Throws InferenceError (signatureMismatch) for a model without the inputs, without
    // "probs", with another label count than the catalogue's, or declaring sequences shorter
    // than 2. The sequence length is the one the model declares, else maxLength.
    MandarinG2pwModel(platform::Model model, MandarinBertTokenizer tokenizer, MandarinPolyphoneCatalog catalog, int maxLength);

    // chars: the sentence's characters; targets: positions to decide; dictReadings: the
    // dictionary readings of a position, the default first. Gives a bopomofo reading label for
    // each position decided. Errors of a prediction end the call.
    std::map<int, std::string> disambiguate(const std::vector<std::string>& chars, const std::vector<int>& targets,
                                            const std::map<int, std::vector<MandarinPinyinNormalizer::Syllable>>& dictReadings) override;

    int maxLength() const { return maxLength_; }

private:
    std::mutex lock_;
    platform::Model model_;
    MandarinBertTokenizer tokenizer_;
    MandarinPolyphoneCatalog catalog_;
    int maxLength_;
};

}  // namespace sonavel
