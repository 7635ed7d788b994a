#pragma once
// On which processors each of the seven Kokoro stages runs, with the routings the engine
// supports. The version 3 chain accepts only default, aneTailGpu and aneTailCpu, and takes its
// fast decoder exactly when the tail runs on CPU and GPU.

#include <optional>

#include "platform/ml/model.hpp"
#include "sonavel/tts/shared/tts-compute-unit-preset.hpp"

namespace sonavel {

enum class KokoroAneStage;

// The operating system's reported version, for choices that follow the desktop platform's
// releases. This system reports none; tests set one.
std::optional<double> reportedSystemVersion();
void setReportedSystemVersion(std::optional<double> version);

struct KokoroAneComputeUnits {
    using Units = platform::ComputeUnits;

    Units albert = Units::cpuAndNeuralEngine;
    Units postAlbert = Units::cpuAndNeuralEngine;
    Units alignment = Units::cpuAndNeuralEngine;
    Units prosody = Units::cpuAndNeuralEngine;
    Units noise = Units::cpuAndGPU;
    Units vocoder = Units::cpuAndNeuralEngine;
    Units tail = Units::cpuAndGPU;

    // aneTailGpu below major version 27 (or without a reported version), aneTailCpu from 27 on.
    static KokoroAneComputeUnits defaultUnits(std::optional<double> systemVersion = reportedSystemVersion());
    static KokoroAneComputeUnits allAne();
    static KokoroAneComputeUnits cpuAndGpu();
    static KokoroAneComputeUnits cpuOnly();
    static KokoroAneComputeUnits aneTailGpu();
    static KokoroAneComputeUnits aneTailCpu();
    static KokoroAneComputeUnits fromPreset(TtsComputeUnitPreset preset, std::optional<double> systemVersion = reportedSystemVersion());

    // The processors one stage runs on.
    Units of(KokoroAneStage stage) const;

    bool operator==(const KokoroAneComputeUnits&) const = default;
};

}  // namespace sonavel
