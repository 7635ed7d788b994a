#pragma once
// The forms classifier's records: its limits, the byte-level encoding of a context and its
// options into the model's three integer inputs, the checking of the model's two outputs
// and the selection they give, the public result and the errors.

#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sonavel {

namespace CuaS1FormsLimits {
inline constexpr std::size_t contextByteLimit = 224;  // UTF-8 bytes of the context the model sees
inline constexpr std::size_t optionByteLimit = 96;  // UTF-8 bytes of each option the model sees
inline constexpr std::size_t maximumOptions = 32;  // option slots; at least 2 options are needed
}  // namespace CuaS1FormsLimits

class CuaS1FormsError : public std::exception {
public:
    enum class Case { invalidOptionCount, emptyOption, invalidModel, invalidOutput, emptyContext };

    static CuaS1FormsError invalidOptionCount(std::int64_t count) { return {Case::invalidOptionCount, count, {}}; }
    static CuaS1FormsError emptyOption(std::int64_t index) { return {Case::emptyOption, index, {}}; }
    static CuaS1FormsError invalidModel(std::string text) { return {Case::invalidModel, 0, std::move(text)}; }
    static CuaS1FormsError invalidOutput(std::string text) { return {Case::invalidOutput, 0, std::move(text)}; }
    static CuaS1FormsError emptyContext() { return {Case::emptyContext, 0, {}}; }

    Case errorCase() const { return case_; }
    std::int64_t number() const { return number_; }  // the count or the index
    const std::string& text() const { return text_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }
    bool operator==(const CuaS1FormsError& other) const {
        return case_ == other.case_ && number_ == other.number_ && text_ == other.text_;
    }

private:
    CuaS1FormsError(Case errorCase, std::int64_t number, std::string text);

    Case case_;
    std::int64_t number_;
    std::string text_;
    std::string description_;
};

// Each UTF-8 byte b is stored as b + 1, so that 0 marks an empty position.
struct CuaS1FormsInput {
    std::vector<std::int32_t> contextIds;  // contextByteLimit values
    std::vector<std::int32_t> optionIds;  // maximumOptions × optionByteLimit, option-major
    std::vector<std::int32_t> optionMask;  // maximumOptions values: 1 for each given option
    bool contextTruncated = false;
    std::vector<std::int64_t> truncatedOptions;  // ascending

    // Throws CuaS1FormsError emptyContext (checked first), invalidOptionCount, emptyOption
    // (the first empty one). Truncation cuts at a byte count, even inside a character.
    static CuaS1FormsInput encode(std::string_view context, std::span<const std::string> options);
};

struct CuaS1FormsOutput {
    std::int64_t selectedIndex = 0;
    std::vector<float> logits;  // of the given options
    std::vector<float> probabilities;  // softmax of those logits
    std::vector<float> rawProbabilities;  // the model's own, of the given options

    // From the model's 32 logits and 32 probabilities. Throws CuaS1FormsError
    // invalidOutput for wrong sizes, non-finite values, probabilities outside [0, 1] or
    // mass on the padded slots, in that order of checking.
    static CuaS1FormsOutput check(std::span<const float> logits, std::span<const float> probabilities,
                                  std::int64_t optionCount);
};

struct CuaS1FormsResult {
    std::int64_t selectedIndex = 0;
    std::string selectedOption;  // as the caller gave it
    std::vector<float> probabilities;
    std::vector<float> rawProbabilities;
    std::vector<float> logits;
    bool contextWasTruncated = false;
    std::vector<std::int64_t> truncatedOptionIndices;
    bool operator==(const CuaS1FormsResult&) const = default;
};

}  // namespace sonavel
