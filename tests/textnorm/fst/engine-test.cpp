#include "textnorm/fst/transducer.hpp"

#include "fst-fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <random>
#include <sstream>

namespace textnorm::fst {
namespace {

using textnorm::testing::grammarFromText;
using textnorm::testing::pathText;

// OpenFst's own shortest path over the same compositions, one shell for all inputs: the
// output labels of its path for each input.
std::vector<std::optional<std::string>> openFstBestOutputs(const testsupport::TemporaryFolder& folder,
                                                           const std::string& grammarText,
                                                           const std::vector<std::string>& inputs) {
    testsupport::writeFile(folder / "grammar.txt", grammarText);
    std::string script = "set -e; cd '" + folder.path().string() + "'; fstcompile grammar.txt | fstarcsort > g.fst; ";
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        std::ostringstream acceptor;
        const std::string& input = inputs[k];
        for (std::size_t i = 0; i < input.size(); ++i)
            acceptor << i << ' ' << i + 1 << ' ' << static_cast<int>(static_cast<unsigned char>(input[i])) << ' '
                     << static_cast<int>(static_cast<unsigned char>(input[i])) << '\n';
        acceptor << input.size() << '\n';
        std::string name = "in" + std::to_string(k);
        testsupport::writeFile(folder / (name + ".txt"), acceptor.str());
        script += "fstcompile " + name + ".txt " + name + ".fst; fstcompose " + name + ".fst g.fst | fstshortestpath | "
                  "fsttopsort | fstprint > " + name + ".out; ";
    }
    auto run = testsupport::runCommand({"sh", "-c", script});
    EXPECT_EQ(run.status, 0) << run.error;
    std::vector<std::optional<std::string>> outputs;
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        std::string printed = testsupport::readFile(folder / ("in" + std::to_string(k) + ".out"));
        if (printed.empty()) {
            outputs.emplace_back();
            continue;
        }
        // A single path, printed from its start in topological order: its output labels in order.
        std::istringstream lines(printed);
        std::string line;
        std::string out;
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::vector<std::string> parts((std::istream_iterator<std::string>(fields)), std::istream_iterator<std::string>());
            if (parts.size() >= 4 && parts[3] != "0") out += static_cast<char>(std::stoi(parts[3]));
        }
        outputs.emplace_back(out);
    }
    return outputs;
}

// Random transducers over a few letters with negative weights and epsilon cycles of zero and
// positive cost; compared where OpenFst's best path cost is unique.
TEST(GrammarApplication, AgreesWithOpenFstShortestPath) {
    testsupport::TemporaryFolder folder;
    std::mt19937 random(29);
    int compared = 0;
    const std::vector<std::string> inputs = {"a", "ab", "abc", "ca", "bb", "cab", ""};
    for (int round = 0; round < 8; ++round) {
        std::ostringstream text;
        int states = 6;
        std::uniform_int_distribution<int> state(0, states - 1);
        std::uniform_real_distribution<float> weight(-2.0f, 3.0f);
        // Cost differences of distinct weights make ties improbable; ties are their own test.
        for (int arc = 0; arc < 18; ++arc) {
            int from = state(random), to = state(random);
            int input = random() % 4 == 0 ? 0 : 'a' + static_cast<int>(random() % 3);
            int output = random() % 3 == 0 ? 0 : 'x' + static_cast<int>(random() % 3);
            float w = weight(random);
            // Input-epsilon arcs only go forward and cost nothing or more, so that with the two
            // cycles below no cycle of epsilons has a negative cost.
            if (input == 0 && to <= from) continue;
            if (input == 0) w = std::abs(w);
            text << from << ' ' << to << ' ' << input << ' ' << output << ' ' << w << '\n';
        }
        // A zero-cost cycle of epsilons (equal-cost paths through it write the same) and a
        // positive-cost one that writes.
        text << "3 4 0 0 0\n4 3 0 0 0\n";
        text << "2 5 0 121 1.5\n5 2 0 0 0.25\n";
        text << "5 0.5\n4 -0.75\n";
        Grammar grammar = grammarFromText(folder, text.str());
        std::vector<std::optional<std::string>> expectedOutputs = openFstBestOutputs(folder, text.str(), inputs);
        for (std::size_t k = 0; k < inputs.size(); ++k) {
            const std::string& input = inputs[k];
            std::optional<std::string> expected = expectedOutputs[k];
            std::optional<std::string> got = engine::apply(*grammar, input);
            if (expected && expected->empty()) expected.reset();  // a path writing nothing is no result
            SCOPED_TRACE("input \"" + input + "\" grammar:\n" + text.str());
            EXPECT_EQ(got, expected);
            ++compared;
        }
    }
    EXPECT_GT(compared, 0);
}

TEST(GrammarApplication, TiesAndEdges) {
    testsupport::TemporaryFolder folder;
    struct Case {
        const char* name;
        std::string grammar;
        std::string input;
        std::optional<std::string> expected;
    };
    int n = 10;
    std::vector<Case> cases;
    // Two complete paths of equal cost into different final states: the lower-numbered state
    // of the composition wins, whatever the grammar's own state numbers.
    cases.push_back({"equal totals", pathText(n = 10, 0, 1, "a", "P", 1) + pathText(n, 0, 2, "a", "Q", 1) + "1\n2\n", "a", "P"});
    cases.push_back({"equal totals, grammar states swapped",
                     pathText(n = 10, 0, 2, "a", "P", 1) + pathText(n, 0, 1, "a", "Q", 1) + "1\n2\n", "a", "P"});

    // Two equal ways into one state: the back-pointer set first in the processing order stays.
    cases.push_back({"equal ways in",
                     "0 1 97 80 1\n0 2 97 81 0.5\n2 1 0 0 0.5\n1\n", "a", "P"});
    cases.push_back({"negative weights", pathText(n = 10, 0, 1, "a", "P", 2) + pathText(n, 0, 1, "a", "N", -1) + "1\n", "a", "N"});
    cases.push_back({"rejected", pathText(n = 10, 0, 1, "a", "P", 0) + "1\n", "b", std::nullopt});
    cases.push_back({"writes nothing", pathText(n = 10, 0, 1, "a", "", 0) + "1\n", "a", std::nullopt});
    cases.push_back({"empty input", "0 1 0 69 0\n1\n", "", "E"});
    cases.push_back({"invalid UTF-8 out", "0 1 97 255 0\n1\n", "a", "\uFFFD"});
    cases.push_back({"not final with infinite weight", "0 1 97 80 0\n0 2 97 81 1\n1 Infinity\n2\n", "a", "Q"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Grammar grammar = grammarFromText(folder, c.grammar);
        EXPECT_EQ(engine::apply(*grammar, c.input), c.expected);
    }
}

}  // namespace
}  // namespace textnorm::fst
