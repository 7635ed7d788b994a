/*
 * Turns a sequence of F0 values into an audio waveform, and a waveform into magnitudes and phases
 * per frame. Construction loads and checks the parameters, which both methods then only read.
 * waveform accumulates a phase for nine harmonics, interpolates it for each sample and mixes the
 * sines with the linear weights. spectrum pads its input and projects overlapping stretches of 20
 * samples onto the real and imaginary bases. The order of the floating-point operations is part of
 * the result, since regrouping them can change the last bits.
 */
#include "sonavel/tts/kokoro-ane/v3/kokoro-ane-v3-native-source.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "platform/files/files.hpp"
#include "platform/json/json-value.hpp"
#include "sonavel/tts/kokoro-ane/v3/kokoro-ane-v3-error.hpp"

namespace sonavel {
namespace {

constexpr float sampleRate = 24000.0f;
constexpr float twoPi = 6.2831855f;
// Has to remain the reciprocal of samplesPerF0, or sample positions in waveform would drift away
// from the F0 values they belong to.
constexpr float oneOver300 = 0.0033333334f;
constexpr float voicedNoise = 0.003f;
constexpr float unvoicedNoise = 0.033333335f;
constexpr float noiseFactor = 0.01f;
constexpr float sineAmplitude = 0.1f;
// Added under the square root, so a silent bin has magnitude 1e-7 instead of zero.
constexpr float magnitudeFloor = 1e-14f;

template <std::size_t N>
std::array<float, N> floats(const platform::JsonValue& value) {
    const auto& values = value.asArray();
    // The count is checked before the loop indexes values, so a short array is refused rather than
    // read past its end.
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

// One NaN or infinite parameter could spread through the sums into the output, so all are checked
// once at construction. The file constructor delegates to the other one and is covered as well.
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
    // The lower bound also protects c - 1 below, which would wrap around for an empty input.
    if (c < 1 || c > static_cast<std::size_t>(maximumF0Count) || !std::all_of(f0.begin(), f0.end(), [](float v) { return std::isfinite(v); })) {
        throw KokoroAneV3Error::invalidInput("Expected 1...4000 finite F0 frames");
    }
    // The running phase of each harmonic at each F0 value.
    constexpr int harmonics = 9;
    // Stored harmonic by harmonic: harmonic h at F0 index j lies at (h - 1) * c + j.
    std::vector<float> phases(harmonics * c);
    for (int h = 1; h <= harmonics; ++h) {
        float* phase = phases.data() + static_cast<std::size_t>(h - 1) * c;
        // Kept in double so that rounding does not build up over thousands of F0 values; only the
        // stored phase is narrowed to float.
        double running = 0.0;
        for (std::size_t j = 0; j < c; ++j) {
            const float ratio = (f0[j] * static_cast<float>(h)) / sampleRate;
            float sum = 0.0f;
            // The mean of this repeated addition can differ from ratio in its last bits, so
            // replacing it with ratio would alter the output slightly.
            for (int k = 0; k < samplesPerF0; ++k) sum += ratio;
            running += static_cast<double>(sum / static_cast<float>(samplesPerF0));
            // At 240 Hz the first harmonic advances 0.01 cycle per sample, so 300 samples add 3
            // cycles, about 18.85 radians. Phases are left unwrapped because neighbours are
            // interpolated linearly, and a wrap would look like a sudden jump.
            phase[j] = static_cast<float>(running) * twoPi * static_cast<float>(samplesPerF0);
        }
    }
    // Sample by sample: where it falls between two F0 values, then the harmonics in order.
    const std::size_t n = samplesPerF0 * c;
    std::vector<float> wave;
    wave.reserve(n);
    const float last = static_cast<float>(c - 1);
    for (std::size_t l = 0; l < c; ++l) {
        const float voiced = f0[l] > 10.0f ? 1.0f : 0.0f;
        // A constant offset for all samples of this F0 value: 0.00003 when voiced, about 0.000333
        // when not. Values of 10 or less count as unvoiced and silence the sines.
        const float noise = (voiced * voicedNoise + (1.0f - voiced) * unvoicedNoise) * noiseFactor;
        for (std::size_t k = samplesPerF0 * l; k < samplesPerF0 * (l + 1); ++k) {
            // Aligns sample centres with F0 centres. Sample 0 gives about -0.498 and is clamped to
            // 0; sample 450 gives about 1.0017, so i is 1 and t about 0.0017.
            float p = (static_cast<float>(k) + 0.5f) * oneOver300 - 0.5f;
            if (!(p < last)) p = last;
            if (p < 0.0f) p = 0.0f;
            const auto i = static_cast<std::size_t>(p);
            // At the last F0 value there is no neighbour, so next stays at c - 1 and the index
            // remains in range.
            const std::size_t next = std::min(i + 1, c - 1);
            const float t = p - static_cast<float>(i);
            float sum = parameters_.linearBias;
            for (std::size_t h = 0; h < harmonics; ++h) {
                const float* phase = phases.data() + h * c;
                const float sine = std::sin((1.0f - t) * phase[i] + t * phase[next]);
                sum += parameters_.linearWeights[h] * (noise + voiced * (sine * sineAmplitude));
            }
            wave.push_back(std::tanh(sum));
        }
    }
    return wave;
}

std::vector<float> KokoroAneV3NativeSource::spectrum(const std::vector<float>& waveform) const {
    const std::size_t n = waveform.size();
    if (n == 0 || !std::all_of(waveform.begin(), waveform.end(), [](float v) { return std::isfinite(v); })) {
        throw KokoroAneV3Error::invalidInput("Expected finite nonempty waveform");
    }
    // Half a frame of repeated edge samples on each side centres frame t on sample hop * t.
    constexpr std::size_t pad = 10;
    std::vector<float> padded;
    padded.reserve(n + 2 * pad);
    padded.insert(padded.end(), pad, waveform.front());
    padded.insert(padded.end(), waveform.begin(), waveform.end());
    padded.insert(padded.end(), pad, waveform.back());

    // Frame by frame, each of the 22 rows summed over the 20 taps in order into the output.
    const std::size_t frames = n / hop + 1;
    std::array<float, 2 * bins * frameLength> columns{};  // tap-major: the 22 rows of tap j together
    for (int b = 0; b < bins; ++b) {
        for (int j = 0; j < frameLength; ++j) {
            // Reorders the bases from bin-major to tap-major, so the inner loop below runs over
            // adjacent values. For bin 3 and tap 2, basis index 62 goes to column 47 for the real
            // part and 58 for the imaginary part.
            columns[static_cast<std::size_t>(j * 2 * bins + b)] = parameters_.realBasis[static_cast<std::size_t>(b * frameLength + j)];
            columns[static_cast<std::size_t>(j * 2 * bins + bins + b)] = parameters_.imagBasis[static_cast<std::size_t>(b * frameLength + j)];
        }
    }
    std::vector<float> out(2 * bins * frames);
    for (std::size_t t = 0; t < frames; ++t) {
        const float* frame = padded.data() + hop * t;
        std::array<float, 2 * bins> s{};
        for (std::size_t j = 0; j < static_cast<std::size_t>(frameLength); ++j) {
            const float x = frame[j];
            for (std::size_t r = 0; r < 2 * bins; ++r) s[r] += columns[j * 2 * bins + r] * x;
        }
        for (std::size_t b = 0; b < static_cast<std::size_t>(bins); ++b) {
            const float re = s[b];
            // The first and last bins are treated as purely real, so their phase is 0 or pi
            // according to the sign of re.
            const float im = (b == 0 || b == bins - 1) ? 0.0f : s[bins + b];
            // The output holds all magnitude rows first, then all phase rows, each row running
            // over the frames.
            out[b * frames + t] = std::sqrt(re * re + im * im + magnitudeFloor);
            out[(bins + b) * frames + t] = std::atan2(im, re);
        }
    }
    return out;
}

}  // namespace sonavel
