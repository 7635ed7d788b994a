/*
 * Computes log-mel spectrograms from float samples and builds the mel filter banks they need. The
 * constructor checks the configuration, then prepares the window and a compact form of the bank
 * holding each band's non-zero stretch. The flat variants share one routine that reads each frame
 * through a virtual zero-padded, pre-emphasised view of the input, windows it into the transform's
 * input, takes the power spectrum, and writes one log value per band in either memory layout. They
 * reuse the object's scratch, so calls on one object must not overlap; the batch variant allocates
 * its own scratch and leaves the object unchanged.
 */
#include "sonavel/shared/audio-mel-spectrogram.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>

namespace sonavel {
namespace {

// The Slaney mel scale: linear below 1 kHz, logarithmic above; single precision throughout.
constexpr float fSp = 200.0f / 3.0f;
constexpr float minLogHz = 1000.0f;
// 1000 / (200 / 3) = 15, the mel value at which the linear and logarithmic parts meet.
constexpr float minLogMel = minLogHz / fSp;
// Natural logarithm of the frequency ratio per mel above the break: 27 mels multiply the frequency
// by 6.4, so mel 15 + 27 = 42 lies at 6400 Hz.
float logStep() { return std::log(6.4f) / 27.0f; }

float hzToMel(float hz) { return hz >= minLogHz ? std::log(hz / minLogHz) / logStep() + minLogMel : hz / fSp; }
float melToHz(float mel) { return mel >= minLogMel ? std::exp((mel - minLogMel) * logStep()) * minLogHz : mel * fSp; }

// The denominator sets where the cosine closes. For length 4 the symmetric form divides by 3 and
// gives 0, 0.75, 0.75, 0; the periodic form divides by 4 and gives 0, 0.5, 1, 0.5. A symmetric
// window of length 1 would divide by zero, so it keeps its initial value of 1.
std::vector<float> hannWindow(int length, bool periodic) {
    constexpr float twoPi = 6.2831855f;
    const int denominator = periodic ? length : length - 1;
    std::vector<float> window(length, 1.0f);
    if (denominator == 0) return window;
    for (int n = 0; n < length; ++n) {
        window[n] = (1.0f - std::cos((float(n) * twoPi) / float(denominator))) * 0.5f;
    }
    return window;
}

// Lays nMels + 2 edges evenly in mel and converts them back to Hz. Band b rises from edge b to
// edge b + 1 and falls to edge b + 2, so neighbouring triangles overlap by half their edges.
std::vector<std::vector<float>> slaneyFilterbank(int nFFT, int nMels, int sampleRate, float fMin, float fMax) {
    const int bins = nFFT / 2 + 1;
    const float melMin = hzToMel(fMin);
    const float melMax = hzToMel(fMax);
    std::vector<float> edges(nMels + 2);
    for (int k = 0; k < nMels + 2; ++k) {
        edges[k] = melToHz(melMin + ((melMax - melMin) * float(k)) / float(nMels + 1));
    }
    std::vector<float> frequencies(bins);
    // Bin centres in Hz: at 16000 Hz and a DFT length of 512, bin 1 lies at 31.25 Hz and bin 256
    // at 8000 Hz.
    for (int j = 0; j < bins; ++j) frequencies[j] = (float(sampleRate) * float(j)) / float(nFFT);

    std::vector<std::vector<float>> bank(nMels, std::vector<float>(bins, 0.0f));
    for (int band = 0; band < nMels; ++band) {
        const float left = edges[band], centre = edges[band + 1], right = edges[band + 2];
        // A triangle of this height over right - left Hz has area 1, so wide high bands get lower
        // peaks than narrow low ones.
        const float enorm = 2.0f / (right - left);  // Slaney area normalisation
        for (int j = 0; j < bins; ++j) {
            const float f = frequencies[j];
            // The strict upper bound sends a bin exactly at the centre to the falling side, where
            // it gets the full height. It also means centre > left whenever this division runs.
            if (left <= f && f < centre) {
                bank[band][j] = (enorm * (f - left)) / (centre - left);
            } else if (centre <= f && f <= right) {
                bank[band][j] = (enorm * (right - f)) / (right - centre);
            }
        }
    }
    return bank;
}

// Real is the type in which edges, bin positions and slopes are worked out; rounding to float
// happens once, when a weight is stored. Changing the type can shift weights slightly, so the
// caller picks it explicitly.
template <typename Real>
std::vector<float> htkFilterbankIn(int nFFT, int nMels, int sampleRate, Real fMin, Real fMax) {
    const auto mel = [](Real f) { return Real(2595) * std::log10(Real(1) + f / Real(700)); };
    const auto hz = [](Real m) { return Real(700) * (std::pow(Real(10), m / Real(2595)) - Real(1)); };
    const std::size_t bins = std::size_t(nFFT) / 2 + 1;
    const Real binWidth = Real(sampleRate) / Real(nFFT);
    const Real melLo = mel(fMin), melHi = mel(fMax);
    std::vector<Real> edges(std::size_t(nMels) + 2);
    for (std::size_t i = 0; i < edges.size(); ++i) edges[i] = hz(melLo + (melHi - melLo) * (Real(i) / Real(nMels + 1)));
    std::vector<float> weights(std::size_t(nMels) * bins, 0.0f);
    for (std::size_t m = 0; m < std::size_t(nMels); ++m) {
        const Real lo = edges[m], mid = edges[m + 1], hi = edges[m + 2];
        for (std::size_t k = 0; k < bins; ++k) {
            const Real f = Real(k) * binWidth;
            Real weight = 0;
            if (f < lo || f > hi) {
                weight = 0;
            } else if (f <= mid) {
                // With mid equal to lo, a bin landing exactly on both would give 0 / 0; the test
                // turns that into 0. The falling side is guarded in the same way.
                weight = mid - lo > 0 ? (f - lo) / (mid - lo) : Real(0);
            } else {
                weight = hi - mid > 0 ? (hi - f) / (hi - mid) : Real(0);
            }
            weights[m * bins + k] = float(std::max(weight, Real(0)));
        }
    }
    return weights;
}

// Runs before anything is sized from the configuration, and the first broken limit throws. padTo
// is not checked here because the constructor raises it to at least 1. The bank's size is
// multiplied as size_t so that large values do not overflow int.
void validate(const AudioMelSpectrogram::Configuration& c) {
    auto require = [](bool holds, const char* what) {
        if (!holds) throw std::invalid_argument(what);
    };
    require(c.sampleRate > 0, "the sample rate must be positive");
    require(c.nMels >= 1, "at least one mel band is needed");
    require(c.nFFT >= 1, "the DFT length must be positive");
    require(c.hopLength >= 1, "the hop length must be at least 1");
    require(c.winLength >= 1 && c.winLength <= c.nFFT, "the window length must lie between 1 and the DFT length");
    require(!c.window || int(c.window->size()) == c.winLength, "a given window must hold winLength values");
    require(!c.filterbank || c.filterbank->size() == std::size_t(c.nMels) * std::size_t(c.nFFT / 2 + 1),
            "a given filter bank must hold nMels × (nFFT / 2 + 1) weights");
}

// Zeros around the (pre-emphasised) samples, read in place: x(pad + m) = audio[m] - preemph ×
// audio[m - 1], the sample before the first being lastAudioSample.
class PaddedSignal {
public:
    // Keeps a view of the samples, not a copy: the audio must outlive this object.
    PaddedSignal(std::span<const float> audio, float lastAudioSample, std::size_t pad, float preemph)
        : audio_(audio), last_(lastAudioSample), pad_(std::ptrdiff_t(pad)), preemph_(preemph) {}
    // Signed, like the other positions here, because subtracting the padding from a start can give
    // a negative index.
    std::ptrdiff_t length() const { return std::ssize(audio_) + 2 * pad_; }

