/*
 * Tests which manifests are accepted, which of their files a configuration needs, and how paths
 * and content are checked. Manifests for the acceptance test are serialized by Python and hashed
 * by `sha256sum`, so the expected digest does not come from the code under test. That digest is
 * registered per variant before `acceptedManifest` is called, and it stays registered after the
 * call, so the order of these steps matters. The selection tests skip the JSON and build
 * `Manifest` values directly.
 */
#include "sonavel/tts/kokoro-ane/v3/kokoro-ane-v3-manifest.hpp"

#include <gtest/gtest.h>

#include "sonavel/tts/kokoro-ane/kokoro-ane-error.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace assets = KokoroAneV3Assets;

// A manifest written by Python's json module from a Python literal, and its SHA-256 from sha256sum.
struct Written {
    std::string bytes;
    std::string digest;
};

// Both arguments are pasted into a Python program, so they must be valid Python source:
// single-quoted strings, and `None` or a number for the indent. The digest is taken over the same
// bytes that are returned, since a single changed space gives another one.
Written written(const std::string& pythonValue, const char* indent = "None") {
    testsupport::TemporaryFolder folder;
    const auto run = testsupport::runCommand({testsupport::systemPython(), "-c",
                                              "import json, sys; sys.stdout.write(json.dumps(" + pythonValue + ", indent=" + indent + "))"});
    EXPECT_EQ(run.status, 0) << run.error;
    testsupport::writeFile(folder / "manifest.json", run.output);
    const auto sum = testsupport::runCommand({"sha256sum", (folder / "manifest.json").string()});
    return {run.output, sum.output.substr(0, 64)};
}

// `KokoroTail` has to stay last: one case below removes it by cutting at the last comma.
const std::string models = "['KokoroAlbert', 'KokoroPostAlbert', 'KokoroAlignment', 'KokoroProsody', 'KokoroNoise_v2', 'KokoroVocoder', 'KokoroTail']";

// The `extra` key is unknown to the reader, and manifests with it are still accepted, so added
// keys do not break reading.
std::string manifest(const std::string& language = "en", const std::string& directory = "ANE", const std::string& modelList = models,
                     const std::string& files = "[]", int schema = 1) {
    return "{'schema_version': " + std::to_string(schema) + ", 'language': '" + language + "', 'base': {'repo_id': 'Corvanta/kokoro-82m-coreml', "
           "'revision': '006395f65025af251858b1ab0a7178a6a1e73f9f', 'directory': '" + directory + "', 'models': " + modelList +
           "}, 'files': " + files + ", 'extra': 1}";
}

// Also asserts that the error is a `downloadFailed`, so each use checks the kind of failure along
// with its text.
std::string message(const std::function<void()>& call) {
    try {
        call();
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.errorCase(), KokoroAneError::Case::downloadFailed);
        return error.text();
    }
    return "(accepted)";
}

TEST(KokoroAneV3Manifest, AcceptsOnlyThePinnedBytesWithTheirDependencies) {
    const auto english = written(manifest());
    EXPECT_EQ(assets::acceptedManifest(english.bytes, KokoroAneVariant::english), std::nullopt);  // nothing pinned as shipped
    // Sets the digest for one variant outside any object. The check for an unpinned variant must
    // come before this line, because afterwards the same bytes are accepted.
    assets::setManifestDigest(KokoroAneVariant::english, english.digest);
    const auto accepted = assets::acceptedManifest(english.bytes, KokoroAneVariant::english);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->language, "en");
    // The same content spaced otherwise is another manifest.
    EXPECT_EQ(assets::acceptedManifest(written(manifest(), "2").bytes, KokoroAneVariant::english), std::nullopt);

    struct Case {
        KokoroAneVariant variant;
        std::string content;
        bool accepted;
    };
    // Eight names with the tail moved to the front and `KokoroAlbert` twice. It is accepted, so
    // the models are compared as a set, without regard to order or repeats.
    const std::string shuffled = "['KokoroTail', 'KokoroAlbert', 'KokoroAlbert', 'KokoroPostAlbert', 'KokoroAlignment', 'KokoroProsody', 'KokoroNoise_v2', 'KokoroVocoder']";
    // The second row cuts the list before its last comma and closes it again, leaving six models;
    // the third removes the closing bracket and appends an eighth. The last rows tie variant,
    // language and directory together: Mandarin needs `ANE-zh`, while Japanese shares `ANE` with
    // English.
    const Case cases[] = {
        {KokoroAneVariant::english, manifest("en", "ANE", shuffled), true},
        {KokoroAneVariant::english, manifest("en", "ANE", models.substr(0, models.rfind(',')) + "]"), false},
        {KokoroAneVariant::english, manifest("en", "ANE", models.substr(0, models.size() - 1) + ", 'KokoroExtra']"), false},
        {KokoroAneVariant::english, manifest("zh", "ANE"), false},
        {KokoroAneVariant::mandarin, manifest("zh", "ANE-zh"), true},
        {KokoroAneVariant::mandarin, manifest("zh", "ANE"), false},
        {KokoroAneVariant::japanese, manifest("ja", "ANE"), true},
        {KokoroAneVariant::japanese, manifest("ja", "ANE-ja"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        const auto made = written(c.content);
        // Pinning the digest of this very content gets every case past the byte check, so the
        // result depends on the dependencies alone.
        assets::setManifestDigest(c.variant, made.digest);
        if (c.accepted) {
            EXPECT_TRUE(assets::acceptedManifest(made.bytes, c.variant));
        } else {
            // Unpinned bytes give an empty result, but pinned bytes with the wrong dependencies
            // throw.
            EXPECT_EQ(message([&] { assets::acceptedManifest(made.bytes, c.variant); }), "Unexpected v3 checkpoint dependencies");
        }
    }
    // The digests would otherwise last into later tests of the same process.
    for (const auto variant : {KokoroAneVariant::english, KokoroAneVariant::mandarin, KokoroAneVariant::japanese}) {
        assets::setManifestDigest(variant, "");
    }
    EXPECT_EQ(assets::prefix(KokoroAneVariant::english), "ANE-v3");
    EXPECT_EQ(assets::prefix(KokoroAneVariant::mandarin), "ANE-v3/zh");
    EXPECT_EQ(assets::prefix(KokoroAneVariant::japanese), "ANE-v3/ja");
}

// The size and digest are well formed but belong to no content, which is enough because selection
// looks at no bytes.
assets::File file(std::string path) { return {std::move(path), 1, std::string(64, 'a')}; }

assets::Manifest complete() {
    assets::Manifest m;
    m.schemaVersion = 1;
    for (const auto package : assets::requiredV3Packages) {
        m.files.push_back(file(std::string(package) + ".mlpackage/Manifest.json"));
        m.files.push_back(file(std::string(package) + ".mlpackage/Data/weights.bin"));
    }
    // The first three are wanted by the fast configuration. The other five must be dropped, though
    // some lie in `fast/` or `decoder/` beside needed packages, so the folder alone does not
    // decide.
    for (const char* path : {"fast/native-source.json", "vocab.json", "af_heart.bin", "voices/af_bella.bin", "fast/readme.txt",
                             "decoder/notes.json", "base/KokoroAlbert.mlpackage/Manifest.json", "README.md"}) {
        m.files.push_back(file(path));
    }
    return m;
}

// Keeps the order, so comparing the results also checks that selection follows the order of the
// manifest.
std::vector<std::string> paths(const std::vector<assets::File>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.path);
    return out;
}

