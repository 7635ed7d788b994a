/*
 * Holds the expected answers for every Repo in one table and compares the lookup functions with
 * it, row by row. The table is written out by hand instead of being derived, so a changed name,
 * folder or revision shows up as a failure here. Two further tests cover rules across the whole
 * catalogue: raw values and folder names are unique, no folder lies inside another, and text turns
 * back into a Repo only on an exact match. A new Repo needs a row at the same position as in
 * allRepos().
 */
#include "sonavel/shared/download/repo.hpp"

#include <set>

#include <gtest/gtest.h>

namespace sonavel {
namespace {

// One catalogue entry with what each lookup function must return for it. The strings are spelled
// out separately because none of them follows from the others by a rule that holds for all rows.
struct Row {
    Repo repo;
    // Identifies the entry and is what repoFromRawValue takes back. It is not always remotePath
    // plus subPath: nemotronStreaming560 ends in "560ms" here, while its sub-folder is
    // "nemotron_coreml_560ms".
    std::string rawValue;
    // Usually rawValue without the organisation, variant included, as in "kokoro-82m-coreml/ANE".
    // The two bark3 rows drop the variant and so share one name, which means a name cannot serve
    // as a unique key.
    std::string name;
    // The repository on the hub, without any variant. Several entries may share it: kokoro,
    // kokoroAne, kokoroAneZh and kokoroAneJa all read from the same one and differ in subPath.
    std::string remotePath;
    // Folder inside the repository that the entry is limited to, possibly several levels deep, as
    // in "iteration_3/compiled"; nullopt means the whole repository.
    std::optional<std::string> subPath;
    // Local folder, relative and sometimes nested. Most rows drop "-coreml", but parakeetCtc110m
    // and parakeetCtc06b keep it, and lfm3AudioCoreAI keeps "-coreai", without which it would
    // collide with lfm3Audio. Changing a value here means files are looked for in another folder.
    std::string folderName;
    // "main" follows the branch; phonon25 and diarizer name one fixed revision instead, so later
    // changes on the branch do not reach them.
    std::string revision;
};

// The catalogue, row by row, in catalogue order.
std::vector<Row> catalogue() {
    // Made a std::string once, so that + can join it to the literals in the phonon25 row, the one
    // entry that comes from this organisation.
    const std::string second(secondHubOrganisation);
    return {
        {Repo::cuaS1Forms, "Corvanta/dir-i1-zirez-coreml", "dir-i1-zirez-coreml", "Corvanta/dir-i1-zirez-coreml", std::nullopt, "dir-i1-zirez", "main"},
        {Repo::vad, "Corvanta/silero-vad-coreml", "silero-vad-coreml", "Corvanta/silero-vad-coreml", std::nullopt, "silero-vad", "main"},
        {Repo::localVqe, "Corvanta/localvqe-coreml", "localvqe-coreml", "Corvanta/localvqe-coreml", std::nullopt, "localvqe", "main"},
        {Repo::parakeetV3, "Corvanta/parakeet-tdt-0.6b-v3-coreml", "parakeet-tdt-0.6b-v3-coreml", "Corvanta/parakeet-tdt-0.6b-v3-coreml", std::nullopt, "parakeet-tdt-0.6b-v3", "main"},
        {Repo::parakeetRedux, "Corvanta/parakeet-redux-coreml", "parakeet-redux-coreml", "Corvanta/parakeet-redux-coreml", std::nullopt, "parakeet-redux", "main"},
        {Repo::parakeetUltra, "Corvanta/parakeet-ultra-coreml", "parakeet-ultra-coreml", "Corvanta/parakeet-ultra-coreml", std::nullopt, "parakeet-ultra", "main"},
        {Repo::phonon2, "Corvanta/phonon-2-coreml", "phonon-2-coreml", "Corvanta/phonon-2-coreml", std::nullopt, "phonon-2", "main"},
        {Repo::phonon25, second + "/phonon-2.5-coreml", "phonon-2.5-coreml", second + "/phonon-2.5-coreml", std::nullopt, "phonon-2.5", "a042ef89966d289df295709b58ffdabb50bd2510"},
        {Repo::bark3, "Corvanta/bark-3.0-coreml/bark-3.0", "bark-3.0-coreml", "Corvanta/bark-3.0-coreml", "bark-3.0", "bark-3.0", "main"},
        {Repo::bark3Clean, "Corvanta/bark-3.0-coreml/bark-3.0-clean", "bark-3.0-coreml", "Corvanta/bark-3.0-coreml", "bark-3.0-clean", "bark-3.0-clean", "main"},
        {Repo::parakeetV2, "Corvanta/parakeet-tdt-0.6b-v2-coreml", "parakeet-tdt-0.6b-v2-coreml", "Corvanta/parakeet-tdt-0.6b-v2-coreml", std::nullopt, "parakeet-tdt-0.6b-v2", "main"},
        {Repo::parakeetCtc110m, "Corvanta/parakeet-ctc-110m-coreml", "parakeet-ctc-110m-coreml", "Corvanta/parakeet-ctc-110m-coreml", std::nullopt, "parakeet-ctc-110m-coreml", "main"},
        {Repo::parakeetCtc06b, "Corvanta/parakeet-ctc-0.6b-coreml", "parakeet-ctc-0.6b-coreml", "Corvanta/parakeet-ctc-0.6b-coreml", std::nullopt, "parakeet-ctc-0.6b-coreml", "main"},
        {Repo::senseVoiceSmall, "Corvanta/sensevoice-small-coreml", "sensevoice-small-coreml", "Corvanta/sensevoice-small-coreml", std::nullopt, "sensevoice-small", "main"},
        {Repo::nemotron35TranscribeLite, "Corvanta/nemotron-3.5-transcribe-lite-coreml", "nemotron-3.5-transcribe-lite-coreml", "Corvanta/nemotron-3.5-transcribe-lite-coreml", std::nullopt, "nemotron-3.5-transcribe-lite", "main"},
        {Repo::lfm3Audio, "Corvanta/lfm3-audio-2b-coreml", "lfm3-audio-2b-coreml", "Corvanta/lfm3-audio-2b-coreml", std::nullopt, "lfm3-audio-2b", "main"},
        {Repo::lfm3AudioCoreAI, "Corvanta/lfm3-audio-2b-coreai", "lfm3-audio-2b-coreai", "Corvanta/lfm3-audio-2b-coreai", std::nullopt, "lfm3-audio-2b-coreai", "main"},
        {Repo::campPlus, "Corvanta/campplus-coreml", "campplus-coreml", "Corvanta/campplus-coreml", std::nullopt, "campplus", "main"},
        {Repo::fsmnVad, "Corvanta/fsmn-vad-coreml", "fsmn-vad-coreml", "Corvanta/fsmn-vad-coreml", std::nullopt, "fsmn-vad", "main"},
        {Repo::paraformerLargeZh, "Corvanta/paraformer-large-zh-coreml", "paraformer-large-zh-coreml", "Corvanta/paraformer-large-zh-coreml", std::nullopt, "paraformer-large-zh", "main"},
        {Repo::parakeetJa, "Corvanta/parakeet-0.6b-ja-coreml", "parakeet-0.6b-ja-coreml", "Corvanta/parakeet-0.6b-ja-coreml", std::nullopt, "parakeet-ja", "main"},
        {Repo::parakeetEou160, "Corvanta/parakeet-realtime-eou-120m-coreml/160ms", "parakeet-realtime-eou-120m-coreml/160ms", "Corvanta/parakeet-realtime-eou-120m-coreml", "160ms", "parakeet-eou-streaming/160ms", "main"},
        {Repo::parakeetEou320, "Corvanta/parakeet-realtime-eou-120m-coreml/320ms", "parakeet-realtime-eou-120m-coreml/320ms", "Corvanta/parakeet-realtime-eou-120m-coreml", "320ms", "parakeet-eou-streaming/320ms", "main"},
        {Repo::parakeetEou1280, "Corvanta/parakeet-realtime-eou-120m-coreml/1280ms", "parakeet-realtime-eou-120m-coreml/1280ms", "Corvanta/parakeet-realtime-eou-120m-coreml", "1280ms", "parakeet-eou-streaming/1280ms", "main"},
        {Repo::nemotronStreaming2240, "Corvanta/nemotron-speech-streaming-en-0.6b-coreml/2240ms", "nemotron-speech-streaming-en-0.6b-coreml/2240ms", "Corvanta/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_2240ms", "nemotron-streaming/2240ms", "main"},
        {Repo::nemotronStreaming1120, "Corvanta/nemotron-speech-streaming-en-0.6b-coreml/1120ms", "nemotron-speech-streaming-en-0.6b-coreml/1120ms", "Corvanta/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_1120ms", "nemotron-streaming/1120ms", "main"},
        {Repo::nemotronStreaming560, "Corvanta/nemotron-speech-streaming-en-0.6b-coreml/560ms", "nemotron-speech-streaming-en-0.6b-coreml/560ms", "Corvanta/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_560ms", "nemotron-streaming/560ms", "main"},
        {Repo::parakeetUnified, "Corvanta/parakeet-unified-en-0.6b-coreml", "parakeet-unified-en-0.6b-coreml", "Corvanta/parakeet-unified-en-0.6b-coreml", std::nullopt, "parakeet-unified-en-0.6b", "main"},
        {Repo::nemotronUnified, "Corvanta/nemotron-labs-unified-asr-0.6b-coreml/coreml", "nemotron-labs-unified-asr-0.6b-coreml/coreml", "Corvanta/nemotron-labs-unified-asr-0.6b-coreml", "coreml", "nemotron-labs-unified-asr/coreml", "main"},
        {Repo::nemotronMultilingual, "Corvanta/Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML", "Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML", "Corvanta/Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML", std::nullopt, "nemotron-multilingual", "main"},
        {Repo::diarizer, "Corvanta/speaker-diarization-coreml", "speaker-diarization-coreml", "Corvanta/speaker-diarization-coreml", std::nullopt, "speaker-diarization", "df2625ac79a7ac6b65ad868fee6d80f320da4232"},
        {Repo::kokoro, "Corvanta/kokoro-82m-coreml", "kokoro-82m-coreml", "Corvanta/kokoro-82m-coreml", std::nullopt, "kokoro", "main"},
        {Repo::kokoroAne, "Corvanta/kokoro-82m-coreml/ANE", "kokoro-82m-coreml/ANE", "Corvanta/kokoro-82m-coreml", "ANE", "kokoro-82m-coreml/ANE", "main"},
        {Repo::kokoroAneZh, "Corvanta/kokoro-82m-coreml/ANE-zh", "kokoro-82m-coreml/ANE-zh", "Corvanta/kokoro-82m-coreml", "ANE-zh", "kokoro-82m-coreml/ANE-zh", "main"},
        {Repo::kokoroAneJa, "Corvanta/kokoro-82m-coreml/ANE-ja", "kokoro-82m-coreml/ANE-ja", "Corvanta/kokoro-82m-coreml", "ANE-ja", "kokoro-82m-coreml/ANE-ja", "main"},
        {Repo::sortformer, "Corvanta/diar-streaming-sortformer-coreml", "diar-streaming-sortformer-coreml", "Corvanta/diar-streaming-sortformer-coreml", std::nullopt, "sortformer", "main"},
        {Repo::nemotron3Diarization, "Corvanta/nemotron-3-diarization-coreml", "nemotron-3-diarization-coreml", "Corvanta/nemotron-3-diarization-coreml", std::nullopt, "nemotron-3-diarization", "main"},
        {Repo::lseendAmi, "Corvanta/ls-eend-coreml/optimized/ami", "ls-eend-coreml/optimized/ami", "Corvanta/ls-eend-coreml", "optimized/ami", "ls-eend/ami", "main"},
        {Repo::lseendCallHome, "Corvanta/ls-eend-coreml/optimized/ch", "ls-eend-coreml/optimized/ch", "Corvanta/ls-eend-coreml", "optimized/ch", "ls-eend/ch", "main"},
        {Repo::lseendDihard2, "Corvanta/ls-eend-coreml/optimized/dih2", "ls-eend-coreml/optimized/dih2", "Corvanta/ls-eend-coreml", "optimized/dih2", "ls-eend/dih2", "main"},
        {Repo::lseendDihard3, "Corvanta/ls-eend-coreml/optimized/dih3", "ls-eend-coreml/optimized/dih3", "Corvanta/ls-eend-coreml", "optimized/dih3", "ls-eend/dih3", "main"},
        {Repo::pocketTts, "Corvanta/pocket-tts-coreml", "pocket-tts-coreml", "Corvanta/pocket-tts-coreml", std::nullopt, "pocket-tts", "main"},
        {Repo::multilingualG2p, "Corvanta/charsiu-g2p-byt5-coreml", "charsiu-g2p-byt5-coreml", "Corvanta/charsiu-g2p-byt5-coreml", std::nullopt, "charsiu-g2p-byt5", "main"},
        {Repo::parakeetTdtCtc110m, "Corvanta/parakeet-tdt-ctc-110m-coreml", "parakeet-tdt-ctc-110m-coreml", "Corvanta/parakeet-tdt-ctc-110m-coreml", std::nullopt, "parakeet-tdt-ctc-110m", "main"},
        {Repo::cohereTranscribeCoreml, "Corvanta/cohere-transcribe-03-2026-coreml/q8", "cohere-transcribe-03-2026-coreml/q8", "Corvanta/cohere-transcribe-03-2026-coreml", "q8", "cohere-transcribe/q8", "main"},
        {Repo::canary1bV2, "Corvanta/canary-1b-v2-coreml", "canary-1b-v2-coreml", "Corvanta/canary-1b-v2-coreml", std::nullopt, "canary-1b-v2", "main"},
        {Repo::styletts2, "Corvanta/StyleTTS-2-coreml/iteration_3/compiled", "StyleTTS-2-coreml/iteration_3/compiled", "Corvanta/StyleTTS-2-coreml", "iteration_3/compiled", "styletts2", "main"},
        {Repo::supertonic3, "Corvanta/supertonic-3-coreml", "supertonic-3-coreml", "Corvanta/supertonic-3-coreml", std::nullopt, "supertonic-3", "main"},
        {Repo::neuTts, "Corvanta/neutts-2e-coreml", "neutts-2e-coreml", "Corvanta/neutts-2e-coreml", std::nullopt, "neutts-2e", "main"},
        {Repo::luxtts, "Corvanta/luxtts-coreml", "luxtts-coreml", "Corvanta/luxtts-coreml", std::nullopt, "luxtts", "main"},
        {Repo::redudovMicro, "Corvanta/redudov-v2-coreml/micro", "redudov-v2-coreml/micro", "Corvanta/redudov-v2-coreml", "micro", "redudov-v2-coreml/micro", "main"},
        {Repo::redudovNano, "Corvanta/redudov-v2-coreml/nano", "redudov-v2-coreml/nano", "Corvanta/redudov-v2-coreml", "nano", "redudov-v2-coreml/nano", "main"},
        {Repo::dadedidInt8, "Corvanta/dadedid-8m-coreml/int8", "dadedid-8m-coreml/int8", "Corvanta/dadedid-8m-coreml", "int8", "dadedid-8m-coreml/int8", "main"},
        {Repo::dadedidFp32, "Corvanta/dadedid-8m-coreml/fp32", "dadedid-8m-coreml/fp32", "Corvanta/dadedid-8m-coreml", "fp32", "dadedid-8m-coreml/fp32", "main"},
        {Repo::dadedidV12Int8, "Corvanta/dadedid-8m-coreml/v1.2/int8", "dadedid-8m-coreml/v1.2/int8", "Corvanta/dadedid-8m-coreml", "v1.2/int8", "dadedid-8m-coreml/v1.2/int8", "main"},
        {Repo::dadedidV12Fp32, "Corvanta/dadedid-8m-coreml/v1.2/fp32", "dadedid-8m-coreml/v1.2/fp32", "Corvanta/dadedid-8m-coreml", "v1.2/fp32", "dadedid-8m-coreml/v1.2/fp32", "main"},
        {Repo::chatterbox, "Corvanta/chatterbox-multilingual-coreml", "chatterbox-multilingual-coreml", "Corvanta/chatterbox-multilingual-coreml", std::nullopt, "chatterbox-multilingual", "main"},
        {Repo::chatterboxNano, "Corvanta/chatterbox-nano-coreml", "chatterbox-nano-coreml", "Corvanta/chatterbox-nano-coreml", std::nullopt, "chatterbox-nano", "main"},
    };
}

// Walks the table and allRepos() side by side by index, which checks the order as well as the
// values. One row out of place makes every row between the old and the new position fail on its
// Repo.
TEST(RepoTest, EveryCaseAnswersAsTheCatalogueSays) {
    const auto rows = catalogue();
    // Must stop the test rather than just record a failure: the loop indexes allRepos() by row
    // number and would read past its end if the table were longer. It also catches a Repo that was
    // added without a row.
    ASSERT_EQ(allRepos().size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        // Rows are named by raw value because it is unique, unlike the name or the remote path.
        SCOPED_TRACE(row.rawValue);
        EXPECT_EQ(allRepos()[i], row.repo);
        EXPECT_EQ(rawValue(row.repo), row.rawValue);
        EXPECT_EQ(name(row.repo), row.name);
        EXPECT_EQ(remotePath(row.repo), row.remotePath);
        // Both sides are optional, so an entry without a sub-folder has to return nullopt; an
        // empty string would not compare equal.
        EXPECT_EQ(subPath(row.repo), row.subPath);
        EXPECT_EQ(folderName(row.repo), row.folderName);
        EXPECT_EQ(revision(row.repo), row.revision);
        // Closes the round trip from Repo to text and back. The result is optional, and an empty
        // one never equals a Repo, so an unrecognised raw value fails here too.
        EXPECT_EQ(repoFromRawValue(row.rawValue), row.repo);
    }
}

// Works on allRepos() alone, without the table, so it also holds for entries the table gets wrong
// in the same way as the code.
TEST(RepoTest, FolderNamesAreDistinctAndNeverNested) {
    // A set drops duplicates, so two entries with the same raw value would leave it smaller than
    // allRepos().
    std::set<std::string> raw;
    for (Repo repo : allRepos()) raw.insert(rawValue(repo));
    EXPECT_EQ(raw.size(), allRepos().size());
    for (Repo outer : allRepos()) {
        // Visits each pair in both orders. Distinctness would need only one, but nesting has a
        // direction: the entry that comes later in the catalogue may be the outer folder.
        for (Repo inner : allRepos()) {
            if (outer == inner) continue;
            const std::string& a = folderName(outer);
            const std::string& b = folderName(inner);
            EXPECT_NE(a, b);
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test; no match gives npos, which passes. The added "/" makes it compare whole path
            // components: "lfm3-audio-2b" is a prefix of "lfm3-audio-2b-coreai" but does not
            // contain it. Siblings such as "ls-eend/ami" and "ls-eend/ch" pass as well, while an
            // entry with the bare folder "ls-eend" would fail against both.
            EXPECT_NE(b.rfind(a + "/", 0), 0u) << b << " lies inside " << a;
        }
    }
}

// Near misses have to give nullopt instead of the closest entry. The text must agree in case and
// include the variant, and a sub-folder name is no substitute for the variant in the raw value.
TEST(RepoTest, RawValuesMatchExactly) {
    struct Case {
        std::string text;
        std::optional<Repo> repo;
    };
    // The first text is the remote path shared by bark3 and bark3Clean, so it cannot pick one of
    // them. The kokoro text is a remote path too, but it is also that entry's own raw value and
    // therefore matches, although kokoroAne and its siblings share the repository.
    const Case cases[] = {
        {"Corvanta/bark-3.0-coreml", std::nullopt},
        {"Corvanta/bark-3.0-coreml/bark-3.0", Repo::bark3},
        {"corvanta/kokoro-82m-coreml", std::nullopt},
        {"Corvanta/kokoro-82m-coreml", Repo::kokoro},
        {"Corvanta/nemotron-speech-streaming-en-0.6b-coreml/560ms", Repo::nemotronStreaming560},
        {"Corvanta/nemotron-speech-streaming-en-0.6b-coreml/nemotron_coreml_560ms", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Compares two optionals, so a single check covers both kinds of row: the right Repo where
        // one is expected, and no value at all where nothing may match.
        EXPECT_EQ(repoFromRawValue(c.text), c.repo);
    }
}

}  // namespace
}  // namespace sonavel
