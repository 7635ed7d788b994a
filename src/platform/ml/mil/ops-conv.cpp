// Convolutions: conv over one to three spatial dimensions, with every padding mode.

#include "platform/ml/mil/kernel-support.hpp"

namespace platform::mil {
namespace {

using namespace kernels;

// Sizes and padding of each spatial dimension of a conv, from its parameters. Where an
// input size is a symbol, the output size is that symbol when the mode keeps the size and
// unknown otherwise (the padding of "same" then too, -1).
struct ConvGeometry {
    int spatial = 0;
    std::int64_t groups = 1;
    std::vector<std::int64_t> input, kernel, stride, dilation, padBegin, padEnd;
    std::vector<std::optional<std::int64_t>> output;
};

std::vector<std::int64_t> perDimension(const NodeView& context, std::string_view parameter, int spatial, std::int64_t absent) {
    if (!context.has(parameter)) return std::vector<std::int64_t>(static_cast<std::size_t>(spatial), absent);
    auto values = context.constantIntegers(parameter);
    if (values.size() != static_cast<std::size_t>(spatial)) {
        throw OpError(fmt::format("{} has {} values for {} spatial dimensions", parameter, values.size(), spatial));
    }
    return values;
}

ConvGeometry convGeometry(const NodeView& context) {
    const Dims& x = context.dims("x");
    const Dims& w = context.dims("weight");
    if (x.rank < 3 || x.rank > 5) throw OpError(fmt::format("x has rank {}, conv takes 3 to 5", x.rank));
    if (w.rank != x.rank) throw OpError(fmt::format("the weight has rank {}, x has {}", w.rank, x.rank));
    ConvGeometry g;
    g.spatial = x.rank - 2;
    g.groups = context.constantInteger("groups");
    if (g.groups < 1) throw OpError(fmt::format("groups is {}", g.groups));
    const std::int64_t channels = x[1];
    if (w[0] >= 0 && w[0] % g.groups != 0) throw OpError(fmt::format("{} output channels do not divide into {} groups", w[0], g.groups));
    if (channels >= 0 && w[1] >= 0 && w[1] * g.groups != channels) {
        throw OpError(fmt::format("x has {} channels, the weight takes {} in each of {} groups", channels, w[1], g.groups));
    }
    g.stride = perDimension(context, "strides", g.spatial, 1);
    g.dilation = perDimension(context, "dilations", g.spatial, 1);
    const std::string padType = context.constantText("pad_type");
    std::vector<std::int64_t> pad(static_cast<std::size_t>(2 * g.spatial), 0);
    if (padType == "custom") {
        if (context.has("pad")) pad = perDimension(context, "pad", 2 * g.spatial, 0);
    } else if (padType == "same_lower") {
        if (context.revision() < 16) throw OpError("pad_type same_lower does not exist before ios16");
    } else if (padType != "valid" && padType != "same") {
        throw OpError(fmt::format("pad_type {} is not known", padType));
    }
    for (int d = 0; d < g.spatial; ++d) {
        const auto k = static_cast<std::size_t>(d);
        const std::int64_t size = x[d + 2], kernel = w[d + 2];
        if (kernel < 0) throw OpUnsupported("a weight of open size");
        if (g.stride[k] < 1 || g.dilation[k] < 1) throw OpError("strides and dilations must be positive");
        if (pad[2 * k] < 0 || pad[2 * k + 1] < 0) throw OpError("pad must not be negative");
        const std::int64_t effective = g.dilation[k] * (kernel - 1) + 1;
        std::optional<std::int64_t> out;
        std::int64_t begin = 0, end = 0;
        if (padType == "same" || padType == "same_lower") {
            if (size >= 0) {
                out = (size + g.stride[k] - 1) / g.stride[k];
                const std::int64_t total = std::max<std::int64_t>((*out - 1) * g.stride[k] + effective - size, 0);
                begin = padType == "same" ? total / 2 : (total + 1) / 2;
                end = total - begin;
            } else if (g.stride[k] == 1) {
                out = size;  // the same symbol
                begin = end = -1;
            }
        } else {
            begin = pad[2 * k];
            end = pad[2 * k + 1];
            if (size >= 0) {
                const std::int64_t padded = size + begin + end;
                if (padded < effective) throw OpError(fmt::format("a kernel of {} does not fit a padded size of {}", effective, padded));
                out = (padded - effective) / g.stride[k] + 1;
            } else if (g.stride[k] == 1 && begin + end == effective - 1) {
                out = size;
            }
        }
        g.input.push_back(size);
        g.kernel.push_back(kernel);
        g.padBegin.push_back(begin);
        g.padEnd.push_back(end);
        g.output.push_back(out);
    }
    return g;
}

std::vector<ValueType> inferConv(InferContext& context) {
    requireFloating(context, "x");
    requireFloating(context, "weight");
    const auto geometry = convGeometry(context);
    Dims out{context.dims("x")[0], context.dims("weight")[0]};
    for (const auto& size : geometry.output) out.push(size ? *size : context.fresh());
    if (context.has("bias") && (context.rank("bias") != 1 || (context.dims("bias")[0] >= 0 && out[1] >= 0 && context.dims("bias")[0] != out[1]))) {
        throw OpError(fmt::format("the bias {} does not match {} output channels", dimsText(context.dims("bias")), out[1]));
    }
    return {ValueType::tensor(context.type("x").dataType, out)};
}

}  // namespace

void registerConvolutionOps(OpRegistry& registry) {
    registry.add({.name = "conv",
                  .parameters = {value("x"), value("weight"), optionalValue("bias"), optionalConstant("strides"),
                                 optionalConstant("pad_type", "string(\"valid\")"), optionalConstant("pad"), optionalConstant("dilations"),
                                 optionalConstant("groups", "int32(1)")},
                  .infer = inferConv});
}

}  // namespace platform::mil
