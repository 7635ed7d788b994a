/*
 * Carries an engine failure as a case for code to branch on and a message for people to read.
 * Objects are made through the static factories, one for each case, since the constructor is
 * private. As the type derives from std::exception, general handlers can catch it and read the
 * same text through what().
 */
#pragma once
// The one error type of the Supertonic-3 engine, one fixed sentence per case.

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace sonavel {

class Supertonic3Error : public std::exception {
public:
    // A new case needs a factory of its own, because outside code cannot construct the error
    // directly.
    enum class Case {
        modelFileNotFound,
        corruptedModel,
        downloadFailed,
        unsupportedLanguage,
        voiceStyleLoadFailed,
        voiceStyleShapeMismatch,
        unicodeIndexerLoadFailed,
        configLoadFailed,
        textTooLong,
        inferenceFailed,
        invalidTensorShape,
        notInitialized,
        emptyText,
    };

    static Supertonic3Error modelFileNotFound(const std::string& name);
    static Supertonic3Error corruptedModel(const std::string& name, const std::string& underlying);
    static Supertonic3Error downloadFailed(const std::string& text);
    static Supertonic3Error unsupportedLanguage(const std::string& code);
    static Supertonic3Error voiceStyleLoadFailed(const std::string& path, const std::string& underlying);
    static Supertonic3Error voiceStyleShapeMismatch(const std::string& component, const std::vector<std::int64_t>& expected,
                                                    const std::vector<std::int64_t>& got);
    static Supertonic3Error unicodeIndexerLoadFailed(const std::string& text);
    static Supertonic3Error configLoadFailed(const std::string& text);
    static Supertonic3Error textTooLong(std::int64_t charCount, std::int64_t maxLength);
    static Supertonic3Error inferenceFailed(const std::string& stage, const std::string& underlying);
    static Supertonic3Error invalidTensorShape(const std::string& stage, const std::string& expected, const std::string& got);
    static Supertonic3Error notInitialized();
    static Supertonic3Error emptyText();

    // A shape as the messages print it: [1, 50, 256].
    static std::string bracketed(const std::vector<std::int64_t>& values);

    // Lets handlers tell failures apart without parsing the message.
    Case errorCase() const { return case_; }
    const std::string& description() const { return description_; }
    // The pointer refers to the stored string, so it is valid only as long as this error object
    // lives and is not assigned to.
    const char* what() const noexcept override { return description_.c_str(); }

private:
    // Takes the message by value and moves it in, so a temporary string from a factory is not
    // copied.
    Supertonic3Error(Case errorCase, std::string description) : case_(errorCase), description_(std::move(description)) {}

    Case case_;
    std::string description_;
};

}  // namespace sonavel
