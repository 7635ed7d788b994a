#pragma once
// Moving a store from the legacy layout (notes/<id>.md beside raw/ and media/) to one
// folder per note (notes/<id>/). Migration only renames: it never copies, never replaces a
// file, and deletes nothing but the old note file once its replacement is written and a
// legacy folder left empty. A note about which anything is doubtful stays where it is.

#include <cstdint>
#include <string>
#include <vector>

#include "tarnwick/store/store.hpp"

namespace tarnwick {

struct MigrationReport {
    std::vector<std::string> migrated;  // ids moved (in a dry run: that would be moved)
    std::int64_t alreadyNested = 0;     // notes not at the legacy place of their own id
    std::vector<std::string> refused;   // "<id>: <reason>" of notes left where they are
    std::vector<std::string> partial;   // "<id>: <error>" of notes whose move failed part-way
    std::vector<std::string> strays;    // "raw/<name>", "media/<name>" that no note points at
    std::vector<std::string> unreadable;  // file names of note files that could not be read
    std::vector<std::string> removed;   // "raw", "media": legacy folders removed as empty
    bool dryRun = false;

    // The summary line, then KEPT, PARTIAL, STRAY, unreadable and removed lines; no final
    // line feed.
    std::string render() const;

    bool operator==(const MigrationReport&) const = default;
};

// Never fails: every problem is in the report. A dry run changes nothing on disk.
MigrationReport migrateStore(const Store& store, bool dryRun);

}  // namespace tarnwick
