/*
 * Tests the forms classifier from its input to its package handling. The first two tests call the
 * encoder and the output check directly with hand-made values. The fixture's tests go through the
 * manager, with a small scripted model whose scores can be worked out by hand: it counts option
 * bytes that also occur in the context. The same model, altered one detail at a time, shows which
 * contracts are refused at load. Registered models outlive a test, so the fixture keeps their
 * names and unregisters them in TearDown.
 */
#include "sonavel/decision/cua-s1-forms/cua-s1-forms-manager.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/decision/cua-s1-forms/cua-s1-forms-package.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using platform::MultiArray;
using platform::MultiArrayConstraint;
using platform::MultiArrayDataType;

TEST(CuaS1FormsInputTest, EncodesBytesPlusOneWithLimitsAndMask) {
    // The third option is one byte over the limit of 96, so it is the one reported as truncated.
    const std::vector<std::string> three = {"yes", "no", std::string(97, 'x')};
    const auto input = CuaS1FormsInput::encode("abc", three);
    // 'a' is byte 97 and becomes 98; the shift leaves 0 free to mean padding.
    EXPECT_EQ(std::vector<std::int32_t>(input.contextIds.begin(), input.contextIds.begin() + 4),
              (std::vector<std::int32_t>{98, 99, 100, 0}));
    // 224 slots less the 3 bytes of "abc".
    EXPECT_EQ(std::count(input.contextIds.begin(), input.contextIds.end(), 0), 221);
    EXPECT_EQ(std::count(input.optionMask.begin(), input.optionMask.end(), 1), 3);
    EXPECT_EQ(input.optionMask[2], 1);
    EXPECT_EQ(input.optionMask[3], 0);
    EXPECT_EQ(input.optionIds[96], 'n' + 1);  // option 1 starts at slot 96
    // The last slot of option 2 is filled, so the cut keeps 96 bytes and gives up none for a
    // terminator.
    EXPECT_EQ(input.optionIds[2 * 96 + 95], 'x' + 1);
    EXPECT_EQ(input.truncatedOptions, (std::vector<std::int64_t>{2}));
    EXPECT_FALSE(input.contextTruncated);

    const std::vector<std::string> two = {"a", "b"};
    // Exactly 224 bytes still fit: the limit is inclusive.
    EXPECT_FALSE(CuaS1FormsInput::encode(std::string(224, 'c'), two).contextTruncated);
    // Cut at a byte count even inside a character: 223 ASCII bytes and a two-byte "é".
    const auto cut = CuaS1FormsInput::encode(std::string(223, 'c') + "\xc3\xa9", two);
    EXPECT_TRUE(cut.contextTruncated);
    // Bytes count as unsigned: 0xc3 is 195 and gives 196, where a signed char would give a
    // negative id.
    EXPECT_EQ(cut.contextIds[223], 0xc3 + 1);

    struct Refusal {
        std::string context;
        std::vector<std::string> options;
        CuaS1FormsError error;
        std::string description;
    };
    // The third entry breaks two rules, an empty context and a single option, and expects the
    // context error, which fixes the order of the checks. The fourth has empty options at 1 and 3
    // and expects the first of them, counted from 0.
    const std::vector<Refusal> refusals = {
        {"c", {"one"}, CuaS1FormsError::invalidOptionCount(1), "DIR-I1-ZIREZ requires 2\u201332 options; received 1."},
        {"c", std::vector<std::string>(33, "o"), CuaS1FormsError::invalidOptionCount(33),
         "DIR-I1-ZIREZ requires 2\u201332 options; received 33."},
        {"", {"one"}, CuaS1FormsError::emptyContext(), "DIR-I1-ZIREZ requires a nonempty context."},
        {"c", {"yes", "", "no", ""}, CuaS1FormsError::emptyOption(1), "DIR-I1-ZIREZ option 1 is empty."},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.description);
        // Reaching ADD_FAILURE means that encode returned normally. An exception of another type
        // is not caught here and fails the test by itself.
        try {
            CuaS1FormsInput::encode(r.context, r.options);
            ADD_FAILURE() << "accepted";
        } catch (const CuaS1FormsError& error) {
            EXPECT_EQ(error, r.error);
            EXPECT_EQ(error.description(), r.description);
        }
    }
}

