#include "sonavel/tts/kokoro-ane/v3/kokoro-ane-v3-native-source.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Core>

#include "platform/files/files.hpp"
#include "platform/json/json-value.hpp"
#include "sonavel/tts/kokoro-ane/v3/kokoro-ane-v3-error.hpp"

namespace sonavel {
namespace {

constexpr float sampleRate = 24000.0f;
constexpr float twoPi = 6.2831855f;
constexpr float oneOver300 = 0.0033333334f;
constexpr float voicedNoise = 0.003f;
constexpr float unvoicedNoise = 0.033333335f;
constexpr float noiseFactor = 0.01f;
constexpr float sineAmplitude = 0.1f;
constexpr float magnitudeFloor = 1e-14f;

template <std::size_t N>
std::array<float, N> floats(const platform::JsonValue& value) {
    const auto& values = value.asArray();
    if (values.size() != N) throw KokoroAneV3Error::invalidInput("Invalid native source parameters");
    std::array<float, N> out{};
    for (std::size_t k = 0; k < N; ++k) out[k] = values[k].asFloat();
    return out;
}

KokoroAneV3NativeSource::Parameters decoded(const std::filesystem::path& file) {
    const auto json = platform::JsonValue::parse(platform::readFileContents(file));
    // Read every key first, so that a missing or mistyped one is a decoding error.
    const auto& weights = json.at("linear_weights");
    const float bias = json.at("linear_bias").asFloat();
    const auto& real = json.at("real_basis");
    const auto& imag = json.at("imag_basis");
    for (const auto* array : {&weights, &real, &imag}) {
        for (const auto& value : array->asArray()) value.asFloat();
    }
    return {floats<9>(weights), bias, floats<220>(real), floats<220>(imag)};
}

void validate(const KokoroAneV3NativeSource::Parameters& p) {
    const auto finite = [](float v) { return std::isfinite(v); };
    if (!std::all_of(p.linearWeights.begin(), p.linearWeights.end(), finite) || !std::isfinite(p.linearBias) ||
        !std::all_of(p.realBasis.begin(), p.realBasis.end(), finite) || !std::all_of(p.imagBasis.begin(), p.imagBasis.end(), finite)) {
        throw KokoroAneV3Error::invalidInput("Invalid native source parameters");
    }
}

}  // namespace

KokoroAneV3NativeSource::KokoroAneV3NativeSource(const std::filesystem::path& parametersFile)
    : KokoroAneV3NativeSource(decoded(parametersFile)) {}

KokoroAneV3NativeSource::KokoroAneV3NativeSource(Parameters parameters) : parameters_(parameters) { validate(parameters_); }

std::vector<float> KokoroAneV3NativeSource::waveform(const std::vector<float>& f0) const {
    const std::size_t c = f0.size();
    if (c < 1 || c > static_cast<std::size_t>(maximumF0Count) || !std::all_of(f0.begin(), f0.end(), [](float v) { return std::isfinite(v); })) {
        throw KokoroAneV3Error::invalidInput("Expected 1...4000 finite F0 frames");
    }
    const std::size_t n = samplesPerF0 * c;
    std::vector<float> accumulator(n, parameters_.linearBias);
    std::vector<float> phase(c);
    std::vector<float> sine(n);

    for (int h = 1; h <= 9; ++h) {
        double running = 0.0;
        for (std::size_t j = 0; j < c; ++j) {
            const float ratio = (f0[j] * static_cast<float>(h)) / sampleRate;
            float sum = 0.0f;
            for (int k = 0; k < samplesPerF0; ++k) sum += ratio;
            running += static_cast<double>(sum / static_cast<float>(samplesPerF0));
            phase[j] = static_cast<float>(running) * twoPi * static_cast<float>(samplesPerF0);
        }
        const float last = static_cast<float>(c - 1);
        for (std::size_t k = 0; k < n; ++k) {
            float p = (static_cast<float>(k) + 0.5f) * oneOver300 - 0.5f;
            if (!(p < last)) p = last;
            if (p < 0.0f) p = 0.0f;
            const auto i = static_cast<std::size_t>(p);
            const std::size_t next = std::min(i + 1, c - 1);
            const float t = p - static_cast<float>(i);
            sine[k] = std::sin((1.0f - t) * phase[i] + t * phase[next]);
        }
        const float weight = parameters_.linearWeights[h - 1];
        for (std::size_t l = 0; l < c; ++l) {
            const float voiced = f0[l] > 10.0f ? 1.0f : 0.0f;
            const float noise = (voiced * voicedNoise + (1.0f - voiced) * unvoicedNoise) * noiseFactor;
            for (std::size_t k = samplesPerF0 * l; k < samplesPerF0 * (l + 1); ++k) {
                accumulator[k] += weight * (noise + voiced * (sine[k] * sineAmplitude));
            }
        }
    }
    for (float& value : accumulator) value = std::tanh(value);
    return accumulator;
}

std::vector<float> KokoroAneV3NativeSource::spectrum(const std::vector<float>& waveform) const {
    const std::size_t n = waveform.size();
    if (n == 0 || !std::all_of(waveform.begin(), waveform.end(), [](float v) { return std::isfinite(v); })) {
        throw KokoroAneV3Error::invalidInput("Expected finite nonempty waveform");
    }
    constexpr std::size_t pad = 10;
    std::vector<float> padded(n + 2 * pad);
    std::fill(padded.begin(), padded.begin() + pad, waveform.front());
    std::copy(waveform.begin(), waveform.end(), padded.begin() + pad);
    std::fill(padded.end() - pad, padded.end(), waveform.back());

    const std::size_t frames = n / hop + 1;
    using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    Matrix m(frameLength, frames);
    for (std::size_t j = 0; j < static_cast<std::size_t>(frameLength); ++j) {
        for (std::size_t t = 0; t < frames; ++t) m(j, t) = padded[hop * t + j];
    }
    Matrix basis(2 * bins, frameLength);
    for (int b = 0; b < bins; ++b) {
        for (int j = 0; j < frameLength; ++j) {
            basis(b, j) = parameters_.realBasis[b * frameLength + j];
            basis(bins + b, j) = parameters_.imagBasis[b * frameLength + j];
        }
    }
    const Matrix s = basis * m;

    std::vector<float> out(2 * bins * frames);
    for (int b = 0; b < bins; ++b) {
        for (std::size_t t = 0; t < frames; ++t) {
            const float re = s(b, t);
            const float im = (b == 0 || b == bins - 1) ? 0.0f : s(bins + b, t);
            out[b * frames + t] = std::sqrt(re * re + im * im + magnitudeFloor);
            out[(bins + b) * frames + t] = std::atan2(im, re);
        }
    }
    return out;
}

}  // namespace sonavel
