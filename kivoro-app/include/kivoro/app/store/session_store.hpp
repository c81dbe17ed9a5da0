// The stored session, the saved manifest and the projects-list order, as they
// stand in the settings text; and the protection of the session token there.
// Pure functions, any thread; readers return "" or why the value was refused,
// the token helpers a dataprotect Result.
#pragma once

#include <string>
#include <string_view>

#include "kivoro/core/account/auth.hpp"
#include "kivoro/core/account/library.hpp"
#include "kivoro/core/account/projects.hpp"
#include "kivoro/core/base/result.hpp"
#include "kivoro/dataprotect.hpp"

namespace kivoro::app {

struct TextValue;

// Writers put every field down in stored order; `Session` is written with its
// `token` exactly as given (callers pass the protected form).
void write_session(std::string& out, const core::Session& session);
void write_manifest(std::string& out, const core::Manifest& manifest);
void write_manifest_entry(std::string& out, const core::ManifestEntry& entry);
void write_sorting(std::string& out, const core::Sorting& sorting);

// Readers give done or a failure. Session and Sorting need every field; Manifest
// and ManifestEntry fill missing ones with their defaults (2, empty, 0).
core::Done read_session(const TextValue& value, core::Session& out);
core::Done read_manifest(const TextValue& value, core::Manifest& out);
core::Done read_manifest_entry(const TextValue& value, core::ManifestEntry& out);
core::Done read_sorting(const TextValue& value, core::Sorting& out);

// A protected token is stored as this prefix followed by the vault's
// hexadecimal text; any other stored token was written in the clear by an
// earlier version and is read as it stands.
inline constexpr std::string_view protected_token_prefix = "protected:";

dataprotect::Result<std::string> protect_token(const dataprotect::Vault& vault, std::string_view token);
dataprotect::Result<std::string> unprotect_token(const dataprotect::Vault& vault, std::string_view stored);

}  // namespace kivoro::app
