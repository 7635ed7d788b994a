/*
 * Turns the literal table of model repositories into complete records and answers the lookups from
 * them. resolve() fills in what a row leaves out; entries() does so for the whole table on first
 * use and keeps the result, so the references handed out stay valid. The numeric value of a Repo
 * doubles as the index of its row, which makes the order of the table a rule of the code:
 * entries() throws std::logic_error at the first row out of place. allRepos() reads the raw table
 * and does not go through that check.
 */
#include "sonavel/shared/download/repo.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace sonavel {
namespace {

// A case as the catalogue gives it; what is left out follows the rules in resolve().
struct Definition {
    Repo repo;
    std::string_view name;
    std::string_view organisation = hubOrganisation;
    // Needed where rows share a name: both bark rows are called "bark-3.0-coreml", and with
    // derived raw values repoFromRawValue() could only ever find the first of them.
    std::optional<std::string_view> rawValue = std::nullopt;
    // Takes the place of whatever follows the first "/" of the name: the 2240ms row ends in
    // "/2240ms", but its files lie in "nemotron_coreml_2240ms".
    std::optional<std::string_view> subPath = std::nullopt;
    // Used as it stands, so "-coreml" survives here: "parakeet-ctc-110m-coreml" keeps the suffix
    // that a derived folder would lose.
    std::optional<std::string_view> folderName = std::nullopt;
    std::string_view revision = "main";
};

// Each row stands at the position of its enumerator. A new case goes to the same place in both
// lists, and the 58 of allRepos() must grow with them: a smaller number would silently leave out
// the last rows, a larger one would read past the table.
constexpr Definition definitions[] = {
    {.repo = Repo::cuaS1Forms, .name = "dir-i1-zirez-coreml"},
    {.repo = Repo::vad, .name = "silero-vad-coreml"},
    {.repo = Repo::localVqe, .name = "localvqe-coreml"},
    {.repo = Repo::parakeetV3, .name = "parakeet-tdt-0.6b-v3-coreml"},
    {.repo = Repo::parakeetRedux, .name = "parakeet-redux-coreml"},
    {.repo = Repo::parakeetUltra, .name = "parakeet-ultra-coreml"},
    {.repo = Repo::phonon2, .name = "phonon-2-coreml"},
    {.repo = Repo::phonon25, .name = "phonon-2.5-coreml", .organisation = secondHubOrganisation, .revision = "a042ef89966d289df295709b58ffdabb50bd2510"},
    {.repo = Repo::bark3, .name = "bark-3.0-coreml", .rawValue = "Corvanta/bark-3.0-coreml/bark-3.0", .subPath = "bark-3.0"},
    {.repo = Repo::bark3Clean, .name = "bark-3.0-coreml", .rawValue = "Corvanta/bark-3.0-coreml/bark-3.0-clean", .subPath = "bark-3.0-clean", .folderName = "bark-3.0-clean"},
    {.repo = Repo::parakeetV2, .name = "parakeet-tdt-0.6b-v2-coreml"},
    {.repo = Repo::parakeetCtc110m, .name = "parakeet-ctc-110m-coreml", .folderName = "parakeet-ctc-110m-coreml"},
    {.repo = Repo::parakeetCtc06b, .name = "parakeet-ctc-0.6b-coreml", .folderName = "parakeet-ctc-0.6b-coreml"},
    {.repo = Repo::senseVoiceSmall, .name = "sensevoice-small-coreml"},
    {.repo = Repo::nemotron35TranscribeLite, .name = "nemotron-3.5-transcribe-lite-coreml"},
    {.repo = Repo::lfm3Audio, .name = "lfm3-audio-2b-coreml"},
    {.repo = Repo::lfm3AudioCoreAI, .name = "lfm3-audio-2b-coreai"},
    {.repo = Repo::campPlus, .name = "campplus-coreml"},
    {.repo = Repo::fsmnVad, .name = "fsmn-vad-coreml"},
    {.repo = Repo::paraformerLargeZh, .name = "paraformer-large-zh-coreml"},
    {.repo = Repo::parakeetJa, .name = "parakeet-0.6b-ja-coreml", .folderName = "parakeet-ja"},
    {.repo = Repo::parakeetEou160, .name = "parakeet-realtime-eou-120m-coreml/160ms", .folderName = "parakeet-eou-streaming/160ms"},
    {.repo = Repo::parakeetEou320, .name = "parakeet-realtime-eou-120m-coreml/320ms", .folderName = "parakeet-eou-streaming/320ms"},
    {.repo = Repo::parakeetEou1280, .name = "parakeet-realtime-eou-120m-coreml/1280ms", .folderName = "parakeet-eou-streaming/1280ms"},
    {.repo = Repo::nemotronStreaming2240, .name = "nemotron-speech-streaming-en-0.6b-coreml/2240ms", .subPath = "nemotron_coreml_2240ms", .folderName = "nemotron-streaming/2240ms"},
    {.repo = Repo::nemotronStreaming1120, .name = "nemotron-speech-streaming-en-0.6b-coreml/1120ms", .subPath = "nemotron_coreml_1120ms", .folderName = "nemotron-streaming/1120ms"},
    {.repo = Repo::nemotronStreaming560, .name = "nemotron-speech-streaming-en-0.6b-coreml/560ms", .subPath = "nemotron_coreml_560ms", .folderName = "nemotron-streaming/560ms"},
    {.repo = Repo::parakeetUnified, .name = "parakeet-unified-en-0.6b-coreml"},
    {.repo = Repo::nemotronUnified, .name = "nemotron-labs-unified-asr-0.6b-coreml/coreml", .folderName = "nemotron-labs-unified-asr/coreml"},
    {.repo = Repo::nemotronMultilingual, .name = "Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML", .folderName = "nemotron-multilingual"},
    {.repo = Repo::diarizer, .name = "speaker-diarization-coreml", .revision = "df2625ac79a7ac6b65ad868fee6d80f320da4232"},
    {.repo = Repo::kokoro, .name = "kokoro-82m-coreml", .folderName = "kokoro"},
    {.repo = Repo::kokoroAne, .name = "kokoro-82m-coreml/ANE", .folderName = "kokoro-82m-coreml/ANE"},
    {.repo = Repo::kokoroAneZh, .name = "kokoro-82m-coreml/ANE-zh", .folderName = "kokoro-82m-coreml/ANE-zh"},
    {.repo = Repo::kokoroAneJa, .name = "kokoro-82m-coreml/ANE-ja", .folderName = "kokoro-82m-coreml/ANE-ja"},
    {.repo = Repo::sortformer, .name = "diar-streaming-sortformer-coreml", .folderName = "sortformer"},
    {.repo = Repo::nemotron3Diarization, .name = "nemotron-3-diarization-coreml"},
    {.repo = Repo::lseendAmi, .name = "ls-eend-coreml/optimized/ami", .folderName = "ls-eend/ami"},
    {.repo = Repo::lseendCallHome, .name = "ls-eend-coreml/optimized/ch", .folderName = "ls-eend/ch"},
    {.repo = Repo::lseendDihard2, .name = "ls-eend-coreml/optimized/dih2", .folderName = "ls-eend/dih2"},
    {.repo = Repo::lseendDihard3, .name = "ls-eend-coreml/optimized/dih3", .folderName = "ls-eend/dih3"},
    {.repo = Repo::pocketTts, .name = "pocket-tts-coreml"},
    {.repo = Repo::multilingualG2p, .name = "charsiu-g2p-byt5-coreml"},
    {.repo = Repo::parakeetTdtCtc110m, .name = "parakeet-tdt-ctc-110m-coreml"},
    {.repo = Repo::cohereTranscribeCoreml, .name = "cohere-transcribe-03-2026-coreml/q8", .folderName = "cohere-transcribe/q8"},
    {.repo = Repo::canary1bV2, .name = "canary-1b-v2-coreml"},
    {.repo = Repo::styletts2, .name = "StyleTTS-2-coreml/iteration_3/compiled", .folderName = "styletts2"},
    {.repo = Repo::supertonic3, .name = "supertonic-3-coreml"},
    {.repo = Repo::neuTts, .name = "neutts-2e-coreml"},
    {.repo = Repo::luxtts, .name = "luxtts-coreml"},
    {.repo = Repo::redudovMicro, .name = "redudov-v2-coreml/micro", .folderName = "redudov-v2-coreml/micro"},
    {.repo = Repo::redudovNano, .name = "redudov-v2-coreml/nano", .folderName = "redudov-v2-coreml/nano"},
    {.repo = Repo::dadedidInt8, .name = "dadedid-8m-coreml/int8", .folderName = "dadedid-8m-coreml/int8"},
    {.repo = Repo::dadedidFp32, .name = "dadedid-8m-coreml/fp32", .folderName = "dadedid-8m-coreml/fp32"},
    {.repo = Repo::dadedidV12Int8, .name = "dadedid-8m-coreml/v1.2/int8", .folderName = "dadedid-8m-coreml/v1.2/int8"},
    {.repo = Repo::dadedidV12Fp32, .name = "dadedid-8m-coreml/v1.2/fp32", .folderName = "dadedid-8m-coreml/v1.2/fp32"},
    {.repo = Repo::chatterbox, .name = "chatterbox-multilingual-coreml"},
    {.repo = Repo::chatterboxNano, .name = "chatterbox-nano-coreml"},
};

// A row with its gaps filled. It owns its strings because several are put together at run time and
// the accessors return references to them.
struct Entry {
    std::string rawValue;
    std::string name;
    std::string remotePath;
    std::optional<std::string> subPath;
    std::string folderName;
    std::string revision;
};

// Cuts every occurrence, not just one at the end, so a suffix before a "/" goes as well. A name
// without it comes back unchanged, as "lfm3-audio-2b-coreai" does.
std::string withoutCoremlSuffixes(std::string_view name) {
    std::string folder(name);
    // 7 is the length of "-coreml". Each search starts again from the front, and the loop ends
    // when none is left.
    for (std::size_t at; (at = folder.find("-coreml")) != std::string::npos;) folder.erase(at, 7);
    return folder;
}

// The rules of the catalogue: the raw value is organisation and name, the remote path
// takes the name's first component, the sub-folder the rest, and the folder is the name
// without "-coreml".
Entry resolve(const Definition& definition) {
    const std::string_view name = definition.name;
    // Only the first "/" splits the name. Without one this is npos, and substr(0, npos) below then
    // gives the whole name.
    const std::size_t slash = name.find('/');
    const std::string organisation(definition.organisation);
    Entry entry;
    entry.name = std::string(name);
    entry.rawValue = definition.rawValue ? std::string(*definition.rawValue) : organisation + "/" + entry.name;
    // "ls-eend-coreml/optimized/ami" gives the remote path "Corvanta/ls-eend-coreml" and, below,
    // the sub-folder "optimized/ami".
    entry.remotePath = organisation + "/" + std::string(name.substr(0, slash));
    // An explicit sub-folder wins over one read from the name. With neither, the optional stays
    // empty, which stands for the top level of the repository.
    if (definition.subPath) {
        entry.subPath = std::string(*definition.subPath);
    } else if (slash != std::string_view::npos) {
        entry.subPath = std::string(name.substr(slash + 1));
    }
    // "silero-vad-coreml" is thus kept in the folder "silero-vad". Changing this rule would move
    // the folder of each row that gives none, and files already stored would no longer be found.
    entry.folderName = definition.folderName ? std::string(*definition.folderName) : withoutCoremlSuffixes(name);
    entry.revision = std::string(definition.revision);
    return entry;
}

// Built once, on the first call; initialising a local static is thread-safe, and afterwards the
// table is only read. If the order check throws, the static stays unbuilt and the next call tries,
// and throws, again.
const std::vector<Entry>& entries() {
    static const std::vector<Entry> table = [] {
        std::vector<Entry> built;
        for (const auto& definition : definitions) {
            // The size so far is the index the next row will get, so the fourth row (index 3) has
            // to be Repo::parakeetV3. Without the check, a misplaced row would give one model the
            // remote path and folder of another.
            if (static_cast<std::size_t>(definition.repo) != built.size()) throw std::logic_error("catalogue out of order");
            built.push_back(resolve(definition));
        }
        return built;
    }();
    return table;
}

// at() throws std::out_of_range for a number cast to Repo that lies beyond the table.
const Entry& entry(Repo repo) { return entries().at(static_cast<std::size_t>(repo)); }

}  // namespace

