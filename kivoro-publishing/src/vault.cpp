/*
 * Keeps a publisher's SSH password in protected form and gives it back for the login it was saved
 * for. Protected text is hex that passes through one normaliser before it is unprotected, and
 * protecting ends with a trial read. Restoring, saving and dropping work on the stored settings,
 * while the login label comes from the effective settings, whose blank SSH host is filled from the
 * server address. The saved text and its label are written and cleared together, so a copy is tied
 * to one login.
 */
#include "kivoro/publishing/vault.hpp"

#include <filesystem>

#include "kivoro/core/base/strict_json.hpp"
#include "kivoro/core/base/unicode.hpp"
#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/remote/host_keys.hpp"
#include "kivoro/remote/ssh.hpp"

namespace kivoro::core {

namespace {

// The saved text as lower-case hex: trimmed, even length, ASCII hex pairs.
std::optional<std::string> saved_hex(std::string_view saved) {
    // Empty or blank input comes out as an empty string rather than nullopt, so the caller has to
    // test for both.
    std::string t = unicode::trim(saved);
    if (t.size() % 2 != 0) return std::nullopt;
    for (char& c : t) {
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
        // Folding comes before the digit test, so "4F" is accepted and returned as "4f".
        if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    return t;
}

}  // namespace

std::optional<std::string> DataProtectVault::unprotect_password(std::string_view saved) const {
    auto hex = saved_hex(saved);
    if (!hex || hex->empty()) return std::nullopt;
    auto result = vault_.unprotect(*hex, vault_entropy);
    // A copy saved by an earlier version was protected without the entropy:
    // it still reads back, and the next save protects it with the entropy.
    if (!result.ok()) result = vault_.unprotect(*hex);
    // Bytes that are not valid UTF-8 count as a failed read, so a caller gets text or nothing.
    if (!result.ok() || !strict_json::is_valid_utf8(result.value())) return std::nullopt;
    return std::move(result.value());
}

std::optional<std::string> DataProtectVault::protect_password(std::string_view password) const {
    auto result = vault_.protect(password, vault_entropy);
    if (!result.ok() || result.value().empty()) return std::nullopt;
    std::string& hex = result.value();
    // Accepted only once it reads back to exactly the password.
    auto back = unprotect_password(hex);
    // A password that is not valid UTF-8 fails here too, because the read back refuses it.
    if (!back || *back != password) return std::nullopt;
    return std::move(hex);
}

// Builds user@host from the parsed SSH target. Without a user there is no label, and then a
// password can be neither saved nor restored.
std::optional<std::string> password_label(const PublisherSettings& s) {
    auto target = remote::parse_ssh_target(s.ssh_host, s.ssh_user, s.ssh_password);
    if (!target || target->user.empty()) return std::nullopt;
    return target->user + "@" + remote::known_host_label(target->host, target->port);
}

void forget_saved_password(PublisherSettings& s) {
    s.ssh_password_saved.clear();
    s.ssh_password_for.clear();
}

// Fills the password in memory from the saved copy. A password already present wins. A copy saved
// for another login stays untouched, so it can still serve when the settings point back to that
// login.
SavedPasswordCheck restore_ssh_password(PublisherSettings& stored, const PublisherSettings& effective,
                                        const PasswordVault& vault) {
    if (stored.ssh_password_saved.empty() || !stored.ssh_password.empty()) return SavedPasswordCheck::NothingToDo;
    auto label = password_label(effective);
    if (!label) return SavedPasswordCheck::NoLabel;
    if (*label != stored.ssh_password_for) return SavedPasswordCheck::SavedForOther;
    if (auto password = vault.unprotect_password(stored.ssh_password_saved)) {
        stored.ssh_password = std::move(*password);
        return SavedPasswordCheck::Restored;
    }
    // The label matched but the copy cannot be read back, so both fields are cleared and the next
    // call finds nothing to do.
    forget_saved_password(stored);
    return SavedPasswordCheck::Unreadable;
}

bool save_ssh_password(PublisherSettings& stored, const PublisherSettings& effective, const PasswordVault& vault) {
    auto label = password_label(effective);
    if (!label || stored.ssh_password.empty() || !vault.is_available()) return false;
    if (stored.ssh_password_for == *label && vault.unprotect_password(stored.ssh_password_saved) == stored.ssh_password)
        return true;
    // Protecting comes before either field is written, so a failure leaves the earlier copy and
    // its label as they were.
    auto hex = vault.protect_password(stored.ssh_password);
    if (!hex) return false;
    stored.ssh_password_saved = std::move(*hex);
    stored.ssh_password_for = *label;
    return true;
}

// Drops the password only when it equals the saved copy. An unreadable or missing copy compares
// unequal to any text, so a password typed by hand stays.
bool drop_refused_password(PublisherSettings& stored, const PasswordVault& vault) {
    if (stored.ssh_password.empty() || vault.unprotect_password(stored.ssh_password_saved) != stored.ssh_password)
        return false;
    forget_saved_password(stored);
    stored.ssh_password.clear();
    return true;
}

std::string dropped_password_status(std::string_view status) {
    return std::string(status) + " The saved password was dropped: type the new one.";
}

// Cuts the host out step by step: "me@[::1]:22/x" loses the path, then the user, then the port,
// and gives "[::1]".
std::optional<std::string> host_from_url(std::string_view address) {
    std::string text = unicode::trim(address);
    std::string_view rest = text;
    if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
    // The path goes before the "@" is looked for, so an "@" inside the path is not taken for the
    // end of a user name.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    std::string_view host;
    // An IPv6 host holds colons itself, so it ends at its bracket and not at the first colon. The
    // brackets stay in the result.
    if (!rest.empty() && rest.front() == '[') {
        auto close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = rest.substr(0, close + 1);
    } else {
        host = rest.substr(0, rest.find(':'));
    }
    if (host.empty() || host == "[]") return std::nullopt;
    return std::string(host);
}

// Works on a copy, so a host borrowed from the server address does not reach the stored settings.
// An SSH host that was filled in wins.
PublisherSettings effective_publisher_settings(const PublisherSettings& settings,
                                               const std::optional<std::string>& server_address) {
    PublisherSettings copy = settings;
    if (unicode::trim(copy.ssh_host).empty() && server_address)
        if (auto host = host_from_url(*server_address)) copy.ssh_host = *host;
    return copy;
}

std::optional<std::string> check_sources_folder(const std::string& folder) {
    std::error_code ec;
    // Nullopt means the folder is fine. The error_code overload turns a file system error into
    // "not a directory" instead of an exception.
    if (!folder.empty() && std::filesystem::is_directory(utf8_path(folder), ec)) return std::nullopt;
    return std::string("The sources folder does not exist.");
}

}  // namespace kivoro::core
