// The account client as the shell calls it: a table of functions, filled
// from the real client by default and scripted by tests. Each call blocks
// its (request or task) thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "kivoro/core/account/auth.hpp"
#include "kivoro/core/account/library.hpp"

namespace kivoro::app {

struct AccountClient {
    std::function<core::SessionResult(std::string server, std::string login, std::string password)> sign_in;
    std::function<core::SessionResult(std::string server, std::string code)> request_model_access;
    std::function<core::LibraryResult<core::Manifest>(core::Session)> fetch_manifest;
    std::function<core::RequestResult(core::Session, std::string code, std::string email)> send_skp_request;
    std::function<core::RequestResult(core::Session, std::string new_password)> send_password_change;
    // Model download: session, project key, entry, models folder, progress, cancel.
    std::function<core::LibraryResult<std::filesystem::path>(core::Session, std::string key, core::ManifestEntry,
                                                             std::filesystem::path, std::function<void(float)>,
                                                             const std::atomic<bool>*)>
        download_model;
    std::function<core::Outcome<std::filesystem::path>(std::string server, std::filesystem::path,
                                                       std::function<void(float)>, const std::atomic<bool>*)>
        download_demo_model;

    // The real client (tests pass their trust roots in `options`).
    static AccountClient real(const core::HttpOptions& options = {});
};

}  // namespace kivoro::app
