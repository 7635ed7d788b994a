/*
 * Forward and inverse real transforms are checked against sums written straight from the
 * definition, in double precision. The forward one is called both with the caller's arrays and on
 * the object's own, and the inverse is then fed by the forward one to show that the pair
 * round-trips. Other tests run separate objects of one length on several threads and check when
 * the FFTW library gets loaded.
 */
#include "platform/dsp/real-fft.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

// The DFT by its definition, in double precision.
std::vector<std::complex<double>> naiveDft(const std::vector<float>& x) {
    const std::size_t n = x.size();
    // Real input makes the upper bins conjugates of the lower ones, so n / 2 + 1 bins say
    // everything: 4 for length 7, 257 for length 512.
    std::vector<std::complex<double>> bins(n / 2 + 1);
    for (std::size_t k = 0; k < bins.size(); ++k) {
        for (std::size_t t = 0; t < n; ++t) {
            // Whole turns are taken off in integers before the angle is computed, which keeps it
            // small and exact. For n = 512, k = 256, t = 511 the product 130816 leaves 256, half a
            // turn, so the factor is -1.
            bins[k] += double(x[t]) * std::polar(1.0, -2 * std::numbers::pi * double(k * t % n) / double(n));
        }
    }
    return bins;
}

TEST(RealFft, MatchesTheDefinitionForAnyLength) {
    std::mt19937 random(3);
    std::uniform_real_distribution<float> sample(-1, 1);
    // The lengths take in the single sample, an odd prime, a power of two, and 400, which is even
    // but no power of two.
    for (std::size_t length : {1, 2, 7, 400, 512}) {
        SCOPED_TRACE(length);
        std::vector<float> x(length);
        for (float& v : x) v = sample(random);
        RealFft fft(length);
        ASSERT_EQ(fft.binCount(), length / 2 + 1);
        std::vector<std::complex<float>> bins(fft.binCount());
        fft.forward(x.data(), bins.data());
        auto expected = naiveDft(x);
        for (std::size_t k = 0; k < bins.size(); ++k) {
            // The allowed error grows with the root of the length, as the bins of random input do:
            // 0.002 at length 400.
            EXPECT_NEAR(bins[k].real(), expected[k].real(), 1e-4 * std::sqrt(double(length)));
            EXPECT_NEAR(bins[k].imag(), expected[k].imag(), 1e-4 * std::sqrt(double(length)));
        }
        // In the object's own arrays, twice over: the transform keeps its input.
        std::copy(x.begin(), x.end(), fft.input());
        // These bins must equal the copied-out ones exactly, with no tolerance. Had the first
        // round overwritten its input, the second would differ.
        for (int round = 0; round < 2; ++round) {
            const std::complex<float>* inPlace = fft.forward();
            for (std::size_t k = 0; k < bins.size(); ++k) ASSERT_EQ(inPlace[k], bins[k]) << "round " << round << ", bin " << k;
        }
        EXPECT_TRUE(std::equal(x.begin(), x.end(), fft.input()));
    }
    EXPECT_THROW(RealFft(0), std::invalid_argument);
}

TEST(RealFft, ObjectsOfOneLengthRunOnSeveralThreads) {
    std::vector<float> impulse(512, 0.0f);
    impulse[1] = 1.0f;
    std::vector<std::thread> threads;
    // Each thread counts in its own element, so no lock is needed; the counts are read only after
    // the joins.
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            RealFft fft(512);
            std::vector<std::complex<float>> bins(fft.binCount());
            for (int round = 0; round < 200; ++round) {
                fft.forward(impulse.data(), bins.data());
                // A unit impulse at 1 has magnitude 1 in every bin.
                for (const auto& bin : bins) wrong[t] += std::fabs(std::abs(bin) - 1.0f) > 1e-5f;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// The inverse by its definition over the full Hermitian spectrum, in double precision.
TEST(RealInverseFft, MatchesTheDefinitionAndUndoesTheForwardTransform) {
    std::mt19937 random(5);
    std::uniform_real_distribution<float> value(-1, 1);
    for (std::size_t length : {1, 2, 7, 400, 1280}) {
        SCOPED_TRACE(length);
        RealInverseFft inverse(length);
        ASSERT_EQ(inverse.binCount(), length / 2 + 1);
        std::vector<std::complex<float>> bins(inverse.binCount());
        // Bin 0 and the middle bin get imaginary parts too, which the inverse has to ignore, as
        // the sum below does.
        for (auto& bin : bins) bin = {value(random), value(random)};
        std::copy(bins.begin(), bins.end(), inverse.bins());
        const float* samples = inverse.inverse();
        for (std::size_t t = 0; t < length; ++t) {
            double expected = 0;
            for (std::size_t k = 0; k < length; ++k) {
                // Bins past the middle are read from their mirror and conjugated. At length 7
                // there are 4 bins, so k = 5 uses the conjugate of bin 2.
                const std::size_t folded = k < bins.size() ? k : length - k;
                std::complex<double> bin(bins[folded].real(), bins[folded].imag());
                // Bin 0 and the middle bin of an even length are real.
                if (folded == 0 || 2 * folded == length) bin = bin.real();
                if (k != folded) bin = std::conj(bin);
                expected += (bin * std::polar(1.0, 2 * std::numbers::pi * double(k * t % length) / double(length))).real();
            }
            EXPECT_NEAR(samples[t], expected, 1e-4 * std::sqrt(double(length))) << t;
        }

        std::vector<float> x(length);
        for (float& v : x) v = value(random);
        RealFft forward(length);
        // The forward transform writes straight into the inverse's own array, refilling it, so
        // nothing relies on the bins surviving the earlier inverse() call.
        forward.forward(x.data(), inverse.bins());
        samples = inverse.inverse();
        // Neither direction scales, so a round trip returns each sample multiplied by the length.
        for (std::size_t t = 0; t < length; ++t) EXPECT_NEAR(samples[t] / float(length), x[t], 1e-5) << t;
    }
    EXPECT_THROW(RealInverseFft(0), std::invalid_argument);
}

// A program that makes no transform does not load FFTW. Run in a fresh copy of this
// program, where no other test has made one yet: the first transform opens it and is right.
TEST(RealFftStart, OpensFftwOnlyForTheFirstTransform) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // RTLD_NOLOAD yields a handle only if the library is already in the process, so asking does
    // not load it.
    const auto loaded = [] { return ::dlopen("libfftw3f.so.3", RTLD_LAZY | RTLD_NOLOAD) != nullptr; };
    // The exit code tells which step failed: 1 loaded too early, 2 not loaded by the constructor,
    // 3 a wrong bin. The signal makes five turns in 400 samples, so bin 5 is about 200 and the
    // others about 0.
    EXPECT_EXIT(
        {
            if (loaded()) std::_Exit(1);
            std::vector<float> signal(400);
            for (std::size_t t = 0; t < signal.size(); ++t) signal[t] = float(std::cos(2 * std::numbers::pi * 5 * double(t) / 400.0));
            RealFft fft(signal.size());
            if (!loaded()) std::_Exit(2);
            std::vector<std::complex<float>> bins(fft.binCount());
            fft.forward(signal.data(), bins.data());
            const auto expected = naiveDft(signal);
            for (std::size_t k = 0; k < bins.size(); ++k)
                if (std::abs(std::complex<double>(bins[k]) - expected[k]) > 1e-3) std::_Exit(3);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform
