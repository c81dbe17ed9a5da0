// The saved SSH password and the effective publisher settings. The password
// is kept protected for the current user (PasswordVault) as hex text in the
// settings with the user@host label it belongs to; it never reaches a log or
// a message. Plain synchronous functions for the publisher screen's thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kivoro/publishing/publisher_settings.hpp"
#include "kivoro/dataprotect.hpp"

namespace kivoro::core {

// The optional entropy of the Windows data protection (a build setting).
#ifndef KIVORO_VAULT_ENTROPY
#define KIVORO_VAULT_ENTROPY "Nimbletoad.Courier.cred.key.k9a"
#endif
inline constexpr std::string_view vault_entropy = KIVORO_VAULT_ENTROPY;

class PasswordVault {
public:
    virtual ~PasswordVault() = default;
    virtual bool is_available() const = 0;
    // Lower-case hex text, accepted only once it reads back to the password.
    virtual std::optional<std::string> protect_password(std::string_view password) const = 0;
    // Trimmed, even-length ASCII hex (either case) back to valid UTF-8 text.
    virtual std::optional<std::string> unprotect_password(std::string_view saved) const = 0;
};

// The vault over the platform's per-user data protection.
class DataProtectVault final : public PasswordVault {
public:
    explicit DataProtectVault(dataprotect::Vault vault) : vault_(std::move(vault)) {}
    bool is_available() const override { return vault_.available(); }
    std::optional<std::string> protect_password(std::string_view password) const override;
    std::optional<std::string> unprotect_password(std::string_view saved) const override;

private:
    dataprotect::Vault vault_;
};

enum class SavedPasswordCheck { NothingToDo = 0, NoLabel = 1, SavedForOther = 2, Restored = 3, Unreadable = 4 };

// "{user}@{known-host label}" of the settings' address and user; none without either.
std::optional<std::string> password_label(const PublisherSettings& settings);
// `stored` is changed; the label comes from `effective`.
SavedPasswordCheck restore_ssh_password(PublisherSettings& stored, const PublisherSettings& effective,
                                        const PasswordVault& vault);
// True when the saved copy now holds the typed password for the current label.
bool save_ssh_password(PublisherSettings& stored, const PublisherSettings& effective, const PasswordVault& vault);
// "Forget saved password": the saved copy and its label go; the typed password stays.
void forget_saved_password(PublisherSettings& stored);
// After a refused login: when the typed password is the saved one, the saved
// copy, its label and the typed password are cleared and true is returned.
bool drop_refused_password(PublisherSettings& stored, const PasswordVault& vault);
// The status after a refused login with the saved password.
std::string dropped_password_status(std::string_view status);

// A full copy whose blank `ssh_host` takes the host of the session's server address.
PublisherSettings effective_publisher_settings(const PublisherSettings& settings,
                                               const std::optional<std::string>& server_address);
// The host of an address ("[::1]" keeps its brackets); none when empty or "[]".
std::optional<std::string> host_from_url(std::string_view address);
// None when the text names an existing folder; else "The sources folder does not exist.".
std::optional<std::string> check_sources_folder(const std::string& folder);

}  // namespace kivoro::core
