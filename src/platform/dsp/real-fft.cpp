#include "platform/dsp/real-fft.hpp"

#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include <fftw3.h>

#include "platform/host/shared-libraries.hpp"

namespace platform {
namespace {

// FFTW is opened by the first transform made rather than at every program start.
#define QUILLBAY_FFTW_FUNCTIONS(X)                                                                      \
    X(fftwf_malloc) X(fftwf_free) X(fftwf_plan_dft_r2c_1d) X(fftwf_plan_dft_c2r_1d) X(fftwf_execute_dft_r2c) \
    X(fftwf_execute_dft_c2r)

QUILLBAY_ENTRY_POINTS(Fftw, fftw, "libfftw3f", QUILLBAY_FFTW_FUNCTIONS, "libfftw3f.so.3")

struct FftwDeleter {
    void operator()(void* memory) const { fftw().fftwf_free(memory); }
};
template <class T>
using FftwArray = std::unique_ptr<T[], FftwDeleter>;

template <class T>
FftwArray<T> allocate(std::size_t count) {
    auto* memory = static_cast<T*>(fftw().fftwf_malloc(sizeof(T) * count));
    if (!memory) throw std::bad_alloc();
    return FftwArray<T>(memory);
}

// FFTW's planner is not thread-safe; executing a finished plan on new arrays is. Plans
// are measured once per length on arrays from fftwf_malloc, whose alignment every
// object's work arrays share, and kept for the life of the process.
fftwf_plan sharedPlan(std::size_t length, bool inverse) {
    static std::mutex lock;
    static std::map<std::pair<std::size_t, bool>, fftwf_plan> plans;
    std::lock_guard guard(lock);
    if (auto found = plans.find({length, inverse}); found != plans.end()) return found->second;
    auto real = allocate<float>(length);
    auto bins = allocate<fftwf_complex>(length / 2 + 1);
    fftwf_plan plan = inverse ? fftw().fftwf_plan_dft_c2r_1d(static_cast<int>(length), bins.get(), real.get(), FFTW_MEASURE)
                              : fftw().fftwf_plan_dft_r2c_1d(static_cast<int>(length), real.get(), bins.get(), FFTW_MEASURE);
    if (!plan) throw std::runtime_error("FFTW could not plan a transform of this length");
    plans.emplace(std::pair{length, inverse}, plan);
    return plan;
}

}  // namespace

struct RealFft::State {
    std::size_t length;
    fftwf_plan plan;
    FftwArray<float> input;
    FftwArray<fftwf_complex> output;
};

RealFft::RealFft(std::size_t length) {
    if (length == 0) throw std::invalid_argument("a transform needs at least one point");
    state_ = std::make_unique<State>(
        State{length, sharedPlan(length, false), allocate<float>(length), allocate<fftwf_complex>(length / 2 + 1)});
}

RealFft::~RealFft() = default;
RealFft::RealFft(RealFft&&) noexcept = default;
RealFft& RealFft::operator=(RealFft&&) noexcept = default;

std::size_t RealFft::length() const { return state_->length; }

void RealFft::forward(const float* input, std::complex<float>* output) {
    std::memcpy(state_->input.get(), input, sizeof(float) * state_->length);
    fftw().fftwf_execute_dft_r2c(state_->plan, state_->input.get(), state_->output.get());
    // std::complex<float> and fftwf_complex share their layout.
    std::memcpy(static_cast<void*>(output), state_->output.get(), sizeof(fftwf_complex) * binCount());
}

float* RealFft::input() { return state_->input.get(); }

const std::complex<float>* RealFft::forward() {
    // An out-of-place real-to-complex plan keeps its input (FFTW destroys it only for c2r).
    fftw().fftwf_execute_dft_r2c(state_->plan, state_->input.get(), state_->output.get());
    return reinterpret_cast<const std::complex<float>*>(state_->output.get());
}

struct RealInverseFft::State {
    std::size_t length;
    fftwf_plan plan;
    FftwArray<fftwf_complex> bins;
    FftwArray<float> output;
};

RealInverseFft::RealInverseFft(std::size_t length) {
    if (length == 0) throw std::invalid_argument("a transform needs at least one point");
    state_ = std::make_unique<State>(
        State{length, sharedPlan(length, true), allocate<fftwf_complex>(length / 2 + 1), allocate<float>(length)});
}

RealInverseFft::~RealInverseFft() = default;
RealInverseFft::RealInverseFft(RealInverseFft&&) noexcept = default;
RealInverseFft& RealInverseFft::operator=(RealInverseFft&&) noexcept = default;

std::size_t RealInverseFft::length() const { return state_->length; }

std::complex<float>* RealInverseFft::bins() { return reinterpret_cast<std::complex<float>*>(state_->bins.get()); }

const float* RealInverseFft::inverse() {
    // FFTW reads the imaginary parts of these bins only on some of its paths; they are 0 here.
    state_->bins[0][1] = 0.0f;
    if (state_->length % 2 == 0) state_->bins[state_->length / 2][1] = 0.0f;
    fftw().fftwf_execute_dft_c2r(state_->plan, state_->bins.get(), state_->output.get());
    return state_->output.get();
}

}  // namespace platform
