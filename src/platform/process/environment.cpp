/*
 * Copies the process's environment block into a map that later changes to the environment do not
 * touch.
 */
#include "platform/process/environment.hpp"

extern char** environ;

namespace platform {

std::map<std::string, std::string> processEnvironment() {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        auto equals = text.find('=');
        // Splits at the first equals sign: "A=b=c" gives "b=c".
        if (equals != std::string::npos) variables.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    return variables;
}

}  // namespace platform
