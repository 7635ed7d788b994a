/*
 * Composes the message once, at construction, so that what() only has to hand out a pointer.
 */
#include "platform/files/file-error.hpp"

#include "platform/files/files.hpp"

namespace platform {

FileError::FileError(std::string operation, std::filesystem::path path, int errorNumber)
    : path_(std::move(path)),
      errorNumber_(errorNumber),
      description_("could not " + operation + " " + path_.string() + ": " + errorText(errorNumber)) {}

}  // namespace platform