TEST(CuaS1FormsOutputTest, ChecksAndSelects) {
    std::vector<float> logits(32, 0.0f), probabilities(32, 0.0f);
    logits[0] = 1.0f;
    logits[1] = 1.0f;
    probabilities[0] = probabilities[1] = 0.5f;
    // Equal logits give 0.5 each, and the tie goes to the lower index.
    const auto tie = CuaS1FormsOutput::check(logits, probabilities, 2);
    EXPECT_EQ(tie.probabilities, (std::vector<float>{0.5f, 0.5f}));
    EXPECT_EQ(tie.selectedIndex, 0);

    logits = std::vector<float>(32, -7.0f);  // padded logits do not enter the softmax
    logits[0] = 0.5f, logits[1] = 2.0f, logits[2] = -1.0f;
    // The probabilities are still those of the tie and do not match the new logits. The check
    // accepts that: it derives probabilities from the logits and hands the model's own back as
    // rawProbabilities.
    const auto three = CuaS1FormsOutput::check(logits, probabilities, 3);
    // Relative to the largest logit, 2, the others weigh exp(-1.5) = 0.223 and exp(-3) = 0.050, so
    // option 1 gets 1 / 1.273 = 0.786. Counting the 29 padded logits of -7 would lower it by about
    // 0.002, far outside the tolerance.
    const double e0 = std::exp(0.5 - 2.0), e2 = std::exp(-1.0 - 2.0);
    EXPECT_NEAR(three.probabilities[1], 1.0 / (1.0 + e0 + e2), 1e-7);
    EXPECT_EQ(three.selectedIndex, 1);
    EXPECT_EQ(three.rawProbabilities, (std::vector<float>{0.5f, 0.5f, 0.0f}));

    struct Case {
        const char* name;
        std::int64_t options;
        std::size_t logitCount;
        // Index and value pairs written over arrays of zeros, so each case states only what
        // differs.
        std::vector<std::pair<std::size_t, float>> logitValues, probabilityValues;
        const char* message;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // With 4 options, slots 0 to 3 are given and slot 5 is padding. The NaN case also holds a
    // probability of 1.5, which shows that the finiteness check runs before the range check. A
    // count of one option is reported as a size error, like a short logits array.
    const std::vector<Case> cases = {
        {"mass on a padded slot", 4, 32, {}, {{5, 0.1f}}, "Padded options received probability mass"},
        {"above one", 4, 32, {}, {{0, 1.5f}}, "Probabilities must be between zero and one"},
        {"a NaN logit wins over a bad probability", 4, 32, {{3, nan}}, {{0, 1.5f}}, "Model outputs contain a nonfinite value"},
        {"an infinite probability", 4, 32, {}, {{1, std::numeric_limits<float>::infinity()}},
         "Model outputs contain a nonfinite value"},
        {"too few values", 4, 31, {}, {}, "Unexpected output size"},
        {"one option", 1, 32, {}, {}, "Unexpected output size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> l(c.logitCount, 0.0f), p(32, 0.0f);
        for (auto [i, v] : c.logitValues) l[i] = v;
        for (auto [i, v] : c.probabilityValues) p[i] = v;
        try {
            CuaS1FormsOutput::check(l, p, c.options);
            ADD_FAILURE() << "accepted";
        } catch (const CuaS1FormsError& error) {
            EXPECT_EQ(error, CuaS1FormsError::invalidOutput(c.message));
        }
    }
}

// The scripted classifier: an option's logit is the number of its bytes that also occur in
// the context; probabilities are the softmax over the given options, zero on padded slots.
platform::BuiltInModel scoringModel() {
    // For the context "c" and the options "ab" and "cd" the logits are 0 and 1, and the
    // probabilities about 0.27 and 0.73.
    platform::BuiltInModel model;
    auto& main = model.functions["main"];
    // The declared shapes and types are what the manager checks at load; the contract test changes
    // them and leaves run alone.
    main.inputs["context_ids"] = {.multiArrayConstraint = MultiArrayConstraint::fixed({1, 224}, MultiArrayDataType::int32)};
    main.inputs["option_ids"] = {.multiArrayConstraint = MultiArrayConstraint::fixed({1, 32, 96}, MultiArrayDataType::int32)};
    main.inputs["option_mask"] = {.multiArrayConstraint = MultiArrayConstraint::fixed({1, 32}, MultiArrayDataType::int32)};
    main.outputs["logits"] = {.multiArrayConstraint = MultiArrayConstraint::fixed({1, 32})};
    main.outputs["probabilities"] = {.multiArrayConstraint = MultiArrayConstraint::fixed({1, 32})};
    // An output the classifier does not use. The tests that load this model show that it is
    // tolerated, whereas an extra input is refused.
    main.outputs["extra"] = {.multiArrayConstraint = MultiArrayConstraint::fixed({1})};
    main.run = [](const platform::FeatureProvider& inputs, platform::ModelState*) {
        const auto context = platform::readInt32s(*inputs.requiredFeature("context_ids"));
        const auto options = platform::readInt32s(*inputs.requiredFeature("option_ids"));
        const auto mask = platform::readInt32s(*inputs.requiredFeature("option_mask"));
        std::vector<float> logits(32, 0.0f), probabilities(32, 0.0f);
        double sum = 0;
        for (std::size_t i = 0; i < 32; ++i) {
            // Absent options are left out of the sum as well; adding exp(0) = 1 for each would
            // shrink the probabilities of the given ones.
            if (!mask[i]) continue;
            for (std::size_t b = 0; b < 96; ++b) {
                const auto id = options[i * 96 + b];
                // A short context is itself padded with 0, so without the test for 0 the padding
                // of an option would count as matching bytes.
                if (id != 0 && std::find(context.begin(), context.end(), id) != context.end()) logits[i] += 1;
            }
            sum += std::exp(double(logits[i]));
        }
        for (std::size_t i = 0; i < 32; ++i) {
            if (mask[i]) probabilities[i] = float(std::exp(double(logits[i])) / sum);
        }
        auto l = MultiArray::make({1, 32}, MultiArrayDataType::float32);
        auto p = MultiArray::make({1, 32}, MultiArrayDataType::float32);
        platform::writeFloats(*l, logits);
        platform::writeFloats(*p, probabilities);
        return platform::BuiltInModel::Outputs{{"logits", l}, {"probabilities", p}, {"extra", MultiArray::make({1}, MultiArrayDataType::float32)}};
    };
    return model;
}

class CuaS1FormsManagerTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (const auto& name : names) platform::unregisterBuiltInModel(name);
    }
    // Registers the model and writes a bundle that refers to it by name. Each call within a test
    // needs a new name, since earlier models stay registered until TearDown.
    fs::path bundle(const std::string& name, platform::BuiltInModel model) {
        names.push_back(name);
        platform::registerBuiltInModel(name, std::move(model));
        const auto path = folder / (name + ".mlmodelc");
        platform::writeBuiltInModelBundle(path, name);
        return path;
    }
    testsupport::TemporaryFolder folder;
    std::vector<std::string> names;
};

