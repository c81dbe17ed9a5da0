/*
 * Checks how the SSH password is protected, saved with a label for its user and host, restored at
 * the next start and dropped when refused. The saved text and its label live in the settings
 * beside the typed password, and a password is only restored when the label matches the current
 * address. The last test covers taking the host from a URL and checking the sources folder.
 */
#include "kivoro/publishing/vault.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kivoro/testing/scratch_files.hpp"

namespace kivoro::core {
namespace {

namespace fs = std::filesystem;

// Each test gets a new object and so its own key folder. The vault is declared after the folder
// and is therefore destroyed before it.
struct Vaults : ::testing::Test {
    testing::TempFolder scratch;
    fs::path folder = scratch.path;
    std::unique_ptr<DataProtectVault> vault = std::make_unique<DataProtectVault>(dataprotect::Vault(folder));
    PublisherSettings settings(std::string host = "srv", std::string user = "admin") {
        PublisherSettings s;
        s.ssh_host = std::move(host);
        s.ssh_user = std::move(user);
        return s;
    }
};

TEST_F(Vaults, ProtectsAndReadsBack) {
    ASSERT_TRUE(vault->is_available());
    for (std::string password : {"p", "pässwörd ✓", " spaced "}) {
        auto hex = vault->protect_password(password);
        ASSERT_TRUE(hex);
        EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(vault->unprotect_password(*hex), password);
        // White space around the digits and upper-case digits are accepted when reading, although
        // writing uses lower case.
        EXPECT_EQ(vault->unprotect_password(" \n" + *hex + "\t\n"), password);
        std::string upper = *hex;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(vault->unprotect_password(upper), password);
        // Two digits make one byte, so a text with one digit cut off is refused.
        EXPECT_EQ(vault->unprotect_password(hex->substr(1)), std::nullopt);
        EXPECT_EQ(vault->unprotect_password("zz" + hex->substr(2)), std::nullopt);
        // In UTF-8 é takes two bytes, so the length is unchanged and only the check of the digits
        // can refuse it.
        EXPECT_EQ(vault->unprotect_password("é" + hex->substr(2)), std::nullopt);
    }
#ifndef _WIN32  // DPAPI needs no key folder
    DataProtectVault none{dataprotect::Vault(std::nullopt)};
    EXPECT_FALSE(none.is_available());
    EXPECT_EQ(none.protect_password("x"), std::nullopt);
#endif
}

TEST_F(Vaults, PasswordsAreProtectedWithTheBuildsEntropy) {
    auto hex = vault->protect_password("hunter2");
    ASSERT_TRUE(hex);
    // Works on the same key folder, so the entropy is the only difference between this and the
    // fixture's vault.
    const dataprotect::Vault raw(folder);
    EXPECT_TRUE(!raw.unprotect(*hex).ok());
    auto back = raw.unprotect(*hex, vault_entropy);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), "hunter2");
    // A copy saved by an earlier version, without the entropy, still reads back;
    // one protected with another entropy does not.
    auto older = raw.protect("hunter2");
    ASSERT_TRUE(older.ok());
    EXPECT_EQ(vault->unprotect_password(older.value()), "hunter2");
    auto other = raw.protect("hunter2", "another entropy");
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(vault->unprotect_password(other.value()), std::nullopt);
}

TEST_F(Vaults, LabelsFromTheAddress) {
    // The port shows only when it is given in the address, and then the host is put in brackets.
    // The host is lower-cased, the user is kept as typed, and without a user or a usable host
    // there is no label.
    EXPECT_EQ(password_label(settings("srv")), "admin@srv");
    EXPECT_EQ(password_label(settings("srv:2222")), "admin@[srv]:2222");
    EXPECT_EQ(password_label(settings("ssh://srv/")), "admin@srv");
    EXPECT_EQ(password_label(settings("SRV", "Admin")), "Admin@srv");
    EXPECT_EQ(password_label(settings("srv", " ")), std::nullopt);
    EXPECT_EQ(password_label(settings("", "admin")), std::nullopt);
    EXPECT_EQ(password_label(settings("[::1", "admin")), std::nullopt);
}