TEST(KokoroAneV3Manifest, SelectsTheFilesAConfigurationNeeds) {
    const auto all = paths(assets::selectedFiles(complete(), true));
    std::vector<std::string> expected;
    for (const auto package : assets::requiredV3Packages) {
        expected.push_back(std::string(package) + ".mlpackage/Manifest.json");
        expected.push_back(std::string(package) + ".mlpackage/Data/weights.bin");
    }
    expected.insert(expected.end(), {"fast/native-source.json", "vocab.json", "af_heart.bin"});
    EXPECT_EQ(all, expected);

    // Without the fast path only the two Albert packages, the vocabulary and the voice remain;
    // `fast/native-source.json` goes too.
    const auto slow = paths(assets::selectedFiles(complete(), false));
    EXPECT_EQ(slow, (std::vector<std::string>{"fast/KokoroAlbert_32.mlpackage/Manifest.json", "fast/KokoroAlbert_32.mlpackage/Data/weights.bin",
                                              "fast/KokoroAlbert_64.mlpackage/Manifest.json", "fast/KokoroAlbert_64.mlpackage/Data/weights.bin",
                                              "vocab.json", "af_heart.bin"}));

    // The decoder is not selected when the flag is false, yet its absence is an error:
    // completeness is judged on the whole manifest before anything is selected. The package's
    // weights are still listed, so it is the missing `Manifest.json` that counts.
    auto withoutDecoder = complete();
    std::erase_if(withoutDecoder.files, [](const assets::File& f) { return f.path == "decoder/KokoroDecoderPre_200.mlpackage/Manifest.json"; });
    EXPECT_EQ(message([&] { assets::selectedFiles(withoutDecoder, false); }), "Incomplete v3 manifest");
    auto withoutSource = complete();
    std::erase_if(withoutSource.files, [](const assets::File& f) { return f.path == "fast/native-source.json"; });
    EXPECT_EQ(message([&] { assets::selectedFiles(withoutSource, false); }), "Incomplete v3 manifest");
    // All required files are present here; the repeated path alone makes the manifest fail.
    auto repeated = complete();
    repeated.files.push_back(repeated.files.front());
    EXPECT_EQ(message([&] { assets::selectedFiles(repeated, true); }), "Incomplete v3 manifest");
    auto unsafe = complete();
    unsafe.files.push_back(file("fast/../../etc/passwd"));
    EXPECT_EQ(message([&] { assets::selectedFiles(unsafe, true); }), "Unsafe asset path: fast/../../etc/passwd");
    // The unsafe path is still in the list, so getting the schema message shows that the version
    // is checked first.
    unsafe.schemaVersion = 2;
    EXPECT_EQ(message([&] { assets::selectedFiles(unsafe, true); }), "Unsupported v3 manifest");
}

TEST(KokoroAneV3Manifest, RefusesUnsafePathsAndChecksContent) {
    // Covers the empty path, an absolute one, a backslash, characters with a meaning in URLs,
    // empty segments, and segments that are exactly `.` or `..`.
    for (const char* path : {"", "/etc/passwd", "a\\b", "a?b", "a#b", "a%2e", "a//b", "a/", "./a", "a/./b", "a/..", ".."}) {
        EXPECT_EQ(message([&] { assets::validatePath(path); }), std::string("Unsafe asset path: ") + path) << path;
    }
    // Dots are refused only as a whole segment, so `a..b` and `.hidden` are ordinary names.
    for (const char* path : {"a..b", ".hidden", "fast/KokoroAlbert_32.mlpackage/Manifest.json", "a.b/c"}) {
        EXPECT_NO_THROW(assets::validatePath(path)) << path;
    }
    const std::string emptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    EXPECT_TRUE(assets::matches("", {"x", 0, emptyDigest}));
    EXPECT_FALSE(assets::matches("a", {"x", 0, emptyDigest}));
    // Same length as a real digest and the right size for the content, so only the comparison of
    // the digest can refuse it.
    EXPECT_FALSE(assets::matches("", {"x", 0, std::string(emptyDigest.size(), 'E')}));
    // With no file argument `sha256sum` reads the 11 bytes from its standard input.
    const auto sum = testsupport::runCommand({"sha256sum"}, "voice bytes");
    EXPECT_TRUE(assets::matches("voice bytes", {"x", 11, sum.output.substr(0, 64)}));
}

}  // namespace
}  // namespace sonavel
