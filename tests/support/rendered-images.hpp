#pragma once
// Where tests leave the images they render, for people to look at: the folder
// rendered-views/ in the build folder (the tests' working folder). The first call
// names the folder in the test log.

#include <filesystem>
#include <iostream>
#include <string>

namespace testsupport {

inline std::filesystem::path renderedImagePath(const std::string& name) {
    static const std::filesystem::path folder = [] {
        auto path = std::filesystem::absolute("rendered-views");
        std::filesystem::create_directories(path);
        std::cout << "Rendered images are written to " << path.string() << std::endl;
        return path;
    }();
    return folder / (name + ".png");
}

}  // namespace testsupport
