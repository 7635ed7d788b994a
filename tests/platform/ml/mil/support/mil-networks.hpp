#pragma once
// Three small networks of the kinds speech models are made of, written as bundles with
// random weights, each beside the same network in numpy and in torch: a conformer encoder
// (feed-forward halves, self-attention, the convolution module), one step of an LSTM
// prediction network with its output projection, and a stack of 1-D convolutions with
// batch norm, activations and a residual. The tests run them with the graph's passes and
// without; the benchmark times them against numpy and torch.
//
//   auto network = miltest::writeConformer(folder / "Conformer.mlmodelc", miltest::ConformerSize::small());
//   auto y = miltest::runPython(network.numpy + "outputs['y'] = net(inputs)", network.oracleInputs());

#include <filesystem>
#include <map>
#include <string>

#include "platform/ml/mil/support/mil-family-bundle.hpp"

namespace miltest {

struct Network {
    std::filesystem::path bundle;
    std::map<std::string, Array> inputs;  // the features of one prediction, by name
    NamedWeights weights;                 // the bundle's constants, by name
    std::string output;                   // the output the peers compute
    // Python defining net(w), the output from the weights and inputs by name, in numpy
    // (numpy imported as np), and torch_net(w) the same over torch tensors (torch imported).
    std::string numpy, torch;

    // Weights and inputs in one map, as net(w) takes them.
    std::map<std::string, Array> oracleInputs() const;
};

struct ConformerSize {
    int frames = 250;  // 10 s of 40 ms encoder frames
    int width = 256, heads = 4, inner = 1024, kernel = 31, depth = 2;
    static ConformerSize small() { return {.frames = 23, .width = 32, .heads = 2, .inner = 64, .kernel = 7, .depth = 1}; }
};

struct LstmSize {
    int width = 640, layers = 2;  // a transducer's prediction network
    static LstmSize small() { return {.width = 48, .layers = 2}; }
};

struct ConvStackSize {
    int features = 80, channels = 256, frames = 400, layers = 4, kernel = 5;  // 4 s of 10 ms feature frames
    static ConvStackSize small() { return {.features = 10, .channels = 16, .frames = 37, .layers = 3, .kernel = 3}; }
};

// Input x [1, frames, width]; output y of the same shape.
Network writeConformer(const std::filesystem::path& bundle, const ConformerSize& size);
// Inputs x [1, 1, width] (the embedded token), h and c [layers, 1, width]; outputs y
// [1, 1, width] (tanh of the projection of the last layer's output), h_out and c_out.
Network writeLstmStep(const std::filesystem::path& bundle, const LstmSize& size);
// Input x [1, features, frames]; output y [1, channels, frames].
Network writeConvStack(const std::filesystem::path& bundle, const ConvStackSize& size);

}  // namespace miltest