    // x(start + k) × window[k] for k below n.
    void windowed(std::ptrdiff_t start, std::ptrdiff_t n, const float* window, float* out) const {
        const std::ptrdiff_t first = start - pad_;
        // The fast path needs the whole window inside the audio. It starts at index 1 rather than
        // 0 because pre-emphasis reads a[k - 1], and the sample before audio[0] is held in last_.
        if (first >= 1 && first + n <= std::ssize(audio_)) {
            const float* a = audio_.data() + first;
            if (preemph_ == 0) {
                for (std::ptrdiff_t k = 0; k < n; ++k) out[k] = a[k] * window[k];
            } else {
                for (std::ptrdiff_t k = 0; k < n; ++k) out[k] = (a[k] - preemph_ * a[k - 1]) * window[k];
            }
            return;
        }
        // Windows that touch the padding or the first sample go value by value through at(), which
        // handles both edges.
        for (std::ptrdiff_t k = 0; k < n; ++k) out[k] = at(start + k) * window[k];
    }

private:
    float at(std::ptrdiff_t i) const {
        const std::ptrdiff_t m = i - pad_;
        // Padding yields plain zero with no pre-emphasis, so the first position after the audio
        // does not pick up the last sample.
        if (m < 0 || m >= std::ssize(audio_)) return 0.0f;
        if (preemph_ == 0) return audio_[std::size_t(m)];
        return audio_[std::size_t(m)] - (m == 0 ? last_ : audio_[std::size_t(m - 1)]) * preemph_;
    }

