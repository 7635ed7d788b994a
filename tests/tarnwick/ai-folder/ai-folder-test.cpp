/*
 * Checks the manifest format of the AI folder and how a folder on disk is judged by it. The first
 * tests encode a manifest built in memory, compare the text with the expected key order and with
 * jq's output, and decode it again. The next writes good and damaged manifests into a temporary
 * for-ai and asks inspect for the state. The last uses a trusted manifest to ask which files
 * belong to a note, then forgets the note and looks at what changed. The helpers invent paths and
 * stamps, so the files a manifest names need not exist.
 */
#include "tarnwick/ai-folder/ai-folder.hpp"

#include <gtest/gtest.h>

#include "platform/json/json-value.hpp"
#include "support/support.hpp"
#include "tarnwick/store-fixtures.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using platform::JsonValue;
using testsupport::readFile;
using testsupport::TemporaryFolder;
using testsupport::writeFile;

// Builds an entry of the shape its role needs: a guide carries a hash of 64 hex digits, while a
// member's copy carries the source path and the source's stamp. The source is the same invented
// path whatever the name.
AIOwnedFile owned(std::string name, AIFileRole role) {
    AIOwnedFile file;
    file.name = std::move(name);
    file.role = role;
    // The values are size, modification time in nanoseconds and inode. This time is far above
    // 2^53, so it survives a round trip only if integers are not passed through a double.
    file.stamp = {12, 1700000000123456789, 42};
    if (role != AIFileRole::guide) {
        file.source = "/store/notes/a/a.md";
        file.sourceStamp = AIFileStamp{12, 1700000000000000000, 7};
    } else {
        file.sha256 = std::string(64, 'a');
    }
    return file;
}

// Makes a manifest that decodes as trusted as long as the ids are plain names that differ in more
// than case. Each member gets a note and a transcript; audio and video are left for a test to add.
AIFolderManifest manifestWith(std::vector<std::string> ids) {
    AIFolderManifest manifest;
    for (auto& id : ids) {
        AIMember entry;
        entry.id = id;
        entry.sourceUUID = "uuid-" + id;
        entry.files = {owned(id + ".md", AIFileRole::note), owned(id + ".txt", AIFileRole::transcript)};
        // The second value is left empty, and encoding has to leave its key out: a test below
        // expects no "null" in the text.
        entry.watched = {{"/store/notes/" + id + "/" + id + ".m4a", std::nullopt}};
        manifest.members.push_back(std::move(entry));
    }
    manifest.guides = {owned("AGENTS.md", AIFileRole::guide)};
    return manifest;
}

// The manifest's JSON with one change made by edit.
std::string edited(const AIFolderManifest& manifest, const std::function<void(std::string&)>& edit) {
    std::string text = manifest.encoded();
    edit(text);
    return text;
}

// Changes the first match only, so with members a and b an edit of a shared key lands in whichever
// object is written first. ASSERT_NE needs a function returning void and ends just this helper,
// not the test that called it.
void replaceOnce(std::string& text, std::string_view from, std::string_view to) {
    auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
}

TEST(AIFolderManifest, WritesSortedKeysAndReadsBackTheSame) {
    AIFolderManifest manifest = manifestWith({"a"});
    const std::string text = manifest.encoded();
    EXPECT_TRUE(text.ends_with("}\n"));
    EXPECT_FALSE(text.ends_with("\n\n"));
    EXPECT_EQ(text.find("null"), std::string::npos);
    EXPECT_NE(text.find("\"/store/notes/a/a.md\""), std::string::npos);  // slashes as they are
    // Looks for each key from where the one before it was found, so it proves relative order, not
    // that the keys are neighbours or in one object.
    auto order = [&](std::initializer_list<std::string_view> keys) {
        std::size_t at = 0;
        for (auto key : keys) {
            auto found = text.find("\"" + std::string(key) + "\":", at);
            if (found == std::string::npos) return false;
            at = found;
        }
        return true;
    };
    EXPECT_TRUE(order({"about", "format", "guides", "members"}));
    EXPECT_TRUE(order({"blocked", "files", "id", "includesMedia", "sourceUUID", "watched"}));
    EXPECT_TRUE(order({"name", "role", "source", "sourceStamp", "stamp"}));
    EXPECT_TRUE(order({"inode", "modified", "size"}));
    // Equality covers the nanosecond stamps and the values left out of the text, which must come
    // back empty.
    EXPECT_EQ(AIFolderManifest::decode(text), manifest);
}

