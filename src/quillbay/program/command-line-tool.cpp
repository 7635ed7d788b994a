#include "quillbay/program/command-line-tool.hpp"

#include <system_error>

#include "quillbay/program/program-texts.hpp"

namespace quillbay::program {

namespace fs = std::filesystem;

namespace {

fs::path runningProgram() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : self;
}

// Inside double quotes the shell still expands $ and ` and reads \ and " specially.
std::string doubleQuoted(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '$' || c == '`' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

}  // namespace

CommandLineTool::CommandLineTool() : CommandLineTool(runningProgram().parent_path() / "quill", "/usr/local/bin/quill") {}

CommandLineTool::CommandLineTool(fs::path carried, fs::path link) : carried_(std::move(carried)), link_(std::move(link)) {}

bool CommandLineTool::isCarried() const {
    std::error_code error;
    return !carried_.empty() && fs::exists(carried_, error);
}

bool CommandLineTool::isInstalled() const {
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(link_, error))) return false;
    const fs::path destination = fs::read_symlink(link_, error);
    return !error && destination.native() == carried_.native();
}

CommandLineTool::Result CommandLineTool::install() const {
    if (!isCarried()) return Failure{"This build does not carry the quill command."};
    std::error_code ignored;
    const fs::path folder = link_.parent_path();
    if (!fs::exists(fs::symlink_status(folder, ignored))) fs::create_directories(folder, ignored);
    fs::remove(link_, ignored);
    std::error_code error;
    fs::create_symlink(carried_, link_, error);
    if (!error) return Installed{};
    return Failure{unwritableMessage(carried_, link_)};
}

std::string CommandLineTool::unwritableMessage(const fs::path& carried, const fs::path& link) {
    return link.parent_path().string() + std::string(texts::runInATerminal) + "sudo ln -sf " +
           doubleQuoted(carried.string()) + " " + link.string();
}

}  // namespace quillbay::program
