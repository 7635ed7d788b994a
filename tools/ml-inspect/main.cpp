// ml-inspect BUNDLE: what a compiled model bundle holds and whether this system's ML
// Program backend can run it.

#include <cstdio>
#include <exception>
#include <string>

#include "platform/ml/mil/bundle-report.hpp"
#include "platform/ml/model-error.hpp"

int main(int argc, char** argv) {
    if (argc != 2 || std::string(argv[1]) == "--help") {
        std::fprintf(argc == 2 ? stdout : stderr, "usage: ml-inspect BUNDLE\n");
        return argc == 2 ? 0 : 2;
    }
    const std::string bundle = argv[1];
    try {
        std::fputs(platform::mil::bundleReport(bundle).c_str(), stdout);
        return 0;
    } catch (const platform::ModelError& error) {
        const std::string reason = error.detail().empty() ? error.description() : error.detail();
        std::fprintf(stderr, "ml-inspect: %s: %s\n", bundle.c_str(), reason.c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ml-inspect: %s: %s\n", bundle.c_str(), error.what());
    }
    return 2;
}
