#pragma once
// A downloaded update archive, checked before anything of it is unpacked: its size and its
// Ed25519 signature, then its entries, which are unpacked only when they stay inside the
// staging folder. The staged copy must hold bin/quillbay and quillbay-install.json naming the
// offered version. Every refusal is an UpdateEngineError archiveRefused.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <stop_token>
#include <string_view>

namespace updates {

// Throws when archive is not length bytes or signature (64 raw bytes) is not publicKey's
// (32 raw bytes) over it.
void verifyUpdateArchive(std::span<const std::byte> archive, std::uint64_t length, std::string_view signature,
                         std::string_view publicKey);

// Unpacks a .tar.gz into staging, a folder that exists and is empty: regular files,
// folders and symbolic links whose target stays inside, with their permission bits (less
// set-id bits and the group's and others' write) and modification times. Refuses an absolute path, "..", a link leading out,
// a hard link, a device, named pipe or socket, and a path through a link or named twice.
// progress gets the share of the archive read so far. False when a stop request ended the
// unpacking; staging is then left for the caller to remove, as after a refusal.
bool unpackUpdateArchive(std::span<const std::byte> archive, const std::filesystem::path& staging,
                         const std::function<void(double fraction)>& progress, std::stop_token stop = {});

// Throws unless staging holds the regular file bin/quillbay and a quillbay-install.json
// whose "version" is version exactly.
void checkStagedCopy(const std::filesystem::path& staging, std::string_view version);

}  // namespace updates
