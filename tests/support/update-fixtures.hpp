#pragma once
// What the update engine's tests build: signing keys and signatures made by the openssl
// command, archives made by tar (or, for entries tar will not write, Python's tarfile),
// installed copies, and snapshots of folder trees to compare.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace updatetest {

// An Ed25519 key made by `openssl genpkey`.
struct SigningKey {
    std::filesystem::path pem;
    std::string publicKeyBase64;  // the raw 32-byte public key

    static SigningKey make(const std::filesystem::path& folder, const std::string& name);
    // `openssl pkeyutl -sign -rawin` over the file, in base64.
    std::string signBase64(const std::filesystem::path& file) const;
};

// A copy as it is installed: bin/quillbay, quillbay-install.json naming version, and a few
// more files (a folder, a link) so that a swap has something to move.
void writeInstalledCopy(const std::filesystem::path& folder, const std::string& version);

// `tar -czf archive -C tree .`
void tarTree(const std::filesystem::path& tree, const std::filesystem::path& archive);

// A .tar.gz written by Python's tarfile from a JSON list of entries: {"name", "type": "file"
// | "dir" | "symlink" | "hardlink" | "fifo" | "chr", "data" (text), "target", "mode"}.
void craftArchive(const std::filesystem::path& archive, std::string_view entries);

// Every entry below root (links not followed) by its relative path: its type, permission
// bits, modification second and content or link target.
std::map<std::string, std::string> snapshotTree(const std::filesystem::path& root);

}  // namespace updatetest
