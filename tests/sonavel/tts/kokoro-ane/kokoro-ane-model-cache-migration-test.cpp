/*
 * Exercises the repair of cached CoreML bundles whose model.mil lacks the flexible-shape
 * attribute. The fixture publishes a current copy of the required bundles on the hub; a test then
 * lays out a local cache with legacy bundles or leftover backups, runs downloader::ensureModels
 * and compares files, requests and log lines. The outcomes covered are replacement, full
 * restoration after a failure, completion of a repair that stopped midway, and two threads
 * repairing one folder. One test drives the coordinator directly with substituted file operations,
 * so that a move can fail at a chosen point.
 */
#include "sonavel/tts/kokoro-ane/kokoro-ane-model-cache-migration.hpp"

#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "../../shared/download/hub-fixture.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-error.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-resource-downloader.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
namespace downloader = KokoroAneResourceDownloader;
using Coordinator = KokoroAneModelCacheMigrationCoordinator;

// A model.mil that starts with this text counts as current, because it carries the attribute the
// compatibility check looks for. Tests append the bundle's name, so a later read also shows that
// the right bundle's program landed in the folder.
const std::string current = "program [FlexibleShapeInformation = {}]\n";

// Every file below folder with its bytes, by relative path.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> files;
    // A missing folder compares as empty; without this the iterator's constructor would throw.
    if (!fs::exists(folder)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const auto relative = fs::relative(entry.path(), folder).string();
        // Folders get a marker entry, so an empty directory that is lost or left over also makes
        // two snapshots differ.
        files[relative] = entry.is_regular_file() ? testsupport::readFile(entry.path()) : "(folder)";
    }
    return files;
}

class KokoroAneModelCacheMigrationTest : public testing::HubFixture {
protected:
    void SetUp() override {
        HubFixture::SetUp();
        // The hub starts out fully current; tests that need a bad hub overwrite or remove a bundle
        // after this.
        for (const auto& name : ModelNames::KokoroAne::requiredCoreMLModels()) publish(name, current + name);
        serve(Repo::kokoroAne, "ANE/vocab.json", "{}");
        serve(Repo::kokoroAne, "ANE/af_heart.bin", std::string(522240, '\0'));
    }

    // The hub's bundle, with the given model.mil.
    void publish(const std::string& name, const std::string& program) const {
        // The marker file has the same bytes as the one cache() writes, so model.mil is what
        // separates a legacy bundle from a current one.
        serve(Repo::kokoroAne, "ANE/" + name + "/coremldata.bin", "marker " + name);
        serve(Repo::kokoroAne, "ANE/" + name + "/model.mil", program);
    }
    // A bundle in the local cache; without a program no model.mil.
    void cache(const std::string& name, const std::optional<std::string>& program) const {
        fs::create_directories(english / name);
        testsupport::writeFile(english / name / "coremldata.bin", "marker " + name);
        if (program) {
            testsupport::writeFile(english / name / "model.mil", *program);
        } else {
            // cacheAll() may already have written a program here, so leaving the file unwritten
            // would not be enough to get a bundle without one.
            fs::remove(english / name / "model.mil");
        }
    }
    void cacheAll() const {
        for (const auto& name : ModelNames::KokoroAne::requiredCoreMLModels()) cache(name, current + name);
        testsupport::writeFile(english / "vocab.json", "{}");
        testsupport::writeFile(english / "af_heart.bin", std::string(522240, '\0'));
    }
    std::size_t downloadsOf(std::string_view path) {
        std::size_t count = 0;
        // Matches by the end of the path, so callers begin the argument with a slash to match a
        // whole bundle name.
        for (const auto& request : fileRequests()) count += request.path.ends_with(path) ? 1 : 0;
        return count;
    }
    bool loggedStartingWith(std::string_view prefix) const {
        for (const auto& message : logged()) {
            if (message.starts_with(prefix)) return true;
        }
        return false;
    }
    // Turns the outcome of a call into text that can be compared: a KokoroAneError gives its bare
    // text, another standard exception gets the prefix "other: ", and a normal return gives
    // "(repaired)". It also lets a call run inside a thread, where an escaping exception would end
    // the process.
    std::string failure(const std::function<void()>& call) const {
        try {
            call();
        } catch (const KokoroAneError& error) {
            return error.text();
        } catch (const std::exception& error) {
            return std::string("other: ") + error.what();
        }
        return "(repaired)";
    }

    // Three legacy bundles, the hub as the test left it: the repair fails with a message
    // beginning with expected, and the good new bundles go too: every legacy bundle is back,
    // byte for byte, and no backup is left.
    void expectRollback(const std::string& expected) {
        cacheAll();
        // The three bundles differ from one another, one of them by having no model.mil at all, so
        // restoring the wrong content to a name would show in the comparison.
        cache("KokoroAlbert.mlmodelc", "legacy albert");
        cache("KokoroTail_v2.mlmodelc", "legacy tail");
        cache("KokoroNoise_v2.mlmodelc", std::nullopt);
        const auto before = snapshot(english);
        const auto message = failure([&] { downloader::ensureModels(KokoroAneVariant::english, models); });
        EXPECT_TRUE(message.starts_with(expected)) << message;
        auto after = snapshot(english);
        // Drops top-level entries starting with a dot, with what lies below them, and paths
        // containing ".partial", which a broken-off download may leave. A forgotten backup matches
        // neither condition and still fails the comparison.
        std::erase_if(after, [](const auto& item) { return item.first.starts_with(".") || item.first.find(".partial") != std::string::npos; });
        EXPECT_EQ(after, before);
    }

