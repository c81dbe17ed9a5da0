#include "kivoro/app/store/publisher_settings.hpp"

#include <cstdlib>

#include "kivoro/app/store/settings_text.hpp"
#include "kivoro/dataprotect.hpp"
#include "kivoro/core/base/unicode.hpp"

namespace kivoro::app {

namespace {

std::string or_default(const std::string& value, std::string_view fallback) {
    return core::unicode::trim(value).empty() ? std::string(fallback) : value;
}

}  // namespace

std::string effective_remote_root(const PublisherSettings& s) { return or_default(s.remote_root, default_remote_root); }
std::string effective_jobs_root(const PublisherSettings& s) { return or_default(s.jobs_root, default_jobs_root); }
std::string effective_viewer_site(const PublisherSettings& s) { return or_default(s.viewer_site, site_url); }

std::string effective_sketchup_exe(const PublisherSettings& s) {
    const char* env = std::getenv("ProgramFiles");
    std::string program_files = env && *env ? env : "C:\\Program Files";
    return or_default(s.sketchup_exe, program_files + "\\SketchUp\\SketchUp 2026\\SketchUp.exe");
}

std::string host_of_url(std::string_view url) {
    std::string_view rest = url;
    if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    if (!rest.empty() && rest.front() == '[') {
        auto close = rest.find(']');
        return close == std::string_view::npos ? std::string() : std::string(rest.substr(0, close + 1));
    }
    return std::string(rest.substr(0, rest.find(':')));
}

PublisherSettings effective_copy(const PublisherSettings& settings, std::string_view server_url) {
    PublisherSettings copy = settings;
    if (core::unicode::trim(copy.ssh_host).empty()) copy.ssh_host = host_of_url(server_url);
    return copy;
}

std::optional<std::string> login_label(std::string_view user, std::string_view known_host_label) {
    std::string trimmed = core::unicode::trim(user);
    if (trimmed.empty() || known_host_label.empty()) return std::nullopt;
    return trimmed + "@" + std::string(known_host_label);
}

namespace {

std::optional<std::string> saved_password(const PublisherSettings& s, const dataprotect::Vault& vault) {
    auto result = vault.unprotect(s.ssh_password_saved);
    if (auto* secret = std::get_if<std::string>(&result)) return std::move(*secret);
    return std::nullopt;
}

}  // namespace

void restore_saved_password(PublisherSettings& s, const std::optional<std::string>& login,
                            const dataprotect::Vault& vault) {
    if (s.ssh_password_saved.empty() || !s.ssh_password.empty() || !login || *login != s.ssh_password_for) return;
    if (auto secret = saved_password(s, vault)) s.ssh_password = std::move(*secret);
    else forget_saved_password(s);
}

void save_password(PublisherSettings& s, const std::optional<std::string>& login, const dataprotect::Vault& vault) {
    if (!login || s.ssh_password.empty() || !vault.available()) return;
    if (s.ssh_password_for == *login && saved_password(s, vault) == s.ssh_password) return;
    auto result = vault.protect(s.ssh_password);
    if (auto* hex = std::get_if<std::string>(&result)) {
        s.ssh_password_saved = std::move(*hex);
        s.ssh_password_for = *login;
    }
}

void forget_saved_password(PublisherSettings& s) {
    s.ssh_password_saved.clear();
    s.ssh_password_for.clear();
}

bool drop_refused_password(PublisherSettings& s, const dataprotect::Vault& vault) {
    if (s.ssh_password.empty() || s.ssh_password_saved.empty() || saved_password(s, vault) != s.ssh_password)
        return false;
    forget_saved_password(s);
    s.ssh_password.clear();
    return true;
}

void write_publisher_settings(std::string& out, const PublisherSettings& s) {
    RecordWriter r(out);
    write_text(r.field("sources_root"), s.sources_root);
    write_text(r.field("archive_root"), s.archive_root);
    write_text(r.field("ssh_host"), s.ssh_host);
    write_text(r.field("ssh_user"), s.ssh_user);
    write_text(r.field("ssh_password_saved"), s.ssh_password_saved);
    write_text(r.field("ssh_password_for"), s.ssh_password_for);
    write_map(r.field("ssh_known_hosts"), s.ssh_known_hosts, [](std::string& o, const std::vector<std::string>& lines) {
        write_list(o, lines, [](std::string& oo, const std::string& line) { write_text(oo, line); });
    });
    write_text(r.field("remote_root"), s.remote_root);
    write_text(r.field("sketchup_exe"), s.sketchup_exe);
    write_text(r.field("jobs_root"), s.jobs_root);
    write_text(r.field("viewer_site"), s.viewer_site);
    write_bool(r.field("publish_after_upload"), s.publish_after_upload);
    write_bool(r.field("open_in_place"), s.open_in_place);
    r.close();
}

std::string read_publisher_settings(const TextValue& value, PublisherSettings& out) {
    PublisherSettings s;
    auto text_fields = {
        std::pair{"sources_root", &s.sources_root}, std::pair{"archive_root", &s.archive_root},
        std::pair{"ssh_host", &s.ssh_host},         std::pair{"ssh_user", &s.ssh_user},
        std::pair{"ssh_password_saved", &s.ssh_password_saved},
        std::pair{"ssh_password_for", &s.ssh_password_for},
        std::pair{"remote_root", &s.remote_root},   std::pair{"sketchup_exe", &s.sketchup_exe},
        std::pair{"jobs_root", &s.jobs_root},       std::pair{"viewer_site", &s.viewer_site},
    };
    std::string error = read_record(value, "PublisherSettings", {}, [&](const std::string& name, const TextValue& v)
                                                                       -> std::optional<std::string> {
        for (auto [field, target] : text_fields)
            if (name == field) return read_text(v, *target);
        if (name == "publish_after_upload") return read_bool(v, s.publish_after_upload);
        if (name == "open_in_place") return read_bool(v, s.open_in_place);
        if (name == "ssh_known_hosts") {
            s.ssh_known_hosts.clear();
            return read_map(v, [&](const std::string& label, const TextValue& lines) {
                std::vector<std::string> list;
                std::string e = read_list(lines, [&](const TextValue& line) {
                    list.emplace_back();
                    return read_text(line, list.back());
                });
                s.ssh_known_hosts[label] = std::move(list);
                return e;
            });
        }
        return std::nullopt;
    });
    if (error.empty()) out = std::move(s);
    return error;
}

}  // namespace kivoro::app
