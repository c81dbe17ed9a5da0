/*
 * Turns publisher settings into text and back, one named field at a time. Writer and reader use
 * the same field names, so a field added, renamed or removed on one side needs the same change on
 * the other. The reader collects everything in a local record and hands it over only when the
 * whole read succeeded.
 */
#include "kivoro/app/store/publisher_settings.hpp"

#include "kivoro/app/store/settings_text.hpp"
#include "kivoro/core/base/unicode.hpp"

namespace kivoro::app {

void write_publisher_settings(std::string& out, const PublisherSettings& s) {
    RecordWriter r(out);
    write_text(r.field("sources_root"), s.sources_root);
    write_text(r.field("archive_root"), s.archive_root);
    write_text(r.field("ssh_host"), s.ssh_host);
    write_text(r.field("ssh_user"), s.ssh_user);
    write_text(r.field("ssh_password_saved"), s.ssh_password_saved);
    write_text(r.field("ssh_password_for"), s.ssh_password_for);
    // Two levels of nesting: each host label maps to a list, and each key line is written as one
    // text. read_known_hosts unpacks the same shape.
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

namespace {

// The known host keys: a map of host label to its key lines.
core::Done read_known_hosts(const TextValue& v, decltype(PublisherSettings::ssh_known_hosts)& hosts) {
    hosts.clear();
    return read_map(v, [&](const std::string& label, const TextValue& lines) {
        std::vector<std::string> list;
        core::Done e = read_list(lines, [&](const TextValue& line) {
            // The empty string goes in first so that read_text has a place to write to.
            list.emplace_back();
            return read_text(line, list.back());
        });
        // The list is stored even when e holds a failure. That is harmless here, since
        // read_publisher_settings drops its local record when the read fails.
        hosts[label] = std::move(list);
        return e;
    });
}

}  // namespace

core::Done read_publisher_settings(const TextValue& value, PublisherSettings& out) {
    PublisherSettings s;
    // The pointers lead into s, so s must stay in place until read_record has returned; moving it
    // out comes after that.
    auto text_fields = {
        std::pair{"sources_root", &s.sources_root},
        std::pair{"archive_root", &s.archive_root},
        std::pair{"ssh_host", &s.ssh_host},
        std::pair{"ssh_user", &s.ssh_user},
        std::pair{"ssh_password_saved", &s.ssh_password_saved},
        std::pair{"ssh_password_for", &s.ssh_password_for},
        std::pair{"remote_root", &s.remote_root},
        std::pair{"sketchup_exe", &s.sketchup_exe},
        std::pair{"jobs_root", &s.jobs_root},
        std::pair{"viewer_site", &s.viewer_site},
    };
    core::Done read = read_record(value, "PublisherSettings", {},
                                  [&](const std::string& name, const TextValue& v) -> std::optional<core::Done> {
                                      for (auto [field, target] : text_fields)
                                          if (name == field) return read_text(v, *target);
                                      if (name == "publish_after_upload") return read_bool(v, s.publish_after_upload);
                                      if (name == "open_in_place") return read_bool(v, s.open_in_place);
                                      if (name == "ssh_known_hosts") return read_known_hosts(v, s.ssh_known_hosts);
                                      // No result at all differs from a failed one: it tells
                                      // read_record that the name matched no field here.
                                      return std::nullopt;
                                  });
    // On failure out keeps the values it had before the call.
    if (read) out = std::move(s);
    return read;
}

}  // namespace kivoro::app
