#pragma once
// Failures of loading, compiling and running models.

#include <exception>
#include <string>

namespace platform {

class ModelError : public std::exception {
public:
    enum class Case {
        bundleNotFound,          // nothing (or no folder) at the bundle or package path
        bundleIncomplete,        // the bundle lacks its completeness marker
        unsupportedBundle,       // complete, but no backend here can run it; a new download would not help
        damagedBundle,           // a backend recognises the bundle but cannot read it; a new download may help
        unknownFunction,         // the configuration names a function the bundle does not have
        missingFeature,          // a required input or output is absent
        featureShapeMismatch,    // an input's shape is not one the model accepts
        outputBackingRejected,   // an output backing's shape or data type differs from the output's
        notStateful,             // a state was asked of, or given to, a model without one
        stateRequired,           // a stateful model was run without its state
        stateMismatch,           // the state given was made for other state buffers
    };

    // subject is the bundle path, or the feature name for the three feature cases; detail
    // is the function name (unknownFunction), the reason (damagedBundle, and optionally
    // unsupportedBundle) or the shapes concerned (featureShapeMismatch,
    // outputBackingRejected).
    ModelError(Case errorCase, std::string subject, std::string detail = {});

    Case errorCase() const { return case_; }
    const std::string& subject() const { return subject_; }
    const std::string& detail() const { return detail_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    Case case_;
    std::string subject_;
    std::string detail_;
    std::string description_;
};

}  // namespace platform
