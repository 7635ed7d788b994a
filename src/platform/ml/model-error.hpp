#pragma once
// Failures of loading and running models.

#include <exception>
#include <filesystem>
#include <string>

namespace platform {

class ModelError : public std::exception {
public:
    enum class Case {
        bundleNotFound,     // nothing (or no folder) at the bundle path
        bundleIncomplete,   // the bundle lacks its completeness marker
        unsupportedBundle,  // complete, but no backend here can run it; a new download would not help
        unknownFunction,    // the configuration names a function the bundle does not have
        missingFeature,     // a required input or output is absent
        notStateful,        // a state was asked of, or given to, a model without one
        stateRequired,      // a stateful model was run without its state
    };

    // subject is the bundle path, or the feature name for missingFeature.
    ModelError(Case errorCase, std::string subject, std::string functionName = {});

    Case errorCase() const { return case_; }
    const std::string& subject() const { return subject_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    Case case_;
    std::string subject_;
    std::string description_;
};

}  // namespace platform
