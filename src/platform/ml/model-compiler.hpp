#pragma once
// Compiling model packages (".mlpackage") into loadable bundles (".mlmodelc"). A package
// is compiled into a private temporary folder; from there a caller either loads it once
// (loadModelPackage) or installs it beside the package for later loads
// (installCompiledModel), which renames a complete copy into place in one step so that
// two loaders compiling one package at once never see or leave a half-written bundle.

#include <filesystem>

#include "platform/ml/model.hpp"

namespace platform {

// The bundle compiled from package, in a new temporary folder that only this user can
// read: "<name>.mlmodelc" for a package "<name>.mlpackage". The caller installs it or
// discards it. Throws ModelError: bundleNotFound (no package folder), unsupportedBundle
// (no backend recognises it), damagedBundle; file-system errors as
// std::filesystem::filesystem_error.
std::filesystem::path compileModel(const std::filesystem::path& package);

// Moves a compiled bundle to destination: copied to a hidden staging folder beside it,
// then renamed there without replacing anything. When another loader has put a complete
// bundle there first, that one stays and this one is dropped; an incomplete leftover is
// replaced. On success the compiled bundle and its temporary folder are gone; on failure
// (a std::filesystem::filesystem_error) the compiled bundle stays usable where it was.
void installCompiledModel(const std::filesystem::path& compiled, const std::filesystem::path& destination);

// Removes a bundle that compileModel made, with its temporary folder. Never fails.
void discardCompiledModel(const std::filesystem::path& compiled);

// Compiles package, loads the result and discards it again: for families whose compiled
// copy is not kept, so that the next load compiles again. Throws what compileModel and
// Model::load throw.
Model loadModelPackage(const std::filesystem::path& package, const ModelConfiguration& configuration = {});

}  // namespace platform
