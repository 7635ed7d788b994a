/*
 * Covers the error texts, the compute preset spellings and the cache folder that the synthesisers
 * share. Presets are read by two functions, a lenient one for the command line and an exact one
 * for raw values, and both must read back what the matching writer gives. The cache tests pass in
 * an environment whose home is a temporary folder, so the expected paths are known.
 */
#include <gtest/gtest.h>

#include "sonavel/tts/shared/tts-cache-directory.hpp"
#include "sonavel/tts/shared/tts-compute-unit-preset.hpp"
#include "sonavel/tts/shared/tts-error.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;

TEST(TTSError, DescribesEachCase) {
    EXPECT_STREQ(TTSError::downloadFailed("no network").what(), "Download failed: no network");
    EXPECT_STREQ(TTSError::corruptedModel("x").what(), "Model x is corrupted");
    EXPECT_STREQ(TTSError::modelNotFound("x").what(), "Model x not found");
    EXPECT_STREQ(TTSError::processingFailed("bad input").what(), "Processing failed: bad input");
    // The case stays available beside the text, so callers can branch on it without parsing
    // what().
    EXPECT_EQ(TTSError::modelNotFound("x").errorCase(), TTSError::Case::modelNotFound);
}

TEST(TtsComputeUnitPreset, ReadsCommandLineSpellingsAndRawValues) {
    using P = TtsComputeUnitPreset;
    struct Case {
        const char* text;
        std::optional<P> preset;
    };
    // This reader ignores case and accepts several aliases, but it does not trim (" cpu" fails)
    // and does not take an underscore for a hyphen ("cpu_only" fails).
    const Case cliCases[] = {
        {"CPU-Only", P::cpuOnly}, {"CPU", P::cpuOnly},           {"cpuonly", P::cpuOnly}, {" cpu", std::nullopt},
        {"M5", P::aneTailGpu},    {"anetailgpu", P::aneTailGpu}, {"ane", P::allAne},      {"Neural-Engine", P::allAne},
        {"gpu", P::cpuAndGpu},    {"cpuandgpu", P::cpuAndGpu},   {"DEFAULT", P::default_}, {"cpu_only", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cliCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ttsComputeUnitPresetFromCliValue(c.text), c.preset);
    }
    // Raw values must match letter for letter: neither the hyphenated nor the lower-case spelling
    // is taken.
    EXPECT_EQ(ttsComputeUnitPresetFromRawValue("all-ane"), std::nullopt);
    EXPECT_EQ(ttsComputeUnitPresetFromRawValue("allAne"), P::allAne);
    EXPECT_EQ(ttsComputeUnitPresetFromRawValue("allane"), std::nullopt);

    // Walks the whole preset list, so a preset added there without a spelling that both readers
    // know fails here.
    for (auto preset : allTtsComputeUnitPresets) {
        SCOPED_TRACE(std::string(rawValue(preset)));
        EXPECT_EQ(ttsComputeUnitPresetFromCliValue(cliValue(preset)), preset);
        EXPECT_EQ(ttsComputeUnitPresetFromRawValue(rawValue(preset)), preset);
    }
    EXPECT_EQ(cliValue(P::cpuAndGpu), "cpu-and-gpu");
    EXPECT_EQ(rawValue(P::aneTailGpu), "aneTailGpu");
    // These two presets have no single setting for all models, so callers must be ready for
    // nullopt.
    EXPECT_EQ(uniformUnits(P::default_), std::nullopt);
    EXPECT_EQ(uniformUnits(P::aneTailGpu), std::nullopt);
    EXPECT_EQ(uniformUnits(P::allAne), platform::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(uniformUnits(P::cpuAndGpu), platform::ComputeUnits::cpuAndGPU);
    EXPECT_EQ(uniformUnits(P::cpuOnly), platform::ComputeUnits::cpuOnly);
}

// Builds an environment with a chosen home folder. The home path is captured by value, so the
// result does not depend on the argument's lifetime. Variables other than the one below appear
// unset.
platform::FolderEnvironment homeAt(const fs::path& home) {
    // XDG_CACHE_HOME points elsewhere: the synthesis cache stays under the home folder.
    return {[](const std::string& name) -> std::optional<std::string> {
                if (name == "XDG_CACHE_HOME") return "/nonexistent/xdg-cache";
                return std::nullopt;
            },
            [home] { return home; }};
}

TEST(TtsCacheDirectory, CreatesBothLevelsUnderTheHomeFolder) {
    testsupport::TemporaryFolder home;
    const auto root = TtsCacheDirectory::ensure(homeAt(home.path()));
    // The result lies under home, which shows that the cache variable set in homeAt was not
    // followed.
    EXPECT_EQ(root, home.path() / ".cache" / "sonavel");
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_EQ(TtsCacheDirectory::ensure(homeAt(home.path())), root);  // again: nothing to do
}

// An existing entry is accepted whatever its kind, so a returned path is no proof that a folder is
// there.
TEST(TtsCacheDirectory, LeavesWhateverIsAlreadyThere) {
    testsupport::TemporaryFolder home;
    fs::create_directories(home / ".cache");
    testsupport::writeFile(home / ".cache" / "sonavel", "a file, not a folder");
    const auto root = TtsCacheDirectory::ensure(homeAt(home.path()));
    EXPECT_TRUE(fs::is_regular_file(root));
    EXPECT_EQ(testsupport::readFile(root), "a file, not a folder");
}

TEST(TtsCacheDirectory, PassesOnTheFileSystemsError) {
    testsupport::TemporaryFolder home;
    // With a file in the place of the parent folder, the level below cannot be created. The error
    // must reach the caller instead of being swallowed.
    testsupport::writeFile(home / ".cache", "a file where the cache folder should be");
    EXPECT_THROW(TtsCacheDirectory::ensure(homeAt(home.path())), fs::filesystem_error);
}

}  // namespace
}  // namespace sonavel