// Takes the cases from the raw table, so it needs none of the resolved records.
const std::array<Repo, 58>& allRepos() {
    static const std::array<Repo, 58> cases = [] {
        std::array<Repo, 58> all{};
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = definitions[i].repo;
        return all;
    }();
    return cases;
}

// A linear search that compares the full text, so a bare name without its organisation finds
// nothing.
std::optional<Repo> repoFromRawValue(std::string_view text) {
    const auto& table = entries();
    auto found = std::find_if(table.begin(), table.end(), [&](const Entry& entry) { return entry.rawValue == text; });
    if (found == table.end()) return std::nullopt;
    // The position can be cast back to the case because entries() has checked that the two agree.
    return static_cast<Repo>(found - table.begin());
}

// This and the accessors below return references into the static table, so callers may keep them
// without copying while the program runs.
const std::string& rawValue(Repo repo) { return entry(repo).rawValue; }
const std::string& name(Repo repo) { return entry(repo).name; }
const std::string& remotePath(Repo repo) { return entry(repo).remotePath; }
const std::optional<std::string>& subPath(Repo repo) { return entry(repo).subPath; }
const std::string& folderName(Repo repo) { return entry(repo).folderName; }
const std::string& revision(Repo repo) { return entry(repo).revision; }

}  // namespace sonavel