    std::span<const float> audio_;
    float last_;
    std::ptrdiff_t pad_;
    float preemph_;
};

}  // namespace

// For single precision the frequency limits are narrowed first, so the whole calculation runs in
// float.
std::vector<float> htkFilterbank(int nFFT, int nMels, int sampleRate, double fMin, double fMax, FilterbankPrecision precision) {
    if (precision == FilterbankPrecision::single) return htkFilterbankIn<float>(nFFT, nMels, sampleRate, float(fMin), float(fMax));
    return htkFilterbankIn<double>(nFFT, nMels, sampleRate, fMin, fMax);
}

struct AudioMelSpectrogram::Scratch {
    // Must be declared before frame: members are initialised in declaration order, and frame is
    // taken from this transform.
    platform::RealFft fft;
    float* frame;  // the transform's own input, nFFT values
    std::vector<float> powerSpec;

    Scratch(int nFFT) : fft(std::size_t(nFFT)), frame(fft.input()), powerSpec(nFFT / 2 + 1, 0.0f) {
        std::fill(frame, frame + nFFT, 0.0f);
    }

    // powerSpec[k] = re² + im² of the unscaled DFT of frame.
    void powerSpectrum() {
        // Callers zero the part of the frame outside the window just once, so they rely on the
        // transform leaving its input intact.
        const std::complex<float>* spectrum = fft.forward();
        for (std::size_t k = 0; k < powerSpec.size(); ++k) {
            float realSquared = spectrum[k].real() * spectrum[k].real();
            float imagSquared = spectrum[k].imag() * spectrum[k].imag();
            powerSpec[k] = realSquared + imagSquared;
        }
    }
};

AudioMelSpectrogram::AudioMelSpectrogram() : AudioMelSpectrogram(Configuration{}) {}

AudioMelSpectrogram::AudioMelSpectrogram(Configuration configuration) : config_(std::move(configuration)) {
    // Must come first: the row slicing and buffer sizes below assume the limits it enforces.
    validate(config_);
    config_.padTo = std::max(config_.padTo, 1);
    fMax_ = float(config_.sampleRate) * 0.5f;
    hannWindow_ = config_.window ? *config_.window : hannWindow(config_.winLength, config_.windowPeriodic);
    const int bins = config_.nFFT / 2 + 1;
    if (config_.filterbank) {
        for (int band = 0; band < config_.nMels; ++band) {
            auto row = config_.filterbank->begin() + std::ptrdiff_t(band) * bins;
            melFilterbank_.emplace_back(row, row + bins);
        }
    } else {
        melFilterbank_ = slaneyFilterbank(config_.nFFT, config_.nMels, config_.sampleRate, fMin_, fMax_);
    }
    for (int band = 0; band < config_.nMels; ++band) {
        const auto& row = melFilterbank_[band];
        const auto nonZero = [](float weight) { return weight != 0.0f; };
        const auto first = std::find_if(row.begin(), row.end(), nonZero);
        // The base of the reverse hit is one past the last non-zero weight. A row 0, 0, 0.5, 0,
        // 0.2, 0 gives first 2 and end 5, so three weights are kept, the inner zero included. For
        // an all-zero row first is the row's end and the base its beginning; max then makes the
        // span empty instead of negative.
        const auto end = std::max(first, std::find_if(row.rbegin(), row.rend(), nonZero).base());
        // The offset is the size of bandWeights_ before this band is appended, so the push must
        // precede the insert.
        bandSpans_.push_back({std::size_t(first - row.begin()), bandWeights_.size(), std::size_t(end - first)});
        bandWeights_.insert(bandWeights_.end(), first, end);
    }
    // The copies are kept once, in the fields above.
    config_.window.reset();
    config_.filterbank.reset();
    scratch_ = std::make_unique<Scratch>(config_.nFFT);
}

// Defined here because Scratch is complete only in this file, and unique_ptr needs the full type
// to delete it.
AudioMelSpectrogram::~AudioMelSpectrogram() = default;
// Scratch stays at its heap address, so its frame pointer survives the move. The source is left
// without scratch and must not compute again until it is assigned to.
AudioMelSpectrogram::AudioMelSpectrogram(AudioMelSpectrogram&&) noexcept = default;
AudioMelSpectrogram& AudioMelSpectrogram::operator=(AudioMelSpectrogram&&) noexcept = default;

// A silent or empty band has energy 0, so the floor must be positive for a finite result. Both
// modes then give log(floor), about -16.64 for 2^-24. At an energy equal to that floor, additive
// gives about -15.94 and clamped still -16.64.
float AudioMelSpectrogram::logOf(float energy) const {
    return config_.logFloorMode == LogFloorMode::additive ? std::log(energy + config_.logFloor)
                                                          : std::log(std::max(energy, config_.logFloor));
}

// The log-mel values of the scratch frame, band b written at into[b × bandStride].
void AudioMelSpectrogram::logMelOfFrame(float* into, std::size_t bandStride) {
    Scratch& s = *scratch_;
    s.powerSpectrum();
    logBandEnergies(s.powerSpec, into, bandStride);
}

// Each bin feeds at most two triangles: only the span of a band's non-zero weights counts.
void AudioMelSpectrogram::logBandEnergies(const std::vector<float>& powerSpec, float* into, std::size_t bandStride) const {
    for (std::size_t band = 0; band < bandSpans_.size(); ++band) {
        const BandSpan& span = bandSpans_[band];
        const float* weights = bandWeights_.data() + span.weightsAt;
        const float* power = powerSpec.data() + span.firstBin;
        float energy = 0;
        for (std::size_t k = 0; k < span.count; ++k) energy += weights[k] * power[k];
        into[band * bandStride] = logOf(energy);
    }
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlat(std::span<const float> audio, float lastAudioSample) {
    return computeFrames(audio, lastAudioSample, PaddingMode::center, std::nullopt, true);
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlatTransposed(std::span<const float> audio,
                                                                           float lastAudioSample,
                                                                           PaddingMode paddingMode,
                                                                           std::optional<int> expectedFrameCount) {
    return computeFrames(audio, lastAudioSample, paddingMode, expectedFrameCount, false);
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFrames(std::span<const float> audio, float lastAudioSample,
                                                                   PaddingMode paddingMode,
                                                                   std::optional<int> expectedFrameCount,
                                                                   bool bandMajor) {
    const std::ptrdiff_t count = std::ssize(audio);
    const int nFFT = config_.nFFT, hop = config_.hopLength, win = config_.winLength;
    // With the default sizes, 16000 samples give (16000 + 512 - 400) / 160 + 1 = 101 centred
    // frames, or (16000 - 512) / 160 + 1 = 97 pre-padded ones.
    const std::ptrdiff_t natural = paddingMode == PaddingMode::center
                                       ? ((count + 2 * (nFFT / 2)) - win) / hop + 1
                                       : std::max<std::ptrdiff_t>(0, (count - nFFT) / hop + 1);
    const std::ptrdiff_t frames = expectedFrameCount ? *expectedFrameCount : natural;
    // The empty check is needed besides the count: centre padding alone would give (512 - 400) /
    // 160 + 1 = 1 frame for no audio.
    if (frames <= 0 || audio.empty()) return {std::vector<float>(config_.nMels, 0.0f), 0, 1};

    const std::ptrdiff_t padTo = config_.padTo;
    // Rounds up to a multiple of padTo: 101 frames with padTo 16 become 112.
    const std::ptrdiff_t numFrames = padTo * ((frames + padTo - 1) / padTo);
    const std::size_t pad = paddingMode == PaddingMode::center ? std::size_t(nFFT / 2) : 0;
    const PaddedSignal x(audio, lastAudioSample, pad, config_.preemph);
    const std::ptrdiff_t length = x.length();
    const std::ptrdiff_t offset = (nFFT - win) / 2;  // the window sits in the middle of the DFT frame

    // The frames added by rounding keep this 0. Expected frames lying past the signal differ: they
    // are computed from silence and hold the log of the floor.
    std::vector<float> mel(std::size_t(numFrames) * config_.nMels, 0.0f);
    // Only the window's part of the frame is ever written: the zeros around it stay.
    float* frame = scratch_->frame;
    std::fill(frame, frame + nFFT, 0.0f);
    for (std::ptrdiff_t t = 0; t < frames; ++t) {
        const std::ptrdiff_t start = t * hop + offset;
        // Samples left under the window: fewer than win near the end, and 0 once the start is past
        // the signal.
        const std::ptrdiff_t n = std::clamp<std::ptrdiff_t>(length - start, 0, win);
        x.windowed(start, n, hannWindow_.data(), frame + offset);
        // Clears what the previous frame left behind when this window is cut short.
        std::fill(frame + offset + n, frame + offset + win, 0.0f);
        if (bandMajor) {
            // The stride is numFrames, not frames, so each band's row ends with its own padding;
            // in the other layout the padding is whole frames at the end.
            logMelOfFrame(mel.data() + t, std::size_t(numFrames));
        } else {
            logMelOfFrame(mel.data() + std::size_t(t) * config_.nMels, 1);
        }
    }
    return {std::move(mel), int(frames), int(numFrames)};
}

AudioMelSpectrogram::BatchResult AudioMelSpectrogram::compute(std::span<const float> audio) const {
    const std::ptrdiff_t count = std::ssize(audio);
    const int nFFT = config_.nFFT, hop = config_.hopLength, win = config_.winLength;
    // Integer division truncates toward zero, so an input short by less than one hop still gives a
    // frame: 300 samples with window 400 and hop 160 give -100 / 160 = 0, plus 1. The index test
    // below fills that frame's last 100 values with zeros.
    const std::ptrdiff_t frames = (count - win) / hop + 1;
    if (frames <= 0) return {};

    // Fresh arrays: this variant may run beside the flat ones.
    Scratch s(nFFT);
    std::vector<std::vector<float>> rows(config_.nMels, std::vector<float>(frames, 0.0f));
    std::vector<float> column(config_.nMels);
    for (std::ptrdiff_t t = 0; t < frames; ++t) {
        for (std::ptrdiff_t k = 0; k < win; ++k) {
            const std::ptrdiff_t index = t * hop + k;
            // The window sits at the start of the DFT frame; the values from win on keep the zeros
            // set by the Scratch constructor.
            s.frame[k] = index < count ? audio[index] * hannWindow_[k] : 0.0f;
        }
        s.powerSpectrum();
        logBandEnergies(s.powerSpec, column.data(), 1);
        for (int band = 0; band < config_.nMels; ++band) rows[band][t] = column[band];
    }
    BatchResult result;
    result.mel.push_back(std::move(rows));
    result.melLength = int(frames);
    return result;
}

}  // namespace sonavel