TEST_F(Vaults, RestoreSaveAndDrop) {
    PublisherSettings stored = settings();
    EXPECT_EQ(restore_ssh_password(stored, stored, *vault), SavedPasswordCheck::NothingToDo);
    stored.ssh_password = "secret";
    EXPECT_TRUE(save_ssh_password(stored, stored, *vault));
    EXPECT_EQ(stored.ssh_password_for, "admin@srv");
    const std::string saved = stored.ssh_password_saved;
    EXPECT_EQ(saved.find("secret"), std::string::npos);
    // Compared with what is already saved, so the protected text stays the same until the password
    // or its label changes.
    EXPECT_TRUE(save_ssh_password(stored, stored, *vault));
    EXPECT_EQ(stored.ssh_password_saved, saved);  // the same password is not written again
    stored.ssh_password = "changed";
    EXPECT_TRUE(save_ssh_password(stored, stored, *vault));
    EXPECT_NE(stored.ssh_password_saved, saved);

    PublisherSettings restarted = stored;
    restarted.ssh_password.clear();
    restarted.ssh_user = "";
    EXPECT_EQ(restore_ssh_password(restarted, restarted, *vault), SavedPasswordCheck::NoLabel);
    // A password saved for admin@srv must not be used for root@srv. It is kept, so going back to
    // admin restores it, and SRV gives the same label as srv.
    restarted.ssh_user = "root";
    EXPECT_EQ(restore_ssh_password(restarted, restarted, *vault), SavedPasswordCheck::SavedForOther);
    EXPECT_FALSE(restarted.ssh_password_saved.empty());
    restarted.ssh_user = "admin";
    restarted.ssh_host = "SRV";
    EXPECT_EQ(restore_ssh_password(restarted, restarted, *vault), SavedPasswordCheck::Restored);
    EXPECT_EQ(restarted.ssh_password, "changed");

    PublisherSettings typed = stored;
    // The refused password is not the saved one, so the refusal says nothing about the saved copy
    // and it stays.
    typed.ssh_password = "other";
    EXPECT_FALSE(drop_refused_password(typed, *vault));
    EXPECT_FALSE(typed.ssh_password_saved.empty());
    // Here the refused password is the restored one, so password, saved text and label are cleared
    // together.
    EXPECT_TRUE(drop_refused_password(restarted, *vault));
    EXPECT_TRUE(restarted.ssh_password.empty() && restarted.ssh_password_saved.empty() &&
                restarted.ssh_password_for.empty());
    EXPECT_EQ(dropped_password_status("Refused."), "Refused. The saved password was dropped: type the new one.");

    PublisherSettings damaged = stored;
    damaged.ssh_password.clear();
    // Not readable as protected text; it is cleared with its label, so the next start does not try
    // it again.
    damaged.ssh_password_saved = "abc";
    EXPECT_EQ(restore_ssh_password(damaged, damaged, *vault), SavedPasswordCheck::Unreadable);
    EXPECT_TRUE(damaged.ssh_password_saved.empty() && damaged.ssh_password_for.empty());
}

TEST_F(Vaults, EffectiveSettingsAndTheSourcesFolder) {
    // Blanks, scheme, user, port, path, query and fragment are cut away, and an IPv6 host keeps
    // its brackets. An open bracket or an empty host gives no value.
    for (auto [url, host] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {" https://user:pw@files.example.com:8443/api?x#y ", "files.example.com"},
             {"files.example.com", "files.example.com"},
             {"https://[::1]:8765/", "[::1]"},
             {"[::1", std::nullopt},
             {"https://", std::nullopt},
             {"https://:8443", std::nullopt},
             {"https://[]:1", std::nullopt}})
        EXPECT_EQ(host_from_url(url), host) << url;
    // Only a blank host is filled in from the URL; a typed one wins, and without a URL the blanks
    // stay as they are.
    PublisherSettings blank;
    blank.ssh_host = "  ";
    blank.ssh_password = "typed";
    auto e = effective_publisher_settings(blank, "https://Files.example.com/");
    EXPECT_EQ(e.ssh_host, "Files.example.com");
    EXPECT_EQ(e.ssh_password, "typed");
    EXPECT_EQ(effective_publisher_settings(blank, std::nullopt).ssh_host, "  ");
    blank.ssh_host = "typed.example";
    EXPECT_EQ(effective_publisher_settings(blank, "https://x").ssh_host, "typed.example");

    // No value means the folder can be used; a plain file is reported like a missing folder.
    EXPECT_EQ(check_sources_folder(folder.string()), std::nullopt);
    EXPECT_EQ(check_sources_folder(""), "The sources folder does not exist.");
    EXPECT_EQ(check_sources_folder((folder / "missing").string()), "The sources folder does not exist.");
    std::ofstream(folder / "file") << "x";
    EXPECT_EQ(check_sources_folder((folder / "file").string()), "The sources folder does not exist.");
}

}  // namespace
}  // namespace kivoro::core
