// The application's layers as tools/layers/layers.py reads them from the #include lines: the
// source tree keeps them, and the checker tells a downward include from one that climbs.

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::TemporaryFolder;

// Runs the checker as a child process over root and returns its exit status, output and error text
// for the caller to judge. Root is the folder that holds quillbay/, so a small temporary tree and
// the real src folder are checked in the same way.
testsupport::CommandResult layers(const fs::path& root, bool figures = false) {
    // The script comes from the source directory, not from root, so a temporary tree needs no copy
    // of it.
    std::vector<std::string> argv{testsupport::systemPython(),
                                  (testsupport::sourceDirectory() / "tools" / "layers" / "layers.py").string(), "--root",
                                  root.string()};
    // Left out unless asked for, since several tests compare the whole output with an exact text.
    if (figures) argv.push_back("--figures");
    return testsupport::runCommand(argv);
}

// A tree of one including file and the file it includes, both below quillbay/.
void writeTree(const fs::path& root, const std::string& includer, const std::string& included) {
    // Both parent folders are made because the two files may lie in different areas. Folders that
    // exist already are accepted, so repeated calls can build up one tree.
    fs::create_directories((root / "quillbay" / includer).parent_path());
    fs::create_directories((root / "quillbay" / included).parent_path());
    testsupport::writeFile(root / "quillbay" / included, "#pragma once\n");
    testsupport::writeFile(root / "quillbay" / includer, "#pragma once\n\n#include \"quillbay/" + included + "\"\n");
}

// Whether the checker keeps an include of included by includer, and names a refused one
// by its file and line.
struct IncludeCase {
    // Both paths are relative to quillbay/, and writeTree puts that prefix in front of them.
    std::string includer;
    std::string included;
    bool kept;
};

// Checks one include in a tree of its own, by exit status and by message. A refusal has to be the
// very start of the output, while a kept include only has to lack that opening.
void expectChecked(const IncludeCase& c) {
    SCOPED_TRACE(c.includer + " -> " + c.included);
    // A fresh folder for each call keeps the files of earlier cases out of the tree being checked.
    TemporaryFolder folder;
    writeTree(folder.path(), c.includer, c.included);
    const auto result = layers(folder.path());
    EXPECT_EQ(result.status, c.kept ? 0 : 1) << result.output << result.error;
    // A refused include is named by its file and line.
    EXPECT_EQ(result.output.find("quillbay/" + c.includer + ":3: includes quillbay/" + c.included) == 0, !c.kept)
        << result.output;
}

TEST(Layers, TheSourceTreeIncludesOnlyDownwards) {
    const auto result = layers(testsupport::sourceDirectory() / "src");
    EXPECT_EQ(result.status, 0) << result.output << result.error;
    // A run that refuses nothing prints nothing, so a stray message fails here even when the
    // status is 0.
    EXPECT_EQ(result.output, "");
}

TEST(Layers, AnIncludeMayReachOnlyAnAreaBelowItsOwn) {
    // The order also holds inside a layer: library may include note, but note may not include
    // library. An area may include itself, and modes.cpp, which lies directly below quillbay/, may
    // include checks while shell may not include modes.hpp.
    const IncludeCase cases[] = {
        {"library/library-view.cpp", "design/ink.hpp", true},
        {"design/ink.hpp", "library/library-view.hpp", false},
        {"library/library-model.hpp", "note/note-detail.hpp", true},  // earlier in the same layer
        {"note/note-detail.hpp", "library/library-model.hpp", false},
        {"recording/session.hpp", "store/quill-store.hpp", true},
        {"program/trace.hpp", "store/quill-store.hpp", false},  // later in the same layer
        {"island/island-view.cpp", "harness/perf-rig.hpp", false},
        {"island/island-view.cpp", "shell/app-delegate.hpp", false},
        {"shell/app-delegate.cpp", "island/island-view.hpp", true},
        {"shell/app-delegate.cpp", "harness/render-run.hpp", false},
        {"harness/render-run.cpp", "shell/command-line.hpp", true},
        {"harness/ax-element.cpp", "checks/library-check.hpp", false},
        {"checks/ai-check.cpp", "harness/onboarding-walk.hpp", true},
        {"modes.cpp", "checks/self-test.hpp", true},
        {"shell/modes.cpp", "modes.hpp", false},
        {"widgets/button.cpp", "design/ink.hpp", false},  // an area the layers do not name
        {"library/a.cpp", "library/b.hpp", true},
    };
    for (const IncludeCase& c : cases) expectChecked(c);
}

