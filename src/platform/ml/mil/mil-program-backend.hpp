#pragma once
// The model runtime's backend for compiled ML Program bundles: it reads the bundle's
// description, program and weights and runs the program on the CPU, all floating
// arithmetic in fp32. Every executable (and every test) calls registerMilProgramBackend()
// once at start; it is asked after the built-in backend.

#include <functional>
#include <string>

#include "platform/ml/model.hpp"

namespace platform {

class MilProgramBackend final : public ModelBackend {
public:
    // Null for a bundle that is not an ML Program (another backend may run it). Throws
    // ModelError: unsupportedBundle for neural-network bundles, pipelines, unknown opsets
    // and ops this backend lacks (all named); damagedBundle for a bundle that cannot be
    // read; unknownFunction.
    std::unique_ptr<ModelFunction> load(const std::filesystem::path& bundle, const ModelConfiguration& configuration) const override;
    // The program's functions in program order.
    std::optional<std::vector<std::string>> functionNames(const std::filesystem::path& bundle) const override;
};

// Adds the backend once, however often it is called.
void registerMilProgramBackend();

// How bundles loaded from now on run: with the graph's fusion and layout passes (the
// default), without them (every op as the program prints it), or checked: each
// prediction also runs without them, on a copy of the state, and fails with the first
// output or state element that differs by more than 1e-5 of its magnitude.
// QUILLBAY_ML_GRAPH_PASSES (on, off or check) gives the value a process starts with.
enum class MilGraphPasses { on, off, checked };
void setMilGraphPasses(MilGraphPasses passes);
MilGraphPasses milGraphPasses();

// While one lives, each prediction this thread runs on the backend hands every value its
// program computes to the observer (the value's name in the program and its elements:
// floats as fp32, integers and bools as int32), as the prediction computes it; for
// comparing a run value by value with another runtime.
class MilValueObserverScope {
public:
    using Observer = std::function<void(const std::string& name, const MultiArray& value)>;
    explicit MilValueObserverScope(Observer observer);
    ~MilValueObserverScope();
    MilValueObserverScope(const MilValueObserverScope&) = delete;
    MilValueObserverScope& operator=(const MilValueObserverScope&) = delete;

private:
    Observer observer_;
    const Observer* previous_;
};

}  // namespace platform
