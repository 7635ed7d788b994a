/*
 * Declares an exception that pairs a kind of failure with one string, a reason or a model name.
 * Callers make it through the named factories, and handlers branch on errorCase or print what.
 */
#pragma once
// The error every speech-synthesis engine shares for its assets and processing.

#include <exception>
#include <string>

namespace sonavel {

class TTSError : public std::exception {
public:
    enum class Case { downloadFailed, corruptedModel, modelNotFound, processingFailed };

    static TTSError downloadFailed(std::string reason) { return TTSError(Case::downloadFailed, std::move(reason)); }
    static TTSError corruptedModel(std::string name) { return TTSError(Case::corruptedModel, std::move(name)); }
    static TTSError modelNotFound(std::string name) { return TTSError(Case::modelNotFound, std::move(name)); }
    static TTSError processingFailed(std::string reason) { return TTSError(Case::processingFailed, std::move(reason)); }

    Case errorCase() const { return case_; }
    // The reason or model name the case carries.
    const std::string& payload() const { return payload_; }

    const std::string& description() const { return description_; }
    // The pointer refers to the stored description, so it is valid only while this exception
    // object lives.
    const char* what() const noexcept override { return description_.c_str(); }

private:
    TTSError(Case errorCase, std::string payload);

    // Declaration order is initialisation order: description_ is computed from the two members
    // above it and must stay last.
    Case case_;
    std::string payload_;
    std::string description_;
};

}  // namespace sonavel
