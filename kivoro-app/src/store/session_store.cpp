/*
 * Converts sessions, manifests and the sorting choice to text and back, and wraps session tokens
 * for storage. Each writer has a reader that matches fields by the same names, so both sides must
 * change together. The readers fill a local value and assign it to the caller's only on success.
 * Token protection is a separate step: write_session and read_session handle the token as plain
 * text, so the caller has to call protect_token and unprotect_token around them.
 */
#include "kivoro/app/store/session_store.hpp"

#include "kivoro/app/store/settings_text.hpp"

namespace kivoro::app {

void write_session(std::string& out, const core::Session& s) {
    RecordWriter r(out);
    write_text(r.field("server"), s.server);
    write_text(r.field("token"), s.token);
    write_text(r.field("client_id"), s.client_id);
    write_text(r.field("display_name"), s.display_name);
    // Written as a signed number, and read back with read_i64 to match.
    write_int(r.field("expires_at_unix"), s.expires_at_unix);
    write_list(r.field("bundle_ids"), s.bundle_ids, [](std::string& o, const std::string& id) { write_text(o, id); });
    r.close();
}

void write_manifest_entry(std::string& out, const core::ManifestEntry& e) {
    RecordWriter r(out);
    write_text(r.field("code"), e.code);
    write_text(r.field("displayName"), e.displayName);
    write_text(r.field("file"), e.file);
    write_text(r.field("sha256"), e.sha256);
    // Sizes are unsigned and times signed; read_manifest_entry uses read_u64 and read_i64 for the
    // same fields, so a change of type has to be made in both places.
    write_uint(r.field("bytes"), e.bytes);
    write_int(r.field("publishedAtUnix"), e.publishedAtUnix);
    write_text(r.field("sourceName"), e.sourceName);
    write_list(r.field("scenes"), e.scenes, [](std::string& o, const std::string& scene) { write_text(o, scene); });
    write_text(r.field("bakedFile"), e.bakedFile);
    write_text(r.field("bakedSha256"), e.bakedSha256);
    write_uint(r.field("bakedBytes"), e.bakedBytes);
    write_int(r.field("bakedAtUnix"), e.bakedAtUnix);
    r.close();
}

void write_manifest(std::string& out, const core::Manifest& m) {
    RecordWriter r(out);
    write_uint(r.field("formatVersion"), m.formatVersion);
    // write_manifest_entry is passed as the value writer, so each model becomes a nested record
    // under its map key.
    write_map(r.field("models"), m.models, write_manifest_entry);
    r.close();
}

void write_sorting(std::string& out, const core::Sorting& s) {
    RecordWriter r(out);
    // The name is appended bare, without write_text. These two spellings are the ones read_sorting
    // passes to read_enum, so they must stay the same on both sides.
    r.field("key") += s.key == core::SortKey::Updated ? "Updated" : "Name";
    write_bool(r.field("descending"), s.descending);
    r.close();
}

namespace {

// Shared by the session's bundle_ids and the manifest entry's scenes. The target is cleared first,
// so the result holds only the items of this list, in the order read_list delivers them.
core::Done read_texts(const TextValue& v, std::vector<std::string>& out) {
    out.clear();
    return read_list(v, [&](const TextValue& item) {
        out.emplace_back();
        return read_text(item, out.back());
    });
}

}  // namespace

core::Done read_session(const TextValue& value, core::Session& out) {
    core::Session s;
    core::Done read = read_record(value, "Session",
                                  {"server", "token", "client_id", "display_name", "expires_at_unix", "bundle_ids"},
                                  [&](const std::string& n, const TextValue& v) -> std::optional<core::Done> {
                                      if (n == "server") return read_text(v, s.server);
                                      if (n == "token") return read_text(v, s.token);
                                      if (n == "client_id") return read_text(v, s.client_id);
                                      if (n == "display_name") return read_text(v, s.display_name);
                                      if (n == "expires_at_unix") return read_i64(v, s.expires_at_unix);
                                      if (n == "bundle_ids") return read_texts(v, s.bundle_ids);
                                      return std::nullopt;
                                  });
    // A failed read leaves out untouched, so the caller's earlier session is not mixed with parts
    // of a new one.
    if (read) out = std::move(s);
    return read;
}

core::Done read_manifest_entry(const TextValue& value, core::ManifestEntry& out) {
    core::ManifestEntry e;
    core::Done read = read_record(value, "ManifestEntry", {},
                                  [&](const std::string& n, const TextValue& v) -> std::optional<core::Done> {
                                      if (n == "code") return read_text(v, e.code);
                                      if (n == "displayName") return read_text(v, e.displayName);
                                      if (n == "file") return read_text(v, e.file);
                                      if (n == "sha256") return read_text(v, e.sha256);
                                      if (n == "bytes") return read_u64(v, e.bytes);
                                      if (n == "publishedAtUnix") return read_i64(v, e.publishedAtUnix);
                                      if (n == "sourceName") return read_text(v, e.sourceName);
                                      if (n == "scenes") return read_texts(v, e.scenes);
                                      if (n == "bakedFile") return read_text(v, e.bakedFile);
                                      if (n == "bakedSha256") return read_text(v, e.bakedSha256);
                                      if (n == "bakedBytes") return read_u64(v, e.bakedBytes);
                                      if (n == "bakedAtUnix") return read_i64(v, e.bakedAtUnix);
                                      return std::nullopt;
                                  });
    if (read) out = std::move(e);
    return read;
}

core::Done read_manifest(const TextValue& value, core::Manifest& out) {
    core::Manifest m;
    core::Done read = read_record(value, "Manifest", {},
                                  [&](const std::string& n, const TextValue& v) -> std::optional<core::Done> {
                                      if (n == "formatVersion") return read_u32(v, m.formatVersion);
                                      if (n == "models") {
                                          // Cleared before reading so that the map holds only the
                                          // models of this field.
                                          m.models.clear();
                                          return read_map(v, [&](const std::string& key, const TextValue& entry) {
                                              // Indexing creates the entry before it is read, and
                                              // read_manifest_entry fills it only on success. A
                                              // failed entry therefore leaves a default one under
                                              // its key, which goes away with m because out is
                                              // assigned only after a successful read.
                                              return read_manifest_entry(entry, m.models[key]);
                                          });
                                      }
                                      return std::nullopt;
                                  });
    if (read) out = std::move(m);
    return read;
}

core::Done read_sorting(const TextValue& value, core::Sorting& out) {
    core::Sorting s;
    core::Done read = read_record(value, "Sorting", {"key", "descending"},
                                  [&](const std::string& n, const TextValue& v) -> std::optional<core::Done> {
                                      if (n == "key") {
                                          size_t index = 0;
                                          auto e = read_enum(v, "SortKey", {"Name", "Updated"}, index);
                                          // index is the position in the list of names above:
                                          // "Name" gives 0 and "Updated" gives 1. Reordering that
                                          // list would swap the two meanings. If the read fails, e
                                          // carries the failure and out is not assigned, so the
                                          // key chosen here has no effect.
                                          s.key = index == 1 ? core::SortKey::Updated : core::SortKey::Name;
                                          return e;
                                      }
                                      if (n == "descending") return read_bool(v, s.descending);
                                      return std::nullopt;
                                  });
    if (read) out = s;
    return read;
}

dataprotect::Result<std::string> protect_token(const dataprotect::Vault& vault, std::string_view token) {
    auto result = vault.protect(token);
    // The prefix marks the text as protected, which is how unprotect_token tells it from a plain
    // token. If the vault returns "abc", the stored text is the prefix followed by "abc". A vault
    // failure is returned as it is, and the plain token is not used in its place.
    if (result.ok()) return std::string(protected_token_prefix) + result.value();
    return result;
}

dataprotect::Result<std::string> unprotect_token(const dataprotect::Vault& vault, std::string_view stored) {
    // Text without the prefix is taken as a plain token and returned unchanged, without calling
    // the vault.
    if (!stored.starts_with(protected_token_prefix)) return std::string(stored);
    // The prefix is not part of what the vault produced, so it is cut off first.
    return vault.unprotect(stored.substr(protected_token_prefix.size()));
}

}  // namespace kivoro::app