    // One folder serves several variants: the spanish and french calls below work on it as well.
    // It is computed while the fixture is constructed, so the inherited models path must have its
    // value by then.
    const fs::path english = models / "kokoro-82m-coreml" / "ANE";
};

TEST_F(KokoroAneModelCacheMigrationTest, JudgesBundlesByTheirProgram) {
    cache("KokoroAlbert.mlmodelc", current);
    cache("KokoroVocoder.mlmodelc", "program without it");
    cache("KokoroTail_v2.mlmodelc", std::nullopt);
    fs::create_directories(english);
    // A plain file under a bundle's name counts as needing migration too. Required bundles that
    // are absent are not reported, and the result comes in name order, not in the order of
    // creation here.
    testsupport::writeFile(english / "KokoroNoise_v2.mlmodelc", "a file, not a bundle");
    EXPECT_EQ(KokoroAneModelCompatibility::existingBundlesRequiringMigration(english, ModelNames::KokoroAne::requiredCoreMLModels()),
              (std::vector<std::string>{"KokoroNoise_v2.mlmodelc", "KokoroTail_v2.mlmodelc", "KokoroVocoder.mlmodelc"}));
    // The bare word FlexibleShapeInformation has 24 letters, so a constant cut down to that word
    // would fail here.
    EXPECT_EQ(KokoroAneModelCompatibility::flexibleShapeAttribute().size(), 27u);
}

TEST_F(KokoroAneModelCacheMigrationTest, ACurrentCacheIsLeftAloneAndNeedsNoRequest) {
    cacheAll();
    testsupport::writeFile(english / "vocab.json", "");  // empty, yet present
    const auto before = snapshot(english);
    EXPECT_EQ(downloader::ensureModels(KokoroAneVariant::spanish, models), english);
    EXPECT_TRUE(hub->requests().empty());
    EXPECT_EQ(snapshot(english), before);
    EXPECT_FALSE(loggedStartingWith("Replacing legacy"));
    EXPECT_TRUE(wasLogged("Kokoro models (spanish) found in cache at " + english.string()));
}

TEST_F(KokoroAneModelCacheMigrationTest, ReplacesLegacyBundlesBeforeTheOneDownload) {
    cacheAll();
    cache("KokoroVocoder.mlmodelc", "legacy vocoder");
    cache("KokoroAlbert.mlmodelc", std::nullopt);
    downloader::ensureModels(KokoroAneVariant::english, models);
    EXPECT_TRUE(wasLogged("Replacing legacy Kokoro ANE bundles without OS 27 flexible-shape metadata: KokoroAlbert.mlmodelc, KokoroVocoder.mlmodelc"));
    EXPECT_TRUE(wasLogged("Kokoro ANE flexible-shape cache migration completed"));
    EXPECT_EQ(testsupport::readFile(english / "KokoroVocoder.mlmodelc" / "model.mil"), current + "KokoroVocoder.mlmodelc");
    EXPECT_EQ(testsupport::readFile(english / "KokoroAlbert.mlmodelc" / "model.mil"), current + "KokoroAlbert.mlmodelc");
    EXPECT_EQ(downloadsOf("/KokoroAlbert.mlmodelc/model.mil"), 1u);
    EXPECT_EQ(downloadsOf("/KokoroTail_v2.mlmodelc/model.mil"), 0u);  // current bundles stay as they are
    // Looks at each direct entry, so a leftover backup of a bundle other than the two replaced
    // would be noticed as well.
    for (const auto& entry : fs::directory_iterator(english)) EXPECT_FALSE(entry.path().string().ends_with("-migration"));
}

TEST_F(KokoroAneModelCacheMigrationTest, AFailedDownloadPutsEveryMovedBundleBack) {
    // With one bundle gone from the hub, the download fails after the legacy bundles have been
    // moved aside. Just the prefix is compared, as the error is not a KokoroAneError.
    fs::remove_all(repository(Repo::kokoroAne) / "ANE" / "KokoroAlbert.mlmodelc");
    expectRollback("other: ");
}

TEST_F(KokoroAneModelCacheMigrationTest, AStillLegacyReplacementPutsEveryMovedBundleBack) {
    // Here the download succeeds and the repair fails at the check of the new bundles. The message
    // names the one that is still legacy, not the two good replacements.
    publish("KokoroTail_v2.mlmodelc", "still old");
    expectRollback("Replacement bundles still lack FlexibleShapeInformation: KokoroTail_v2.mlmodelc");
}

