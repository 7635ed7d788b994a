// ml-inspect BUNDLE: what a compiled model bundle holds and whether this system's ML
// Program backend can run it.
// ml-inspect --run BUNDLE --inputs DIR --dump DIR [--all-values]: one prediction from .npy
// inputs, every output (and every computed value) written as .npy.
// Names and texts come from the bundle, which may be hostile: what is printed has its
// control characters made visible, as quill shows note texts, and each line is capped.

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "platform/ml/mil/bundle-report.hpp"
#include "platform/ml/mil/bundle-run.hpp"
#include "platform/ml/model-error.hpp"
#include "tarnwick/store/text-forms.hpp"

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

// Bytes of a printed line, escapes included, past which the rest is left out.
constexpr std::size_t lineCap = 2000;

// Each line of text made safe for a terminal and capped, cut at a character's start.
void print(std::FILE* stream, const std::string& text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = tarnwick::visibleControls(std::string_view(text).substr(start, end - start));
        if (line.size() > lineCap) {
            std::size_t cut = lineCap;
            while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
            const std::size_t left = line.size() - cut;
            line.resize(cut);
            line += " ... (" + std::to_string(left) + " more bytes)";
        }
        std::fputs(line.c_str(), stream);
        std::fputc('\n', stream);
        start = end + 1;
    }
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
            for (const auto& line : platform::mil::runBundle(run)) print(stdout, line);
        } else {
            print(stdout, platform::mil::bundleReport(bundle));
        }
        return 0;
    } catch (const platform::ModelError& error) {
        const std::string reason = error.detail().empty() ? error.description() : error.detail();
        print(stderr, "ml-inspect: " + bundle + ": " + reason);
    } catch (const std::exception& error) {
        print(stderr, "ml-inspect: " + bundle + ": " + error.what());
    }
    return 2;
}
