#pragma once
// The catalogue of model repositories on the hub: where each one lies remotely (repository,
// sub-folder, revision) and under which folder of the models directory it is kept. The
// folder names are a stored layout: caches written earlier are found only by them.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace sonavel {

enum class Repo {
    cuaS1Forms,
    vad,
    localVqe,
    parakeetV3,
    parakeetRedux,
    parakeetUltra,
    phonon2,
    phonon25,
    bark3,
    bark3Clean,
    parakeetV2,
    parakeetCtc110m,
    parakeetCtc06b,
    senseVoiceSmall,
    nemotron35TranscribeLite,
    lfm3Audio,
    lfm3AudioCoreAI,
    campPlus,
    fsmnVad,
    paraformerLargeZh,
    parakeetJa,
    parakeetEou160,
    parakeetEou320,
    parakeetEou1280,
    nemotronStreaming2240,
    nemotronStreaming1120,
    nemotronStreaming560,
    parakeetUnified,
    nemotronUnified,
    nemotronMultilingual,
    diarizer,
    kokoro,
    kokoroAne,
    kokoroAneZh,
    kokoroAneJa,
    sortformer,
    nemotron3Diarization,
    lseendAmi,
    lseendCallHome,
    lseendDihard2,
    lseendDihard3,
    pocketTts,
    multilingualG2p,
    parakeetTdtCtc110m,
    cohereTranscribeCoreml,
    canary1bV2,
    styletts2,
    supertonic3,
    neuTts,
    luxtts,
    redudovMicro,
    redudovNano,
    dadedidInt8,
    dadedidFp32,
    dadedidV12Int8,
    dadedidV12Fp32,
    chatterbox,
    chatterboxNano,
};

inline constexpr std::string_view hubOrganisation = "Corvanta";
// The organisation of the one repository (phonon25) that is not under hubOrganisation.
inline constexpr std::string_view secondHubOrganisation = "CorvantaLabs";

// Every case, in catalogue order.
const std::array<Repo, 58>& allRepos();

// The case whose raw value is exactly the text (letter case included), or none.
std::optional<Repo> repoFromRawValue(std::string_view rawValue);

// Identity as text: the organisation, "/" and the name (two cases add their sub-folder).
const std::string& rawValue(Repo repo);
// The repository's name without the organisation, for most sub-folder cases with "/" and the sub-folder.
const std::string& name(Repo repo);
// The hub repository: organisation, "/" and repository name, never a sub-folder.
const std::string& remotePath(Repo repo);
// The folder inside the remote repository that holds the files; none for the top level.
const std::optional<std::string>& subPath(Repo repo);
// The folder below the models directory; may hold "/" for nested folders.
const std::string& folderName(Repo repo);
// The hub revision the files are fetched from: a branch or a pinned commit.
const std::string& revision(Repo repo);

}  // namespace sonavel