TEST_F(KokoroAneModelCacheMigrationTest, FinishesOrUndoesARepairAnEarlierProcessLeft) {
    cacheAll();
    // The replacement landed, the backup was not deleted: deleted now, nothing fetched.
    fs::create_directories(english / "KokoroNoise_v2.mlmodelc.pre-flexible-shape-migration");
    // The old program makes the outcome visible: had the backup been restored over the current
    // bundle, it would have been judged legacy and fetched again, and the request list would not
    // be empty.
    testsupport::writeFile(english / "KokoroNoise_v2.mlmodelc.pre-flexible-shape-migration" / "model.mil", "old");
    downloader::ensureModels(KokoroAneVariant::english, models);
    EXPECT_FALSE(fs::exists(english / "KokoroNoise_v2.mlmodelc.pre-flexible-shape-migration"));
    EXPECT_TRUE(hub->requests().empty());

    // Only the backup is left: it is moved back, found legacy and migrated again in the same call.
    fs::rename(english / "KokoroVocoder.mlmodelc", english / "KokoroVocoder.mlmodelc.pre-flexible-shape-migration");
    // Makes the backup's content legacy. With its current program, moving it back would have
    // finished the job and no replacement would follow.
    testsupport::writeFile(english / "KokoroVocoder.mlmodelc.pre-flexible-shape-migration" / "model.mil", "old");
    downloader::ensureModels(KokoroAneVariant::english, models);
    EXPECT_TRUE(wasLogged("Recovered interrupted Kokoro ANE cache migration for KokoroVocoder.mlmodelc"));
    EXPECT_TRUE(wasLogged("Replacing legacy Kokoro ANE bundles without OS 27 flexible-shape metadata: KokoroVocoder.mlmodelc"));
    EXPECT_EQ(testsupport::readFile(english / "KokoroVocoder.mlmodelc" / "model.mil"), current + "KokoroVocoder.mlmodelc");
    EXPECT_FALSE(fs::exists(english / "KokoroVocoder.mlmodelc.pre-flexible-shape-migration"));
}

TEST_F(KokoroAneModelCacheMigrationTest, AFailedMoveUndoesTheMovesBeforeIt) {
    cacheAll();
    for (const char* name : {"KokoroAlbert.mlmodelc", "KokoroAlignment.mlmodelc", "KokoroNoise_v2.mlmodelc"}) cache(name, "legacy");
    const auto before = snapshot(english);
    auto operations = Coordinator::FileOperations::live();
    int moves = 0;
    // Keeps a copy of the real move; calling operations.move inside the new function would call
    // itself without end.
    const auto move = operations.move;
    operations.move = [&](const fs::path& from, const fs::path& to) {
        // Refuses exactly the third call. Two bundles have been moved by then, and calls that put
        // them back afterwards are let through.
        if (++moves == 3) throw std::runtime_error("third move refused");
        move(from, to);
    };
    bool downloaded = false;
    // Records a call and fetches nothing, so the flag shows that the failed move stopped the
    // repair before the download stage.
    operations.download = [&](Repo, const fs::path&, const DownloadProgressHandler&) { downloaded = true; };
    Coordinator coordinator(operations);
    EXPECT_EQ(failure([&] { coordinator.repairIfNeeded(Repo::kokoroAne, models, english); }), "other: third move refused");
    EXPECT_FALSE(downloaded);
    EXPECT_EQ(snapshot(english), before);
}

TEST_F(KokoroAneModelCacheMigrationTest, TwoRepairsOfTheSharedFolderMakeOneDownload) {
    cacheAll();
    cache("KokoroProsody_v2.mlmodelc", "legacy prosody");
    // The delayed answer keeps the first repair busy long enough for the second thread to arrive
    // during it.
    hub->script("/" + remotePath(Repo::kokoroAne) + "/resolve/main/ANE/KokoroProsody_v2.mlmodelc/model.mil", R"([{"delay": 0.3}])");
    // Sized before the threads start, so each one writes its own element and no lock is needed.
    std::vector<std::string> failures(2);
    {
        // Both threads are joined when the enclosing block ends, which is why the results may be
        // read right after it.
        std::jthread first([&] { failures[0] = failure([&] { downloader::ensureModels(KokoroAneVariant::english, models); }); });
        std::jthread second([&] { failures[1] = failure([&] { downloader::ensureModels(KokoroAneVariant::french, models); }); });
    }
    EXPECT_EQ(failures, (std::vector<std::string>{"(repaired)", "(repaired)"}));
    // A single request shows that the later caller waited for the running repair, or found its
    // result, and did not start another.
    EXPECT_EQ(downloadsOf("/KokoroProsody_v2.mlmodelc/model.mil"), 1u);
    EXPECT_EQ(testsupport::readFile(english / "KokoroProsody_v2.mlmodelc" / "model.mil"), current + "KokoroProsody_v2.mlmodelc");
    EXPECT_FALSE(fs::exists(english / "KokoroProsody_v2.mlmodelc.pre-flexible-shape-migration"));
}

}  // namespace
}  // namespace sonavel
