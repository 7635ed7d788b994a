/*
 * Gives an op's code its view of one program node: a parameter's name becomes a value id, and the
 * id indexes the tables of types, known constants, tensors and states. Lookups returning an
 * optional or a pointer leave an absent value to the caller; the constant ones pass through
 * required and throw. RunContext uses the same ids and adds outputs, prepared data and nested
 * blocks, while Scratch owns temporary memory.
 */
#include "platform/ml/mil/op-context.hpp"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/ml/mil/mil-graph.hpp"

namespace platform::mil {

const OpDefinition& NodeView::op() const { return *node_.op; }

// A name the op's definition lacks throws logic_error, whatever the program holds; a parameter the
// node leaves unbound passes here and shows as -1 in binding.
int NodeView::index(std::string_view parameter) const {
    const int found = node_.op->parameterIndex(parameter);
    if (found < 0) throw std::logic_error(fmt::format("the op {} has no parameter {}", node_.op->name, parameter));
    return found;
}

// Gives -1 both for an unbound parameter and for an item past its list: with two values bound,
// items 0 and 1 give ids and item 2 gives -1. Test the sign before indexing a table.
int NodeView::binding(std::string_view parameter, std::size_t item) const {
    const auto& bound = node_.params[static_cast<std::size_t>(index(parameter))];
    if (!bound.present || item >= bound.values.size()) return -1;
    return bound.values[item];
}

bool NodeView::has(std::string_view parameter) const { return binding(parameter, 0) >= 0; }

std::size_t NodeView::items(std::string_view parameter) const {
    return node_.params[static_cast<std::size_t>(index(parameter))].values.size();
}

const ValueType& NodeView::type(std::string_view parameter, std::size_t item) const {
    const int id = binding(parameter, item);
    if (id < 0) throw OpError(fmt::format("the parameter {} is missing", parameter));
    return types_[id];
}

// Null has two meanings: the parameter is unbound, or its value is not a known constant. required
// tells them apart through has.
const ConstantData* NodeView::value(std::string_view parameter, std::size_t item) const {
    const int id = binding(parameter, item);
    return id < 0 ? nullptr : known_[id];
}

std::optional<std::int64_t> NodeView::integer(std::string_view parameter) const {
    const auto* data = value(parameter);
    if (!data) return std::nullopt;
    if (data->count() != 1 || storageOf(data->type()) == Storage::text) throw OpError(fmt::format("the parameter {} is not one integer", parameter));
    return data->integer(0);
}

std::optional<std::vector<std::int64_t>> NodeView::integers(std::string_view parameter) const {
    const auto* data = value(parameter);
    if (!data) return std::nullopt;
    if (storageOf(data->type()) == Storage::text || data->dims().rank > 1) {
        throw OpError(fmt::format("the parameter {} is not a vector of integers", parameter));
    }
    // A scalar gives one element; an empty constant gives an empty vector, which differs from the
    // nullopt of an unknown value.
    std::vector<std::int64_t> values(data->count());
    for (std::size_t k = 0; k < values.size(); ++k) values[k] = data->integer(k);
    return values;
}

std::optional<double> NodeView::number(std::string_view parameter) const {
    const auto* data = value(parameter);
    if (!data) return std::nullopt;
    if (data->count() != 1 || storageOf(data->type()) == Storage::text) throw OpError(fmt::format("the parameter {} is not one number", parameter));
    return data->number(0);
}

std::optional<bool> NodeView::flag(std::string_view parameter) const {
    const auto* data = value(parameter);
    if (!data) return std::nullopt;
    if (data->count() != 1 || storageOf(data->type()) == Storage::text) throw OpError(fmt::format("the parameter {} is not one bool", parameter));
    return data->number(0) != 0;
}

std::optional<std::string> NodeView::text(std::string_view parameter) const {
    const auto* data = value(parameter);
    if (!data) return std::nullopt;
    if (data->type() != MilDataType::string || data->count() != 1) throw OpError(fmt::format("the parameter {} is not one string", parameter));
    return data->texts().front();
}

namespace {

// Without a value, has decides the error: a bound parameter is computed by the program, which is
// unsupported, and an unbound one is missing.
template <class T>
T required(const NodeView& view, std::string_view parameter, std::optional<T> value) {
    if (value) return *value;
    if (view.has(parameter)) throw OpUnsupported(fmt::format("the parameter {} is computed, only a constant is supported", parameter));
    throw OpError(fmt::format("the parameter {} is missing", parameter));
}

}  // namespace

std::int64_t NodeView::constantInteger(std::string_view parameter) const { return required(*this, parameter, integer(parameter)); }
std::vector<std::int64_t> NodeView::constantIntegers(std::string_view parameter) const {
    return required(*this, parameter, integers(parameter));
}
double NodeView::constantNumber(std::string_view parameter) const { return required(*this, parameter, number(parameter)); }
bool NodeView::constantFlag(std::string_view parameter) const { return required(*this, parameter, flag(parameter)); }
std::string NodeView::constantText(std::string_view parameter) const { return required(*this, parameter, text(parameter)); }

int NodeView::axis(std::int64_t value, int rank) const {
    // Negative axes count from the end: with rank 4, -1 becomes 3 and -4 becomes 0, while 4 and -5
    // throw. The max lets axis 0 through for a scalar, whose rank is 0.
    if (value < -rank || value >= std::max(rank, 1)) throw OpError(fmt::format("the axis {} lies outside a rank of {}", value, rank));
    return static_cast<int>(value < 0 ? value + rank : value);
}

void Scratch::Free::operator()(void* pointer) const { std::free(pointer); }

void* Scratch::bytes(std::size_t count) {
    // The size must be a multiple of the alignment: 100 bytes become 128, and a request for 0
    // still takes 64, so null means failure.
    const std::size_t rounded = (std::max<std::size_t>(count, 1) + 63) / 64 * 64;
    void* pointer = std::aligned_alloc(64, rounded);
    if (!pointer) throw std::bad_alloc();
    blocks_.emplace_back(pointer);
    return pointer;
}

float* Scratch::floats(std::size_t count) { return static_cast<float*>(bytes(count * sizeof(float))); }

const Tensor& RunContext::input(std::string_view parameter, std::size_t item) const {
    const int id = binding(parameter, item);
    if (id < 0) throw OpError(fmt::format("the parameter {} is missing", parameter));
    return tensors_[id];
}

const Tensor* RunContext::optionalInput(std::string_view parameter) const {
    const int id = binding(parameter, 0);
    return id < 0 ? nullptr : &tensors_[id];
}

// An output number the node lacks throws std::out_of_range.
Tensor& RunContext::output(std::size_t k) const { return tensors_[node_.outputs.at(k)]; }

std::size_t RunContext::outputCount() const { return node_.outputs.size(); }

MultiArray& RunContext::state(std::string_view parameter) const {
    const int id = binding(parameter, 0);
    if (id < 0 || !states_ || !states_[id]) throw OpError(fmt::format("the parameter {} names no state", parameter));
    return *states_[id];
}

const void* RunContext::preparedData() const {
    // With nothing prepared beforehand, the first call prepares from this context; own_ keeps the
    // result alive for as long as prepared_ points to it, and later calls reuse it.
    if (!prepared_) {
        if (!node_.op->prepare) throw std::logic_error(fmt::format("the op {} prepares nothing", node_.op->name));
        own_ = node_.op->prepare(*this);
        prepared_ = own_.get();
    }
    return prepared_;
}

BlockRunner& RunContext::blocks() const {
    if (!blocks_) throw OpUnsupported("control flow and lists run only while a prediction runs node by node");
    return *blocks_;
}

// Does not return: the message leaves as a PredictionError that locates the node in the program.
void RunContext::fail(const std::string& message) const {
    throw PredictionError(fmt::format("op {} ({}) at line {}: {}", node_.name, node_.op->name, node_.position.line, message));
}

}  // namespace platform::mil