TEST(Layers, ModelRulesAndTextsHeadersReachNoView) {
    struct Case {
        std::string header;
        // The whole content of the header, including its newline.
        std::string text;  // what the header includes
        // The complete expected output, which also decides the expected status. After the header's
        // own name it lists the includes followed to the view, as in row.hpp ->
        // platform/ui/view.hpp.
        std::string refusal;  // empty: kept
    };
    const Case cases[] = {
        {"library/library-model.hpp", "#include \"platform/ui/state.hpp\"\n", ""},
        {"library/library-model.hpp", "#include \"library/row.hpp\"\n", ""},  // not below quillbay/: not followed
        {"library/library-model.hpp", "#include \"quillbay/library/row.hpp\"\n",
         "quillbay/library/library-model.hpp: a model, rules or texts header reaches a view: "
         "quillbay/library/row.hpp -> platform/ui/view.hpp\n"},
        {"island/island-rules.hpp", "#include \"quillbay/design/ink.hpp\"\n",
         "quillbay/island/island-rules.hpp: a model, rules or texts header reaches a view: quillbay/design/ink.hpp\n"},
        {"note/note-texts.hpp", "#include <QString>\n",
         "quillbay/note/note-texts.hpp: a model, rules or texts header reaches a view: QString\n"},
        {"panel/panel-decisions.hpp", "#include \"platform/ui/color.hpp\"\n", ""},
        {"library/library-view.hpp", "#include \"platform/ui/view.hpp\"\n", ""},  // a view may
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header + " with " + c.text);
        TemporaryFolder folder;
        const fs::path root = folder.path();
        fs::create_directories(root / "quillbay" / "library");
        fs::create_directories(root / "quillbay" / "design");
        fs::create_directories(root / "platform" / "ui");
        // Gives the indirect case its middle step. The view.hpp it names is never written, so the
        // checker has to know a view by its path.
        testsupport::writeFile(root / "quillbay" / "library" / "row.hpp", "#include \"platform/ui/view.hpp\"\n");
        // Holds no include at all, so a header that reaches it is refused for the path of ink.hpp
        // and not for its content.
        testsupport::writeFile(root / "quillbay" / "design" / "ink.hpp", "#pragma once\n");
        testsupport::writeFile(root / "platform" / "ui" / "state.hpp", "#include <functional>\n");
        testsupport::writeFile(root / "platform" / "ui" / "color.hpp", "#include <cstdint>\n");
        // The header may belong to an area without a folder so far, such as island, note or panel.
        fs::create_directories((root / "quillbay" / c.header).parent_path());
        testsupport::writeFile(root / "quillbay" / c.header, c.text);
        const auto result = layers(root);
        EXPECT_EQ(result.status, c.refusal.empty() ? 0 : 1) << result.output << result.error;
        // The exact comparison also shows that row.hpp, which includes a view itself but is no
        // model header, gets no message of its own.
        EXPECT_EQ(result.output, c.refusal);
    }
}

TEST(Layers, AnAreasModelFolderIncludesNoViewFolder) {
    // The folder rule comes on top of the area order. From library/model a view is refused even in
    // library itself or in note, where the area order alone would allow the include.
    const IncludeCase cases[] = {
        {"library/view/library-view.cpp", "library/model/library-model.hpp", true},
        {"library/view/note-row.cpp", "note/model/note-detail.hpp", true},
        {"library/view/library-view.cpp", "note/view/note-row.hpp", true},  // a view of an area below
        {"library/model/library-model.cpp", "library/view/library-view.hpp", false},
        {"library/model/library-model.hpp", "note/view/note-detail-view.hpp", false},
        {"library/model/library-model.cpp", "note/model/note-detail.hpp", true},
        {"note/model/note-detail.cpp", "library/model/library-model.hpp", false},  // still ordered by area
        {"shell/app-delegate.cpp", "library/view/library-view.hpp", true},
    };
    for (const IncludeCase& c : cases) expectChecked(c);
}

