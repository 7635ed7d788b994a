/*
 * Turns text into the fixed-size integer arrays the model takes, and turns the model's raw outputs
 * into a checked selection. encode() runs before the model and check() after it; both use the same
 * slot numbering, so the selected index is the position of an option in the caller's list. Bad
 * input or output throws a CuaS1FormsError whose message is composed at construction.
 */
#include "sonavel/decision/cua-s1-forms/cua-s1-forms-types.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace sonavel {
namespace {

using namespace CuaS1FormsLimits;

// The first limit bytes stored from at; whether the text had more.
bool store(std::string_view text, std::size_t limit, std::vector<std::int32_t>& into, std::size_t at) {
    const std::size_t kept = std::min(text.size(), limit);
    // Going through unsigned char keeps bytes above 127 positive: byte 0xC3 becomes 195 + 1 = 196,
    // where a signed char would give a negative id.
    for (std::size_t i = 0; i < kept; ++i) into[at + i] = std::int32_t(static_cast<unsigned char>(text[i])) + 1;
    return text.size() > limit;
}

}  // namespace

CuaS1FormsError::CuaS1FormsError(Case errorCase, std::int64_t number, std::string text)
    : case_(errorCase), number_(number), text_(std::move(text)) {
    switch (case_) {
        case Case::invalidOptionCount:
            description_ = fmt::format("DIR-I1-ZIREZ requires 2\u201332 options; received {}.", number_);
            break;
        case Case::emptyOption: description_ = fmt::format("DIR-I1-ZIREZ option {} is empty.", number_); break;
        case Case::invalidModel: description_ = "Invalid DIR-I1-ZIREZ model: " + text_; break;
        case Case::invalidOutput: description_ = "Invalid DIR-I1-ZIREZ output: " + text_; break;
        case Case::emptyContext: description_ = "DIR-I1-ZIREZ requires a nonempty context."; break;
    }
}

CuaS1FormsInput CuaS1FormsInput::encode(std::string_view context, std::span<const std::string> options) {
    if (context.empty()) throw CuaS1FormsError::emptyContext();
    if (options.size() < 2 || options.size() > maximumOptions) {
        throw CuaS1FormsError::invalidOptionCount(std::int64_t(options.size()));
    }
    CuaS1FormsInput input;
    // Zero filling comes first, so whatever store() does not write stays marked as empty, and
    // short inputs need no padding step.
    input.contextIds.assign(contextByteLimit, 0);
    input.optionIds.assign(maximumOptions * optionByteLimit, 0);
    input.optionMask.assign(maximumOptions, 0);
    input.contextTruncated = store(context, contextByteLimit, input.contextIds, 0);
    for (std::size_t i = 0; i < options.size(); ++i) {
        if (options[i].empty()) throw CuaS1FormsError::emptyOption(std::int64_t(i));
        // Options sit in fixed strides of 96, so option 2 starts at position 192 however short
        // options 0 and 1 are.
        if (store(options[i], optionByteLimit, input.optionIds, i * optionByteLimit)) {
            input.truncatedOptions.push_back(std::int64_t(i));
        }
        input.optionMask[i] = 1;
    }
    return input;
}

CuaS1FormsOutput CuaS1FormsOutput::check(std::span<const float> logits, std::span<const float> probabilities,
                                         std::int64_t optionCount) {
    if (optionCount < 2 || optionCount > std::int64_t(maximumOptions) || logits.size() != maximumOptions ||
        probabilities.size() != maximumOptions) {
        throw CuaS1FormsError::invalidOutput("Unexpected output size");
    }
    // Finiteness is tested before the range because both comparisons below are false for NaN,
    // which would then pass as a probability.
    const auto finite = [](float v) { return std::isfinite(v); };
    if (!std::all_of(logits.begin(), logits.end(), finite) ||
        !std::all_of(probabilities.begin(), probabilities.end(), finite)) {
        throw CuaS1FormsError::invalidOutput("Model outputs contain a nonfinite value");
    }
    if (std::any_of(probabilities.begin(), probabilities.end(), [](float p) { return p < 0 || p > 1; })) {
        throw CuaS1FormsError::invalidOutput("Probabilities must be between zero and one");
    }
    const auto n = std::size_t(optionCount);
    // The comparison is exact: even a tiny nonzero value in a slot past the given options is
    // refused.
    if (std::any_of(probabilities.begin() + std::ptrdiff_t(n), probabilities.end(), [](float p) { return p != 0; })) {
        throw CuaS1FormsError::invalidOutput("Padded options received probability mass");
    }
    CuaS1FormsOutput output;
    output.logits.assign(logits.begin(), logits.begin() + std::ptrdiff_t(n));
    output.rawProbabilities.assign(probabilities.begin(), probabilities.begin() + std::ptrdiff_t(n));
    // Subtracting the maximum makes the largest exponent 0, so no exponential overflows and the
    // sum is at least 1. Logits 2 and 1 give 1 and 0.368, hence probabilities 0.731 and 0.269. The
    // selection follows these values, not the model's own probabilities.
    const float maximum = *std::max_element(output.logits.begin(), output.logits.end());
    std::vector<double> exponentials(n);
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        exponentials[i] = std::exp(double(output.logits[i] - maximum));
        sum += exponentials[i];
    }
    for (std::size_t i = 0; i < n; ++i) output.probabilities.push_back(float(exponentials[i] / sum));
    // max_element keeps the first of equal values.
    output.selectedIndex =
        std::max_element(output.probabilities.begin(), output.probabilities.end()) - output.probabilities.begin();
    return output;
}

}  // namespace sonavel