TEST_F(CuaS1FormsManagerTest, ScoresTheGivenOptions) {
    const auto manager = CuaS1FormsManager::load(bundle("test-forms", scoringModel()), platform::ComputeUnits::cpuOnly);
    // No 'z' occurs in the context, so option 0 scores 0. Option 1 scores 11: the 13 bytes of
    // "save the file" without 'h' and 'f', while 'q' adds nothing. Its 113 bytes exceed the limit
    // of 96.
    const std::vector<std::string> options = {"zzz", "save the file" + std::string(100, 'q')};
    const auto result = manager.score("please save it", options);
    EXPECT_EQ(result.selectedIndex, 1);
    EXPECT_EQ(result.selectedOption, options[1]);  // as given, though only 96 bytes reached the model
    EXPECT_EQ(result.truncatedOptionIndices, (std::vector<std::int64_t>{1}));
    // Stops the test before the indexing below if the lists do not have one entry per given
    // option.
    ASSERT_EQ(result.probabilities.size(), 2u);
    EXPECT_EQ(result.logits.size(), 2u);
    EXPECT_EQ(result.rawProbabilities.size(), 2u);
    EXPECT_NEAR(result.probabilities[1], result.rawProbabilities[1], 1e-6);
    EXPECT_EQ(manager.score("please save it", options), result);

    // The token is cancelled before the call, so score has to notice it without any help from
    // timing.
    platform::CancellationSource cancelled;
    cancelled.cancel();
    EXPECT_THROW(manager.score("please", options, cancelled.token()), platform::CancellationError);
}

