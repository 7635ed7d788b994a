// ml-inspect BUNDLE: what a compiled model bundle holds and whether this system's ML
// Program backend can run it.
// ml-inspect --run BUNDLE --inputs DIR --dump DIR [--all-values]: one prediction from .npy
// inputs, every output (and every computed value) written as .npy.

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "platform/ml/mil/bundle-report.hpp"
#include "platform/ml/mil/bundle-run.hpp"
#include "platform/ml/model-error.hpp"

namespace {

constexpr const char* usage =
    "usage: ml-inspect BUNDLE\n"
    "       ml-inspect --run BUNDLE --inputs DIR --dump DIR [--all-values]\n";

// The --run form's arguments; false when they do not fit it.
bool parseRun(const std::vector<std::string>& arguments, platform::mil::BundleRun& run) {
    bool inputs = false, dump = false;
    for (std::size_t k = 0; k < arguments.size(); ++k) {
        const std::string& argument = arguments[k];
        const bool hasValue = k + 1 < arguments.size();
        if (argument == "--run" && hasValue && run.bundle.empty()) {
            run.bundle = arguments[++k];
        } else if (argument == "--inputs" && hasValue && !inputs) {
            run.inputs = arguments[++k];
            inputs = true;
        } else if (argument == "--dump" && hasValue && !dump) {
            run.dump = arguments[++k];
            dump = true;
        } else if (argument == "--all-values") {
            run.allValues = true;
        } else {
            return false;
        }
    }
    return !run.bundle.empty() && inputs && dump;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() == 1 && arguments[0] == "--help") {
        std::fputs(usage, stdout);
        return 0;
    }
    platform::mil::BundleRun run;
    const bool running = !arguments.empty() && arguments[0] == "--run";
    if (running ? !parseRun(arguments, run) : arguments.size() != 1) {
        std::fputs(usage, stderr);
        return 2;
    }
    const std::string bundle = running ? run.bundle.string() : arguments[0];
    try {
        if (running) {
            for (const auto& line : platform::mil::runBundle(run)) std::printf("%s\n", line.c_str());
        } else {
            std::fputs(platform::mil::bundleReport(bundle).c_str(), stdout);
        }
        return 0;
    } catch (const platform::ModelError& error) {
        const std::string reason = error.detail().empty() ? error.description() : error.detail();
        std::fprintf(stderr, "ml-inspect: %s: %s\n", bundle.c_str(), reason.c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ml-inspect: %s: %s\n", bundle.c_str(), error.what());
    }
    return 2;
}
