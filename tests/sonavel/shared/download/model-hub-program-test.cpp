// A downloaded ML Program bundle whose program uses an op the CPU backend lacks: the load
// names the op, and the cached bundle stays, without being fetched again.

#include <gtest/gtest.h>

#include "hub-fixture.hpp"
#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-bundle-writer.hpp"
#include "platform/ml/mil/support/mil-oracle.hpp"
#include "platform/ml/model-error.hpp"
#include "sonavel/shared/download/model-hub-loading.hpp"
#include "sonavel/shared/download/model-hub.hpp"
#include "sonavel/shared/download/model-names.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;

class ProgramBundleLoadingTest : public testing::HubFixture {};

// The bundle is written into the hub's own folder. The first attempt downloads it and is refused;
// the second meets the copy in the cache and must be refused in the same way.
TEST_F(ProgramBundleLoadingTest, ABundleUsingAnOpTheBackendLacksIsRefusedAndItsCacheKept) {
    platform::registerMilProgramBackend();
    const std::string bundle(ModelNames::VAD::sileroVadFile);
    miltest::ProgramBuilder program("ios17");
    // The program is one op declared for ios17. The error detail is built from this: the op's
    // name, its opset and the number of uses, hence "(ios17) x1".
    program.input("tensor<fp32, [1, 4]>", "x").op("tensor<fp32, [1, 4]> y = non_maximum_suppression(x = x)").output("y");
    miltest::MilBundleWriter writer(repository(Repo::vad) / bundle);
    writer.writeDescription(miltest::describeProgram(program.program()));
    writer.writeProgram(program.text(platform::mil::MilDialect::v1_0));

    const std::vector<std::string> names{bundle};
    const auto load = [&] { return ModelHub::loadModels(Repo::vad, names, models, platform::ComputeUnits::all, std::nullopt, {}, {}, context()); };
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        try {
            load();
            // Reached when no error is thrown; it records the failure and lets the loop go on.
            ADD_FAILURE() << "the bundle loads";
        } catch (const platform::ModelError& error) {
            EXPECT_EQ(error.errorCase(), platform::ModelError::Case::unsupportedBundle);
            EXPECT_EQ(error.detail(), "this backend lacks: non_maximum_suppression (ios17) x1");
        }
        // Checked after both attempts, since a purge could follow either refusal.
        EXPECT_TRUE(fs::exists(models / folderName(Repo::vad) / bundle / "model.mil"));
        // Forgets the first attempt's downloads, which are expected. Any file request left at the
        // end then belongs to the second attempt.
        if (attempt == 0) hub->clearLog();
    }
    EXPECT_TRUE(fileRequests().empty()) << "the cached bundle is fetched again";
    EXPECT_FALSE(wasLogged("Deleting " + bundle + " and re-downloading…"));
}

}  // namespace
}  // namespace sonavel