TEST_F(CuaS1FormsManagerTest, TheModelContractIsChecked) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; each edits the
        // main function of its own fresh model.
        void (*change)(platform::BuiltInModel::Function&);
        const char* message;
    };
    // An output that is absent gets the same message as one with a wrong shape, while a surplus
    // input is reported by the set of names.
    const Case cases[] = {
        {"an extra input",
         [](platform::BuiltInModel::Function& f) {
             f.inputs["temperature"] = {.multiArrayConstraint = MultiArrayConstraint::fixed({1})};
         },
         "Unexpected input names"},
        {"float option ids",
         [](platform::BuiltInModel::Function& f) {
             f.inputs["option_ids"].multiArrayConstraint = MultiArrayConstraint::fixed({1, 32, 96});
         },
         "Unexpected shape or type for option_ids"},
        {"a missing probabilities output", [](platform::BuiltInModel::Function& f) { f.outputs.erase("probabilities"); },
         "Unexpected shape or type for probabilities"},
        {"logits of 16 options",
         [](platform::BuiltInModel::Function& f) {
             f.outputs["logits"].multiArrayConstraint = MultiArrayConstraint::fixed({1, 16});
         },
         "Unexpected shape or type for logits"},
    };
    // Numbers the model names, as the four models are registered at the same time.
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto model = scoringModel();
        c.change(model.functions["main"]);
        const auto path = bundle("test-forms-contract-" + std::to_string(index++), std::move(model));
        try {
            CuaS1FormsManager::load(path, platform::ComputeUnits::cpuOnly);
            ADD_FAILURE() << "accepted";
        } catch (const CuaS1FormsError& error) {
            EXPECT_EQ(error.description(), std::string("Invalid DIR-I1-ZIREZ model: ") + c.message);
        }
    }
    // Nothing is written at this path. The expected message concerns the extension, so that is
    // judged before the file is looked for, and upper case does not pass.
    const auto capitals = folder / "Forms.MLMODELC";
    try {
        CuaS1FormsManager::load(capitals, platform::ComputeUnits::cpuOnly);
        ADD_FAILURE() << "accepted";
    } catch (const CuaS1FormsError& error) {
        EXPECT_EQ(error.text(), "Expected a .mlpackage or .mlmodelc URL");
    }
}

