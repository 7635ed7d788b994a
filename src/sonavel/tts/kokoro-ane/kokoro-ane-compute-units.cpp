/*
 * Builds a table giving each of the seven stages its processors. Presets and named routings all
 * come from two helpers, one giving every stage the same units and one setting noise and tail
 * apart from the rest. The default routing depends on a system version, which callers pass in or
 * take from a process-wide value guarded by a mutex.
 */
#include "sonavel/tts/kokoro-ane/kokoro-ane-compute-units.hpp"

#include <cmath>
#include <mutex>

#include "sonavel/tts/kokoro-ane/kokoro-ane-synthesis-result.hpp"

namespace sonavel {
namespace {

using Units = platform::ComputeUnits;

struct ReportedVersion {
    std::mutex lock;
    std::optional<double> version;
};

// The function-local static is built on first use, safely even if threads race, so the setter and
// getter work during static initialisation too.
ReportedVersion& reported() {
    static ReportedVersion instance;
    return instance;
}

// The seven values fill the fields in declaration order; a field added to the struct but not here
// would silently keep its own default.
KokoroAneComputeUnits uniform(Units units) { return {units, units, units, units, units, units, units}; }

KokoroAneComputeUnits neuralEngineWithTail(Units tail) {
    auto units = uniform(Units::cpuAndNeuralEngine);
    units.noise = tail;
    units.tail = tail;
    return units;
}

}  // namespace

std::optional<double> reportedSystemVersion() {
    const std::lock_guard hold(reported().lock);
    return reported().version;
}

void setReportedSystemVersion(std::optional<double> version) {
    const std::lock_guard hold(reported().lock);
    reported().version = version;
}

KokoroAneComputeUnits KokoroAneComputeUnits::defaultUnits(std::optional<double> systemVersion) {
    // The version is floored first, so 26.9 counts as 26 and gives aneTailGpu, while 27.0 gives
    // aneTailCpu.
    return systemVersion && std::floor(*systemVersion) >= 27 ? aneTailCpu() : aneTailGpu();
}

KokoroAneComputeUnits KokoroAneComputeUnits::allAne() { return uniform(Units::cpuAndNeuralEngine); }
KokoroAneComputeUnits KokoroAneComputeUnits::cpuAndGpu() { return uniform(Units::cpuAndGPU); }
KokoroAneComputeUnits KokoroAneComputeUnits::cpuOnly() { return uniform(Units::cpuOnly); }
KokoroAneComputeUnits KokoroAneComputeUnits::aneTailGpu() { return neuralEngineWithTail(Units::cpuAndGPU); }
KokoroAneComputeUnits KokoroAneComputeUnits::aneTailCpu() { return neuralEngineWithTail(Units::cpuOnly); }

KokoroAneComputeUnits KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset preset, std::optional<double> systemVersion) {
    switch (preset) {
        case TtsComputeUnitPreset::default_: return defaultUnits(systemVersion);
        case TtsComputeUnitPreset::allAne: return allAne();
        case TtsComputeUnitPreset::cpuAndGpu: return cpuAndGpu();
        case TtsComputeUnitPreset::cpuOnly: return cpuOnly();
        case TtsComputeUnitPreset::aneTailGpu: return aneTailGpu();
    }
    // Reached only by a value outside the enumerators, which is treated like default_.
    return defaultUnits(systemVersion);
}

platform::ComputeUnits KokoroAneComputeUnits::of(KokoroAneStage stage) const {
    switch (stage) {
        case KokoroAneStage::albert: return albert;
        case KokoroAneStage::postAlbert: return postAlbert;
        case KokoroAneStage::alignment: return alignment;
        case KokoroAneStage::prosody: return prosody;
        case KokoroAneStage::noise: return noise;
        case KokoroAneStage::vocoder: return vocoder;
        case KokoroAneStage::tail: return tail;
    }
    return tail;
}

}  // namespace sonavel
