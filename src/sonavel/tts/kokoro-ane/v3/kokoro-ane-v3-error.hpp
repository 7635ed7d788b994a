#pragma once
// The error of the Kokoro version 3 code: one text that is the whole message.

#include <exception>
#include <string>

namespace sonavel {

class KokoroAneV3Error : public std::exception {
public:
    enum class Case {
        invalidInput,   // a sentence saying what was wrong
        missingOutput,  // the model output that was absent
        missingModel,   // a model key or file name, or "Static buckets"
    };
    static KokoroAneV3Error invalidInput(std::string text) { return {Case::invalidInput, std::move(text)}; }
    static KokoroAneV3Error missingOutput(std::string name) { return {Case::missingOutput, std::move(name)}; }
    static KokoroAneV3Error missingModel(std::string name) { return {Case::missingModel, std::move(name)}; }

    Case errorCase() const { return case_; }
    const std::string& description() const { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    KokoroAneV3Error(Case errorCase, std::string text) : case_(errorCase), text_(std::move(text)) {}
    Case case_;
    std::string text_;
};

}  // namespace sonavel