// Packages made with ln -s: a link to a file outside, a link to a parent folder, two links
// to one outside folder.
TEST_F(CuaS1FormsManagerTest, PackagesAreCopiedWithTheirLinksResolved) {
    // This test writes packages and not bundles, so it registers the model without the helper and
    // has to record the name itself for TearDown.
    names.push_back("test-forms-package");
    platform::registerBuiltInModel("test-forms-package", scoringModel());
    const auto outside = folder / "outside";
    fs::create_directories(outside / "shared");
    testsupport::writeFile(outside / "weights.bin", "the weights");
    testsupport::writeFile(outside / "shared" / "table.txt", "a table");
    // ASSERT_EQ returns from the lambda only, so a failed ln marks the test as failed but the
    // steps after it still run.
    const auto ln = [](const fs::path& target, const fs::path& link) {
        ASSERT_EQ(testsupport::runCommand({"ln", "-s", target.string(), link.string()}).status, 0);
    };

    const auto plain = folder / "Plain.mlpackage";
    platform::writeBuiltInModelPackage(plain, "test-forms-package");
    const auto unchanged = CuaS1FormsPackage::prepare(plain);
    // A package without links is used in place. The comparison takes the canonical path because
    // the temporary folder may itself be reached through a link.
    EXPECT_EQ(unchanged.url, fs::canonical(plain));
    EXPECT_FALSE(unchanged.temporaryDirectory);

    const auto linked = folder / "Linked.mlpackage";
    platform::writeBuiltInModelPackage(linked, "test-forms-package");
    ln(outside / "weights.bin", linked / "weights.bin");
    fs::create_directories(linked / "a");
    fs::create_directories(linked / "b");
    // Two links to one folder are not a cycle: the folder is expected under both a and b, so the
    // copy may not refuse or skip a target just because it was visited before.
    ln(outside / "shared", linked / "a" / "shared");
    ln(outside / "shared", linked / "b" / "shared");
    const auto copy = CuaS1FormsPackage::prepare(linked);
    // The lines below dereference the optional, so the test stops here if no copy was made.
    ASSERT_TRUE(copy.temporaryDirectory);
    // The copy's folder is open to its owner only (mode 0700); the mask leaves set-id and sticky
    // bits out of the comparison.
    EXPECT_EQ(fs::status(*copy.temporaryDirectory).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(copy.url.filename(), "Linked.mlpackage");
    EXPECT_FALSE(fs::is_symlink(copy.url / "weights.bin"));
    EXPECT_EQ(testsupport::readFile(copy.url / "weights.bin"), "the weights");
    for (const char* branch : {"a", "b"}) {
        EXPECT_FALSE(fs::is_symlink(copy.url / branch / "shared")) << branch;
        EXPECT_EQ(testsupport::readFile(copy.url / branch / "shared" / "table.txt"), "a table") << branch;
    }
    EXPECT_TRUE(fs::is_symlink(linked / "weights.bin"));  // the caller's package is untouched
    copy.cleanup();
    // The path stays readable after cleanup, which deletes the folder but does not reset the
    // optional.
    EXPECT_FALSE(fs::exists(*copy.temporaryDirectory));

    // A package loads from its copy, and the copy is gone afterwards (in a temporary folder of
    // this test's own, so that nobody else's files count).
    const auto temporary = folder / "tmp";
    fs::create_directories(temporary);
    const char* previous = std::getenv("TMPDIR");
    // Copied into a string because setenv may invalidate the pointer getenv returned. An unset
    // variable is kept apart from an empty one, so it can be unset again at the end.
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    setenv("TMPDIR", temporary.c_str(), 1);
    // Lists the folder afresh on each call, so the count is right both after the load and after
    // the refusal.
    const auto entries = [&] { return std::distance(fs::directory_iterator(temporary), fs::directory_iterator()); };
    const auto manager = CuaS1FormsManager::load(linked, platform::ComputeUnits::cpuOnly);
    const std::vector<std::string> options = {"ab", "cd"};
    EXPECT_EQ(manager.score("c", options).selectedIndex, 1);
    // The manager is still alive and has just scored, so it does not depend on the copy once
    // loading is done.
    EXPECT_EQ(entries(), 0);

    const auto cyclic = folder / "Cyclic.mlpackage";
    platform::writeBuiltInModelPackage(cyclic, "test-forms-package");
    fs::create_directories(cyclic / "inner");
    // The link leads back to the package that contains it, so following it without a check would
    // never end.
    ln(cyclic, cyclic / "inner" / "loop");
    try {
        CuaS1FormsPackage::prepare(cyclic);
        ADD_FAILURE() << "accepted";
    } catch (const CuaS1FormsError& error) {
        EXPECT_EQ(error, CuaS1FormsError::invalidModel("Package contains a symbolic-link cycle"));
    }
    // The refusal, too, leaves nothing behind in the temporary folder.
    EXPECT_EQ(entries(), 0);
    // The environment belongs to the whole process; without this, later tests would place their
    // temporary files in this test's folder.
    if (saved) setenv("TMPDIR", saved->c_str(), 1);
    else unsetenv("TMPDIR");
}

}  // namespace
}  // namespace sonavel