TEST(AIFolderManifest, WritesWhatJqWritesSortingTheKeys) {
    TemporaryFolder folder;
    AIFolderManifest manifest = manifestWith({"a", "b"});
    // The text mixes letters outside ASCII with a quote, a backslash and a tab, so both the
    // escaping and the characters left unescaped have to agree with jq.
    manifest.about = "Ünïcode \"quoted\" \\ and a tab\t";
    manifest.members[1].blocked = {"b.md"};
    manifest.members[1].includesMedia = true;
    // jq keeps integers only up to 2^53: nanosecond times of today would come back rounded.
    for (auto& entry : manifest.members) {
        // A member's files are notes and transcripts here, so sourceStamp is set and can be
        // dereferenced. The guide has none, which is why its stamp is changed separately below.
        for (auto& file : entry.files) file.stamp.modified = file.sourceStamp->modified = 1234567890123;
    }
    manifest.guides[0].stamp.modified = 1234567890123;
    const std::string text = manifest.encoded();
    // Needs jq on the machine. It reads the manifest from standard input and prints it with sorted
    // keys and its own indentation.
    auto sorted = testsupport::runCommand({"jq", "-S", "."}, text);
    ASSERT_EQ(sorted.status, 0) << sorted.error;
    // The comparison is byte for byte, so indentation, empty lists and the final line break count
    // as well as the order.
    EXPECT_EQ(text, sorted.output);
}

