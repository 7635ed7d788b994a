#include "platform/host/shared-libraries.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(SharedLibraries, FindsFunctionsAndNamesWhatIsMissing) {
    constexpr const char* present[]{"libm.so.6"};
    const SharedLibraries math("libm", present);
    auto cosine = reinterpret_cast<double (*)(double)>(math.function("cos"));
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);

    try {
        (void)math.function("no_such_function");
        FAIL() << "a missing function was found";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "libm could not be loaded: it has no function no_such_function");
    }

    constexpr const char* absent[]{"libm.so.6", "libquillbay-absent.so.9"};
    try {
        SharedLibraries missing("Absent", absent);
        FAIL() << "a missing library was opened";
    } catch (const std::runtime_error& error) {
        const std::string message = error.what();
        EXPECT_EQ(message.rfind("Absent could not be loaded: ", 0), 0u) << message;
        EXPECT_NE(message.find("libquillbay-absent.so.9"), std::string::npos) << message;
    }
}

}  // namespace
}  // namespace platform
