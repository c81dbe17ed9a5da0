// A program folder packed for the self-update: a POSIX ustar archive of the
// folder's regular files and folders (the Windows release, whose program
// needs the files beside it). Unpacking refuses every other entry kind and
// every name that could leave the target folder (absolute, "..", a drive or
// stream colon, a backslash), and hashes the bytes it reads so the caller
// can check they are the ones the release signed.
// Any thread; no shared state. Failures are finished sentences.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "kivoro/core/base/result.hpp"

namespace kivoro::app::selfupdate {

// Whether `file` begins with a valid ustar header.
bool is_program_archive(const std::filesystem::path& file);

// Unpacks `archive` into the new folder `into` (files 0644, or 0755 when the
// archive marks them executable; folders 0755), leaving the SHA-256 of every
// byte read in `sha256` (lower-case hex). A failure says why; `into` may
// then hold a part and is the caller's to remove.
core::Done unpack_program_archive(const std::filesystem::path& archive, const std::filesystem::path& into,
                                  std::string& sha256);

}  // namespace kivoro::app::selfupdate
