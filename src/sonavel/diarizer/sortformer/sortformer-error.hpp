/*
 * Carries the failure case, the caller's detail and a finished message in one exception type, so a
 * handler can branch on errorCase() or just print what().
 */
#pragma once
// The Sortformer family's failures, each with its fixed description.

#include <exception>
#include <string>

namespace sonavel {

class SortformerError : public std::exception {
public:
    enum class Case {
        modelLoadFailed,
        preprocessorFailed,
        inferenceFailed,
        invalidState,
        configurationError,
        insufficientChunkLength,
        insufficientPredsLength,
        notInitialized,
        invalidAudioData,
    };

    // With the text "no output", inferenceFailed() yields the description "Inference failed: no
    // output", while text() still returns the bare detail.
    static SortformerError modelLoadFailed(std::string text) { return {Case::modelLoadFailed, std::move(text)}; }
    static SortformerError preprocessorFailed(std::string text) { return {Case::preprocessorFailed, std::move(text)}; }
    static SortformerError inferenceFailed(std::string text) { return {Case::inferenceFailed, std::move(text)}; }
    static SortformerError invalidState(std::string text) { return {Case::invalidState, std::move(text)}; }
    static SortformerError configurationError(std::string text) { return {Case::configurationError, std::move(text)}; }
    static SortformerError insufficientChunkLength(std::string text) {
        return {Case::insufficientChunkLength, std::move(text)};
    }
    static SortformerError insufficientPredsLength(std::string text) {
        return {Case::insufficientPredsLength, std::move(text)};
    }
    // No detail is taken here or in invalidAudioData(), since both messages are fixed sentences;
    // text() is then empty.
    static SortformerError notInitialized() { return {Case::notInitialized, {}}; }
    static SortformerError invalidAudioData() { return {Case::invalidAudioData, {}}; }

    Case errorCase() const { return case_; }
    const std::string& text() const { return text_; }
    const std::string& description() const { return description_; }
    // The pointer leads into description_, so it is valid only while this exception object lives.
    const char* what() const noexcept override { return description_.c_str(); }

private:
    // Not explicit, because the factories return braced lists, which copy-initialise the result
    // through this constructor.
    SortformerError(Case errorCase, std::string text);

    Case case_;
    std::string text_;
    std::string description_;
};

}  // namespace sonavel
