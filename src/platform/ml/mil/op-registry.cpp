/*
 * Holds the table of ops by name, with two text helpers beside it: one prints a value type, the
 * other reads a revision from an opset name. The built-in table is filled once, family by family,
 * and lookups then return pointers into definitions that copies of the registry share.
 */
#include "platform/ml/mil/op-registry.hpp"

#include <charconv>

#include <fmt/format.h>

namespace platform::mil {

std::string valueTypeText(const ValueType& type) {
    // Built before the switch because the state and list forms wrap it; a list of unknown length
    // prints "?" as its length.
    const std::string tensor = fmt::format("tensor<{}, {}>", milTypeName(type.dataType), dimsText(type.dims));
    switch (type.kind) {
        case ValueType::Kind::tensor: return tensor;
        case ValueType::Kind::state: return fmt::format("state<{}>", tensor);
        case ValueType::Kind::list: return fmt::format("list<{}, {}>", tensor, type.listLength >= 0 ? std::to_string(type.listLength) : "?");
    }
    return tensor;
}

int OpDefinition::parameterIndex(std::string_view parameter) const {
    for (std::size_t k = 0; k < parameters.size(); ++k) {
        if (parameters[k].name == parameter) return static_cast<int>(k);
    }
    return -1;
}

// The static local is initialised once, even when several threads make the first call.
const OpRegistry& OpRegistry::builtIn() {
    static const OpRegistry registry = [] {
        OpRegistry made;
        registerConstantOps(made);
        registerElementwiseOps(made);
        registerReductionOps(made);
        registerNormalisationOps(made);
        registerConvolutionOps(made);
        registerShapeOps(made);
        registerLinearOps(made);
        registerRecurrentOps(made);
        registerPoolingOps(made);
        registerTensorOps(made);
        registerGatherOps(made);
        registerStateOps(made);
        registerAttentionOps(made);
        registerDecoderOps(made);
        registerScatterOps(made);
        registerControlOps(made);
        registerRandomOps(made);
        registerResizeOps(made);
        registerRearrangeOps(made);
        registerQuantizeOps(made);
        return made;
    }();
    return registry;
}

// A name added again replaces the earlier definition, so among families registered in turn the
// last one wins.
void OpRegistry::add(OpDefinition definition) {
    // Copied first, since the move below empties the definition before the map's key is read.
    auto name = definition.name;
    ops_[name] = std::make_shared<const OpDefinition>(std::move(definition));
}

// The registry keeps ownership: the pointer holds while some registry still shares that
// definition.
const OpDefinition* OpRegistry::find(std::string_view name, bool withKernel) const {
    auto found = ops_.find(name);
    return found == ops_.end() || (withKernel && !found->second->run) ? nullptr : found->second.get();
}

// Copies the map's shared pointers, not the definitions; a name it lacks leaves a plain copy.
OpRegistry OpRegistry::without(std::string_view name) const {
    OpRegistry copy = *this;
    if (auto found = copy.ops_.find(name); found != copy.ops_.end()) copy.ops_.erase(found);
    return copy;
}

std::vector<std::string> OpRegistry::names() const {
    std::vector<std::string> result;
    for (const auto& [name, op] : ops_) {
        if (op->run) result.push_back(name);
    }
    return result;
}

std::optional<int> opsetRevision(std::string_view opset) {
    auto number = [](std::string_view digits) -> std::optional<int> {
        int value = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // The whole text must be digits: "ios15x" stops at the x and "ios" has none to read, so
        // both give none, as does a number too large for int.
        if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
        return value;
    };
    if (opset.substr(0, 3) == "ios") return number(opset.substr(3));
    // CoreML5 is the opset of ios15, and so on.
    if (opset.substr(0, 6) == "CoreML") {
        if (auto value = number(opset.substr(6))) return *value + 10;
    }
    return std::nullopt;
}

}  // namespace platform::mil