TEST(Layers, EveryHeaderOfAModelFolderReachesNoView) {
    TemporaryFolder folder;
    const fs::path root = folder.path();
    fs::create_directories(root / "quillbay" / "note" / "model");
    fs::create_directories(root / "platform" / "ui");
    // Stands between the model header and the view, so the refusal depends on following includes
    // through platform/ as well.
    testsupport::writeFile(root / "platform" / "ui" / "host.hpp", "#include \"platform/ui/view.hpp\"\n");
    // Named like no role file, so only its folder says it holds no view.
    testsupport::writeFile(root / "quillbay" / "note" / "model" / "mono-player.hpp", "#include \"platform/ui/host.hpp\"\n");
    // A header in the same folder that reaches no view; the exact output below proves that it is
    // not reported.
    testsupport::writeFile(root / "quillbay" / "note" / "model" / "note-edits.hpp", "#include <vector>\n");
    const auto result = layers(root);
    EXPECT_EQ(result.status, 1) << result.output << result.error;
    EXPECT_EQ(result.output, "quillbay/note/model/mono-player.hpp: a model, rules or texts header reaches a view: "
                             "platform/ui/host.hpp -> platform/ui/view.hpp\n");
}

TEST(Layers, AModelsSourceIncludesNoQtViewOrKit) {
    struct Case {
        std::string file;
        // Kept with its quotes or angle brackets, because it is pasted into the source as it
        // stands.
        std::string include;  // the line after #include
        bool kept;
    };
    const Case cases[] = {
        {"island/model/record-hero-rules.cpp", "\"quillbay/design/ink.hpp\"", false},
        {"ai/model/ask-ai.cpp", "<QDesktopServices>", false},
        {"note/model/mono-player.cpp", "\"platform/ui/view.hpp\"", false},
        {"note/model/mono-player.cpp", "\"platform/ui/state.hpp\"", true},
        {"note/model/mono-player.cpp", "<vector>", true},
        {"island/view/record-hero.cpp", "\"quillbay/design/ink.hpp\"", true},
        {"island/record-hero-rules.cpp", "\"quillbay/design/ink.hpp\"", true},  // no model/ folder
    };
    // None of the included files is written, so each verdict has to come from the include line
    // alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + " with " + c.include);
        TemporaryFolder folder;
        const fs::path file = folder.path() / "quillbay" / c.file;
        fs::create_directories(file.parent_path());
        testsupport::writeFile(file, "// a source\n\n#include " + c.include + "\n");
        const auto result = layers(folder.path());
        EXPECT_EQ(result.status, c.kept ? 0 : 1) << result.output << result.error;
        // Drops the first and last character, the delimiters: <QDesktopServices> becomes
        // QDesktopServices.
        const std::string target = c.include.substr(1, c.include.size() - 2);
        EXPECT_EQ(result.output, c.kept ? "" : "quillbay/" + c.file + ":3: includes " + target + ": a model includes no view\n");
    }
}

TEST(Layers, FiguresCountPairsCyclesAndTheIncludesThatMatter) {
    TemporaryFolder folder;
    const fs::path root = folder.path();
    // library and note include each other; design includes note; island includes the
    // harness; the shell includes all of them, which makes no cycle.
    writeTree(root, "library/a.hpp", "note/b.hpp");
    // Uses other files than the first pair, so no two files include each other and the cycle
    // exists only between the areas.
    writeTree(root, "note/c.hpp", "library/d.hpp");
    writeTree(root, "design/e.hpp", "note/f.hpp");
    writeTree(root, "island/g.cpp", "harness/h.hpp");
    fs::create_directories(root / "quillbay" / "shell");
    // Written by hand because writeTree gives a file a single include and this one needs four.
    testsupport::writeFile(root / "quillbay" / "shell" / "i.cpp",
                           "#include \"quillbay/library/a.hpp\"\n#include \"quillbay/note/c.hpp\"\n"
                           "#include \"quillbay/design/e.hpp\"\n#include \"quillbay/harness/h.hpp\"\n");
    const auto result = layers(root, true);
    // With the figures asked for, the status is 0 although this tree holds includes that the plain
    // check refuses, such as note to library and island to harness.
    ASSERT_EQ(result.status, 0) << result.error;
    // Six areas give 6 * 5 = 30 ordered pairs. Four come from library to note, note to library,
    // design to note and island to harness, and four more from the shell, which makes 8. The
    // shell's own include of the harness is left out of the count of outside includes, so only the
    // island's remains.
    for (const std::string line : {
             "areas: 6\n",
             "ordered pairs of areas where one includes the other: 8 of 30\n",
             "  from shell, harness and checks: 4\n",
             "areas in cycles: 2 (library, note)\n",
             "includes of harness/ or checks/ outside the shell, harnesses and checks: 1\n",
             "includes of an area from the design kit: 1\n",
         }) {
        // Each line is searched for on its own, so neither the order of the figures nor further
        // lines in the output matter.
        EXPECT_NE(result.output.find(line), std::string::npos) << line << result.output;
    }
}

}  // namespace
