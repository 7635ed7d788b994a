/*
 * Carries a failure as a case for code to branch on and a sentence for people to read. Callers get
 * an error from the named factories and throw it by value; catching it as std::exception still
 * gives the sentence through what().
 */
#pragma once
// The whole-file segmentation-embedding diarizer's failures, each with its fixed sentence.

#include <exception>
#include <string>

namespace sonavel {

class DiarizerError : public std::exception {
public:
    enum class Case {
        processingFailed,
        notInitialized,
        modelDownloadFailed,
        modelCompilationFailed,
        embeddingExtractionFailed,
        invalidAudioData,
        memoryAllocationFailed,
        invalidArrayBounds,
    };

    static DiarizerError processingFailed(std::string message) { return {Case::processingFailed, std::move(message)}; }
    static DiarizerError notInitialized() { return {Case::notInitialized, {}}; }
    static DiarizerError modelDownloadFailed() { return {Case::modelDownloadFailed, {}}; }
    static DiarizerError modelCompilationFailed() { return {Case::modelCompilationFailed, {}}; }
    static DiarizerError embeddingExtractionFailed() { return {Case::embeddingExtractionFailed, {}}; }
    static DiarizerError invalidAudioData() { return {Case::invalidAudioData, {}}; }
    static DiarizerError memoryAllocationFailed() { return {Case::memoryAllocationFailed, {}}; }
    static DiarizerError invalidArrayBounds() { return {Case::invalidArrayBounds, {}}; }

    Case errorCase() const { return case_; }
    // The message of processingFailed; empty for the other cases.
    const std::string& message() const { return message_; }
    const std::string& description() const { return description_; }
    // The pointer refers to the error's own string, so it must not be used after the error is
    // gone.
    const char* what() const noexcept override { return description_.c_str(); }

private:
    // Not explicit, because the factories return braced lists that convert through it.
    DiarizerError(Case errorCase, std::string message);

    // Members are initialised in this order, and description_ is built from the other two, so it
    // has to stay last.
    Case case_;
    std::string message_;
    std::string description_;
};

}  // namespace sonavel