TEST(AIFolder, TellsWhatStateTheFolderIsIn) {
    using Kind = AIFolder::Folder::Kind;
    using Manifest = AIFolderManifest::State::Kind;
    // Two members are needed for the case in which one id is changed to clash with the other.
    const AIFolderManifest good = manifestWith({"a", "b"});
    struct Case {
        std::string name;
        std::function<void(const fs::path& root)> arrange;
        Kind kind;
        // Has a meaning only when the folder is present; the other kinds leave it at its default
        // and the loop does not compare it.
        Manifest manifest = Manifest::absent;
    };
    // Turns a manifest text into an arrange step. The text is captured by value because the step
    // runs later, when the argument is gone.
    auto manifestText = [](std::string text) {
        return [text](const fs::path& root) {
            fs::create_directories(root / "for-ai");
            writeFile(root / "for-ai" / ".quillbay.json", text);
        };
    };
    // Each damaged case makes one change to the good manifest, so that change alone decides the
    // result. For example, turning id b into A clashes with a, because ids are compared without
    // regard to case. The two size cases pad with spaces, which JSON allows at the end, so the
    // text stays valid and just its length crosses the limit.
    const std::vector<Case> cases = {
        {"nothing there", [](const fs::path&) {}, Kind::missing},
        {"a file", [](const fs::path& root) { writeFile(root / "for-ai", "x"); }, Kind::unusable},
        {"a link to a folder",
         [](const fs::path& root) {
             fs::create_directories(root / "real");
             fs::create_symlink(root / "real", root / "for-ai");
         },
         Kind::unusable},
        {"no manifest", [](const fs::path& root) { fs::create_directories(root / "for-ai"); }, Kind::present, Manifest::absent},
        {"a trusted one", manifestText(good.encoded()), Kind::present, Manifest::trusted},
        {"an unknown key", manifestText(edited(good, [](std::string& t) { replaceOnce(t, "\"about\"", "\"extra\": 1, \"about\""); })),
         Kind::present, Manifest::trusted},
        {"format 2", manifestText(edited(good, [](std::string& t) { replaceOnce(t, "\"format\": 1", "\"format\": 2"); })),
         Kind::present, Manifest::corrupt},
        {"ids that differ in case", manifestText(edited(good, [](std::string& t) { replaceOnce(t, "\"id\": \"b\"", "\"id\": \"A\""); })),
         Kind::present, Manifest::corrupt},
        {"a hidden member file", manifestText(edited(good, [](std::string& t) { replaceOnce(t, "\"a.md\"", "\".a.md\""); })),
         Kind::present, Manifest::corrupt},
        {"a guide among a member's files",
         manifestText(edited(good, [](std::string& t) { replaceOnce(t, "\"role\": \"note\"", "\"role\": \"guide\""); })),
         Kind::present, Manifest::corrupt},
        {"a guide named in lower case",
         manifestText(edited(good, [](std::string& t) { replaceOnce(t, "\"AGENTS.md\"", "\"agents.md\""); })), Kind::present,
         Manifest::corrupt},
        {"an unknown role",
         manifestText(edited(good, [](std::string& t) { replaceOnce(t, "\"role\": \"note\"", "\"role\": \"poster\""); })),
         Kind::present, Manifest::corrupt},
        {"a missing blocked key", manifestText(edited(good, [](std::string& t) { replaceOnce(t, "\"blocked\": [],", ""); })),
         Kind::present, Manifest::corrupt},
        {"a negative inode", manifestText(edited(good, [](std::string& t) { replaceOnce(t, "\"inode\": 42", "\"inode\": -1"); })),
         Kind::present, Manifest::corrupt},
        {"a boolean for a number",
         manifestText(edited(good, [](std::string& t) { replaceOnce(t, "\"size\": 12", "\"size\": true"); })), Kind::present,
         Manifest::corrupt},
        {"not JSON", manifestText("{"), Kind::present, Manifest::corrupt},
        {"a link to a good manifest",
         [&](const fs::path& root) {
             // The content behind the link is good, so the refusal comes from the manifest being a
             // link and not from what it says.
             fs::create_directories(root / "for-ai");
             writeFile(root / "elsewhere.json", good.encoded());
             fs::create_symlink(root / "elsewhere.json", root / "for-ai" / ".quillbay.json");
         },
         Kind::present, Manifest::corrupt},
        {"exactly the largest size", manifestText(good.encoded() + std::string(AIFolder::maximumManifestBytes - good.encoded().size(), ' ')),
         Kind::present, Manifest::trusted},
        {"one byte more", manifestText(good.encoded() + std::string(AIFolder::maximumManifestBytes + 1 - good.encoded().size(), ' ')),
         Kind::present, Manifest::corrupt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        c.arrange(folder.path());
        // The temporary Store and AIFolder live until the end of this statement, and only the
        // returned state is used after it.
        auto state = AIFolder(Store(folder.path())).inspect();
        EXPECT_EQ(state.kind, c.kind);
        if (c.kind == Kind::present) {
            EXPECT_EQ(state.manifest.kind, c.manifest);
        }
        EXPECT_EQ(state.trusted() != nullptr, c.kind == Kind::present && c.manifest == Manifest::trusted);
    }
}

TEST(AIFolder, GivesTheCopiesOfANoteAndForgetsIt) {
    TemporaryFolder folder;
    Store store(folder.path());
    AIFolder aiFolder(store);
    AIFolderManifest manifest = manifestWith({"a", "b", "c"});
    // Four files are listed for a now, but a.mov is never put on disk.
    manifest.members[0].files.push_back(owned("a.m4a", AIFileRole::audio));
    manifest.members[0].files.push_back(owned("a.mov", AIFileRole::video));
    const fs::path forAI = folder / "for-ai";
    fs::create_directories(forAI / "a" / "a.txt");  // a folder where a copy should be
    writeFile(forAI / "a" / "a.md", "copy");
    writeFile(forAI / "elsewhere.m4a", "user's");
    fs::create_symlink(forAI / "elsewhere.m4a", forAI / "a" / "a.m4a");
    writeFile(forAI / "a" / "mine.txt", "user's");
    fs::create_directories(folder / "real-b");
    fs::create_symlink(folder / "real-b", forAI / "b");  // the member's folder is a link
    writeFile(forAI / ".quillbay.json", manifest.encoded());

    // Only a.md qualifies: a.txt is a folder, a.m4a is a link, a.mov is missing, and mine.txt is
    // not in the manifest.
    auto targets = aiFolder.deletionTargets("a");
    EXPECT_EQ(targets.files, std::vector<fs::path>{forAI / "a" / "a.md"});
    EXPECT_EQ(targets.directory, forAI / "a");
    // A linked folder gives no files, since deleting through it would reach outside for-ai, but
    // its own path is still given.
    targets = aiFolder.deletionTargets("b");
    EXPECT_TRUE(targets.files.empty());
    EXPECT_EQ(targets.directory, forAI / "b");
    targets = aiFolder.deletionTargets("c");  // its folder is gone
    EXPECT_TRUE(targets.files.empty());
    EXPECT_EQ(targets.directory, forAI / "c");
    targets = aiFolder.deletionTargets("A");  // ids match exactly
    EXPECT_TRUE(targets.files.empty());
    EXPECT_EQ(targets.directory, std::nullopt);

    aiFolder.forget("a");
    const AIFolderManifest* after = nullptr;
    // state has to outlive after, which is a pointer obtained from it.
    auto state = aiFolder.inspect();
    after = state.trusted();
    ASSERT_TRUE(after);
    ASSERT_EQ(after->members.size(), 2u);
    // b moves up to the first place with its entry unchanged.
    EXPECT_EQ(after->members[0], manifest.members[1]);
    EXPECT_EQ(after->guides, manifest.guides);
    EXPECT_EQ(readFile(forAI / "a" / "a.md"), "copy");  // the files stay

    const std::string before = readFile(forAI / ".quillbay.json");
    aiFolder.forget("a");  // no longer a member
    EXPECT_EQ(readFile(forAI / ".quillbay.json"), before);
    // An unreadable manifest must not be replaced by forget, and without a trusted one b is no
    // longer known as a member, so it has no directory to give.
    writeFile(forAI / ".quillbay.json", "{corrupt");
    aiFolder.forget("b");
    EXPECT_EQ(readFile(forAI / ".quillbay.json"), "{corrupt");
    EXPECT_EQ(aiFolder.deletionTargets("b").directory, std::nullopt);
}

}  // namespace
}  // namespace tarnwick
