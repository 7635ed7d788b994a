#pragma once
// A store for status tests: two nested notes (one with a summary and action items, one
// pending whose preview comes from its transcript and whose hand-edited duration is not
// a number), a legacy note with a date-only capture time, an unreadable note file and a
// hidden file, with fixed modification times; and a Voice Memos folder beside it.

#include <filesystem>
#include <string>

#include "tarnwick/status/status.hpp"

namespace tarnwick::testing {

struct StatusFixture {
    explicit StatusFixture(const std::filesystem::path& folder);

    Store store;
    std::filesystem::path library;  // holds CloudRecordings.db
    StatusOptions options;  // QUILL_HOME set, no responsible app, executable /usr/bin/quill
};

// The document's text with the folder written as {folder} and the generation time as
// {generated}, after checking that time's form.
std::string normalizedDocument(const std::string& text, const std::filesystem::path& folder);

}  // namespace tarnwick::testing
