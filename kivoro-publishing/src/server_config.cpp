/*
 * Reads, edits and writes server_config.json in the Server folder under a store's root, working on
 * the parsed JSON tree itself so that members the code knows nothing about come through an edit.
 * Edits of the live file go through edit_server_config: it takes the process-wide mutex and then
 * the store's lock, reads the bytes, runs a callback on the tree and writes back only if the file
 * still has the SHA-256 it was read with, else starts over. The functions for logins and model
 * codes change only the tree in memory, so they can run again on a fresh read. They hold pointers
 * into that tree, and adding or removing a member can make such a pointer stale.
 */
#include "kivoro/publishing/server_config.hpp"

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <optional>
#include <thread>

#include "kivoro/core/base/job_code.hpp"
#include "kivoro/core/base/sha256.hpp"
#include "kivoro/core/base/text.hpp"
#include "kivoro/core/base/unicode.hpp"
#include "kivoro/remote/local_files.hpp"
#include "kivoro/remote/ssh.hpp"
#include "kivoro/remote/store_paths.hpp"

namespace kivoro::core {

using strict_json::Member;
using strict_json::of_kind;
using strict_json::Value;

// Io and Json errors get a prefix that tells where they came from; every other kind shows its text
// as it is.
std::string PublishError::display() const {
    switch (kind) {
    case Kind::Io: return "io: " + text;
    case Kind::Json: return "json: " + text;
    default: return text;
    }
}

// One mutex for the whole process, made on first use. edit_server_config holds it from before the
// read until after the write, and it is not recursive, so an edit callback must not call
// edit_server_config again.
std::mutex& server_config_lock() {
    static std::mutex lock;
    return lock;
}

namespace {

// The const_cast gives write access to what find returns, which is sound because object itself is
// not const. Do not keep the pointer across a change to object.members.
Value* last_member(Value& object, std::string_view key) { return const_cast<Value*>(object.find(key)); }

// Gives an existing member a new value in its place, or appends it.
void set_member(Value& object, std::string_view key, Value value) {
    if (Value* v = last_member(object, key)) *v = std::move(value);
    else object.members.push_back(Member{std::string(key), std::move(value)});
}

// Removes every member with this key, so a repeated key cannot leave an older value behind to take
// effect. The result says whether anything went, which is how remove_login notices an unknown
// login.
bool remove_member(Value& object, std::string_view key) {
    auto before = object.members.size();
    std::erase_if(object.members, [&](const Member& m) { return m.key == key; });
    return object.members.size() != before;
}

// This and the next three builders set the kind and the one field that goes with it; write_value
// reads just that field for the kind.
Value text_value(std::string_view text) {
    Value v;
    v.kind = Value::Kind::String;
    v.text = std::string(text);
    return v;
}
Value bool_value(bool b) {
    Value v;
    v.kind = Value::Kind::Bool;
    v.boolean = b;
    return v;
}
Value array_value() {
    Value v;
    v.kind = Value::Kind::Array;
    return v;
}
Value object_value() {
    Value v;
    v.kind = Value::Kind::Object;
    return v;
}

// An element of a bundle or code list as text: texts as they are, numbers as written.
std::optional<std::string> element_text(const Value& v) {
    // Numbers keep their digits in text, so a bundle id written as 12 and one written as "12" both
    // become 12 and compare equal. Null, booleans, arrays and objects have no text here.
    if (v.kind == Value::Kind::String || v.kind == Value::Kind::Integer || v.kind == Value::Kind::Fraction)
        return v.text;
    return std::nullopt;
}

// A value that is not an array gives an empty list, and elements without a text are skipped, so a
// list of mixed content still yields its usable part.
std::vector<std::string> texts_of(const Value* array) {
    std::vector<std::string> out;
    if (of_kind(array, Value::Kind::Array))
        for (const Value& item : array->items)
            if (auto t = element_text(item)) out.push_back(*t);
    return out;
}

// std::unique drops only equal neighbours, so the sort has to come first: B, A, B becomes A, B, B
// and then A, B.
void sort_unique(std::vector<std::string>& list) {
    std::stable_sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
}

PublishError no_login(std::string_view id) { return PublishError::message("No login named " + std::string(id) + "."); }

// The object entry of `clients` under exactly `id`.
Publish<Value*> login_entry(ServerConfig& config, std::string_view id) {
    // config_section adds an empty clients object when there is none, so even a failed lookup can
    // change the tree. Under edit_server_config this does not reach the file, because the tree is
    // dropped when the edit returns an error.
    auto clients = config_section(config, "clients");
    if (!clients.ok()) return clients.error();
    Value* entry = last_member(*clients.value(), id);
    if (!of_kind(entry, Value::Kind::Object)) return no_login(id);
    return entry;
}

// Writes text as a JSON string literal. Bytes from 0x20 up, apart from the quote and the
// backslash, go out untouched and unchecked, so UTF-8 letters stay readable; the functions that
// take text from outside test it with not_text first.
void write_string(std::string& out, std::string_view text) {
    static const char* hex = "0123456789abcdef";
    out += '"';
    // The loop variable has to be unsigned: as signed values the bytes of a non-ASCII letter would
    // be negative, pass the c < 0x20 test and be written as escapes.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

// Writes v and all it contains, two spaces per level. The caller has already written the indent or
// the key before the value, so level counts only for the lines inside a container and its closing
// bracket: at level 1 the items stand after four spaces and the closing bracket after two.
void write_value(std::string& out, const Value& v, int level) {
    auto indent = [&](int l) { out.append(static_cast<std::size_t>(l) * 2, ' '); };
    switch (v.kind) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Bool: out += v.boolean ? "true" : "false"; break;
    case Value::Kind::Integer:
    // Numbers go out exactly as text holds them, so an edit elsewhere in the file does not round
    // or reformat them.
    case Value::Kind::Fraction: out += v.text; break;
    case Value::Kind::String: write_string(out, v.text); break;
    case Value::Kind::Array:
        if (v.items.empty()) {
            out += "[]";
            break;
        }
        out += "[\n";
        for (std::size_t i = 0; i < v.items.size(); ++i) {
            indent(level + 1);
            write_value(out, v.items[i], level + 1);
            // The last element gets no comma, since JSON does not allow one before the closing
            // bracket; the members below follow the same rule.
            out += i + 1 < v.items.size() ? ",\n" : "\n";
        }
        indent(level);
        out += ']';
        break;
    case Value::Kind::Object:
        if (v.members.empty()) {
            out += "{}";
            break;
        }
        out += "{\n";
        // Members go out in the order they are held, so an edit keeps the order of the keys and
        // new ones come at the end.
        for (std::size_t i = 0; i < v.members.size(); ++i) {
            indent(level + 1);
            write_string(out, v.members[i].key);
            out += ": ";
            write_value(out, v.members[i].value, level + 1);
            out += i + 1 < v.members.size() ? ",\n" : "\n";
        }
        indent(level);
        out += '}';
        break;
    }
}

std::string trimmed(std::string_view s) { return unicode::trim(s); }

}  // namespace

// --- The server ------------------------------------------------------------------

std::string server_config_folder(const PublishServer& server) {
    return remote::join_remote_path(server.root, "Server");
}
std::string server_config_path(const PublishServer& server) {
    return remote::join_remote_path(server_config_folder(server), "server_config.json");
}

// Works out where the models are kept. A modelsRoot in server_config.json that is a string and not
// blank replaces the default; a failed read or text that does not parse leaves the default in
// force without an error. locate_server_config is the function that reports such trouble.
PublishServer build_publish_server(std::shared_ptr<remote::FileStore> store, std::string_view root) {
    PublishServer server;
    // The root has to be set before the read below, because server_config_path builds on it.
    server.root = remote::normalize_remote_path(root);
    server.store = std::move(store);
    std::string models_root(default_models_root);
    if (server.store) {
        if (auto bytes = server.store->read(server_config_path(server)); bytes.ok()) {
            // This view points into the bytes held by the read result, so it may be used only
            // inside this block.
            std::string_view text(reinterpret_cast<const char*>(bytes.value().data()), bytes.value().size());
            auto parsed = strict_json::parse(text);
            if (const Value* m = strict_json::member(parsed ? &parsed.value() : nullptr, "modelsRoot",
                                                     Value::Kind::String))
                if (std::string t = trimmed(m->text); !t.empty()) models_root = t;
        }
    }
    // A path that begins with a slash stands by itself; any other is taken from the Server folder,
    // not from the root. With the root /srv/app, "models" means /srv/app/Server/models.
    if (models_root.starts_with("/")) server.models_folder = remote::normalize_remote_path(models_root);
    else
        server.models_folder = remote::normalize_remote_path(
            remote::join_remote_path(server_config_folder(server), models_root));
    return server;
}

// Opens the store for the settings and turns a failed connection into an error code with a text
// for the user. An untrusted key is kept apart from the other failures, because the user can
// settle it by trusting the key.
OpenedServer open_publish_server(const PublisherSettings& settings, remote::StoreCache& cache) {
    auto target = remote::parse_ssh_target(settings.ssh_host, settings.ssh_user, settings.ssh_password);
    // When the settings give no target, an empty one is passed on, so the failure comes from
    // open_store and takes the same path as the others.
    remote::SshTarget chosen = target ? *target : remote::SshTarget{"", "", "", 0};
    auto opened = remote::open_store(cache, chosen, settings.ssh_known_hosts);
    if (!opened) {
        const remote::ConnectError* failure = &opened.error();
        using Fail = Failure<OpenServerError>;
        // A refused login has a code of its own; every other failure that is not about the key
        // counts as ConnectFailed.
        if (!failure->is_untrusted_key())
            return Fail{failure->kind == remote::ConnectErrorKind::LoginRefused ? OpenServerError::LoginRefused
                                                                                : OpenServerError::ConnectFailed,
                        failure->message()};
        const auto& key = failure->untrusted_key();
        // Lines for the same algorithm mean that the host is known under another key, so the text
        // warns of a change; without them the host counts as new. Both cases carry the same error
        // code, and only the text tells them apart.
        if (!key.same_algorithm_lines.empty())
            return Fail{
                OpenServerError::UntrustedKey,
                "The identity of " + key.label + " has CHANGED (it now shows " + key.fingerprint +
                    "). Nothing was sent to it. If the server was reinstalled, trust the new key; if not, do not."};
        return Fail{OpenServerError::UntrustedKey, key.label + " has not been seen before (its key is " +
                                                       key.fingerprint + "). Check the key, then trust it to go on."};
    }
    return build_publish_server(std::move(opened.value()),
                                remote::normalize_remote_path(trimmed(effective_remote_root(settings))));
}

// Accepts any JSON value that parses, even one that is not an object. config_section and
// locate_server_config refuse those, so code that reaches into the tree by another way has to
// check the kind itself.
Publish<ServerConfig> parse_server_config(std::string_view bytes) {
    auto parsed = strict_json::parse(bytes);
    if (!parsed) return PublishError::json(parsed.error().message);
    return std::move(parsed.value());
}

// The server must have a store: build_publish_server accepts a null one, but this function and the
// others that read or write the file dereference it.
Publish<ServerConfig> read_server_config(const PublishServer& server) {
    auto bytes = server.store->read(server_config_path(server));
    if (!bytes.ok())
        return PublishError::message("Could not read server_config.json on the server: " + bytes.error().message);
    return parse_server_config(
        std::string_view(reinterpret_cast<const char*>(bytes.value().data()), bytes.value().size()));
}

// Checks that the file is there, parses and holds an object, and changes nothing. A missing file,
// or a folder in its place, gets a message naming the folder; a store that cannot look at all
// gives an Io error instead.
PublishStatus locate_server_config(const PublishServer& server) {
    auto entry = server.store->look_at(server_config_path(server));
    if (!entry.ok()) return PublishError::io(entry.error().message);
    if (!entry.value() || entry.value()->is_dir)
        return PublishError::message("server_config.json was not found on the server in " +
                                     server_config_folder(server) + ".");
    // A file the publisher cannot read back would send the models where the API does not look.
    auto config = read_server_config(server);
    if (!config.ok()) return config.error();
    if (!of_kind(&config.value(), Value::Kind::Object))
        return PublishError::message("server_config.json must be an object");
    return publish_ok();
}

namespace {

// Backs the file up, then writes `config`: over whatever is there, or only
// over the bytes whose SHA-256 is `expected`.
PublishStatus write_config(const ServerConfig& config, const PublishServer& server,
                           const std::optional<std::string>& expected) {
    const std::string path = server_config_path(server);
    auto entry = server.store->look_at(path);
    if (!entry.ok()) return PublishError::io(entry.error().message);
    // Only a file that exists is backed up, and a failed copy ends the call, so the old config is
    // not overwritten without its backup.
    if (entry.value() && !entry.value()->is_dir)
        if (auto copied = server.store->copy(path, path + ".publisher.bak"); !copied.ok())
            return PublishError::io(copied.error().message);
    std::string text = server_config_text(config);
    remote::Bytes bytes(text.begin(), text.end());
    auto written = expected ? server.store->write_if_unchanged(path, bytes, *expected)
                            : server.store->write(path, bytes);
    if (!written.ok()) {
        // AlreadyExists from the conditional write means that the file no longer has the expected
        // hash. It is passed on as an error without text, which edit_server_config takes as the
        // sign to read again; every other failure must therefore carry a text.
        if (expected && written.error().kind == remote::ErrorKind::AlreadyExists) return PublishError{};
        return PublishError::io(written.error().message);
    }
    return publish_ok();
}

// The pauses before attempts 1 to 19 add up to 20 * 190 = 3800 ms, plus 0 to 49 ms each depending
// on the process id. The loop thus gives up after 3.8 to about 4.7 seconds of pauses, besides the
// time the store takes.
constexpr int kEditAttempts = 20;

}  // namespace

// Writes without comparing, so whatever was saved since config was read is replaced. It takes
// neither of the two locks; to change a file that others may be editing, use edit_server_config.
PublishStatus write_server_config(const ServerConfig& config, const PublishServer& server) {
    return write_config(config, server, std::nullopt);
}

// Applies edit to the file on the server and returns the config as written. edit can run up to
// kEditAttempts times, each time on a newly read tree, so it must work from that tree alone and
// must not gather results from one run to the next. An error from edit goes straight to the
// caller, and nothing is written.
Publish<ServerConfig> edit_server_config(const PublishServer& server,
                                         const std::function<PublishStatus(ServerConfig&)>& edit) {
    // Taken before the store's lock, so the threads of this process queue here and only one at a
    // time asks the store.
    std::lock_guard lock(server_config_lock());
    const std::string path = server_config_path(server);
    // Temporaries of writes cut short (private, but stale) go first.
    (void)server.store->remove_leftovers(path);
    // Other publishers wait while this one reads, edits and writes.
    auto held = server.store->lock_for_writing(path);
    // held has to stay in scope through all attempts and the pauses between them. The hash check
    // below covers a file that changes in spite of the lock.
    if (!held.ok()) return PublishError::io(held.error().message);
    for (int attempt = 0; attempt < kEditAttempts; ++attempt) {
        // Another publisher wrote meanwhile: let it finish, each process
        // waiting a little differently so that two do not meet again.
        if (attempt > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt + remote::process_id() % 8 * 7));
        // Every attempt reads anew: writing the earlier tree again would undo what the other
        // publisher saved.
        auto bytes = server.store->read(path);
        if (!bytes.ok())
            return PublishError::message("Could not read server_config.json on the server: " + bytes.error().message);
        const std::string_view text(reinterpret_cast<const char*>(bytes.value().data()), bytes.value().size());
        auto config = parse_server_config(text);
        if (!config.ok()) return config.error();
        if (auto changed = edit(config.value()); !changed.ok()) return changed.error();
        // The hash is taken over the bytes as read, not over text made from the tree.
        // server_config_text may lay out the same JSON differently, and that hash would not match
        // the file.
        auto written = write_config(config.value(), server, sha256_hex(text));
        if (written.ok()) return std::move(config.value());
        // An empty error: another publisher wrote the file since it was read.
        if (!written.error().text.empty()) return written.error();
    }
    // Reached only when each attempt met a changed file; all other errors have returned from
    // inside the loop.
    return PublishError::message(
        "server_config.json kept changing on the server while it was being edited, so nothing was changed. Try "
        "again.");
}

std::string server_config_text(const ServerConfig& config) {
    std::string out;
    write_value(out, config, 0);
    return out;
}

// --- The access list ----------------------------------------------------------------

// Texts put into the file must be valid UTF-8: the file would not read back otherwise.
static std::optional<PublishError> not_text(std::initializer_list<std::string_view> texts) {
    for (std::string_view t : texts)
        if (!is_valid_utf8(t)) return PublishError::message("Logins, passwords, names and codes must be valid text.");
    return std::nullopt;
}

// Returns the object under key and adds an empty one when it is missing, so a config without
// clients can take its first login. A section of another kind is refused, not replaced. The
// pointer leads into config.members, so a later call that appends another section can make it
// stale.
Publish<Value*> config_section(ServerConfig& config, std::string_view key) {
    if (!of_kind(&config, Value::Kind::Object)) return PublishError::message("server_config.json must be an object");
    Value* section = last_member(config, key);
    if (!section) {
        config.members.push_back(Member{std::string(key), object_value()});
        return &config.members.back().value;
    }
    if (!of_kind(section, Value::Kind::Object)) return PublishError::message("section must be an object");
    return section;
}

// Adds a login that starts without models: its modelCodes list is present but empty, and
// effective_models then uses that list and does not go on to the bundles. The checks all come
// before the append, so a refused login leaves no partial entry.
PublishStatus add_login(ServerConfig& config, std::string_view id_text, std::string_view display_name,
                        std::string_view password) {
    if (auto bad = not_text({id_text, display_name, password})) return *bad;
    auto clients = config_section(config, "clients");
    if (!clients.ok()) return clients.error();
    std::string id = trimmed(id_text), name = trimmed(display_name);
    // The password is stored as typed, blanks included; only the id and the display name are
    // trimmed.
    if (password.empty() || id.empty()) return PublishError::message("A login needs a name and a password.");
    // Ids are compared without regard to ASCII case, so Shop is refused when shop exists. The
    // other functions look a login up by its exact id.
    for (const Member& m : clients.value()->members)
        if (equals_ignore_ascii_case(m.key, id))
            return PublishError::message("A login named " + id + " already exists.");
    Value entry = object_value();
    entry.members.push_back({"displayName", text_value(name.empty() ? id : name)});
    entry.members.push_back({"password", text_value(password)});
    entry.members.push_back({"bundleIds", array_value()});
    entry.members.push_back({"modelCodes", array_value()});
    clients.value()->members.push_back(Member{id, std::move(entry)});
    return publish_ok();
}

// Replaces the whole list of the login. Codes are trimmed, put in upper case, sorted and freed of
// repeats and blanks: " ab1 ", "AB1" and "" leave just AB1. An empty result is still stored as a
// list, which means no models and not a return to the bundles.
PublishStatus set_login_models(ServerConfig& config, std::string_view id, const std::vector<std::string>& codes) {
    for (const auto& code : codes)
        if (auto bad = not_text({code})) return *bad;
    std::vector<std::string> list;
    for (const auto& code : codes)
        if (std::string c = unicode::to_upper(trimmed(code)); !c.empty()) list.push_back(std::move(c));
    sort_unique(list);
    auto entry = login_entry(config, id);
    if (!entry.ok()) return entry.error();
    Value array = array_value();
    for (auto& c : list) array.items.push_back(text_value(c));
    set_member(*entry.value(), "modelCodes", std::move(array));
    return publish_ok();
}

// Adds one code to the login's own list or takes it out. The code is brought to the trimmed
// upper-case form that set_login_models stores, so both ways of editing give the same entries.
PublishStatus toggle_login_model(ServerConfig& config, std::string_view id, std::string_view code_text, bool on) {
    if (auto bad = not_text({code_text})) return *bad;
    std::string code = unicode::to_upper(trimmed(code_text));
    if (code.empty()) return PublishError::message("A model code cannot be empty.");
    auto entry = login_entry(config, id);
    if (!entry.ok()) return entry.error();
    Value* list = last_member(*entry.value(), "modelCodes");
    if (!of_kind(list, Value::Kind::Array)) {
        // A login that had its models from bundles gets its own list from here
        // on, starting with the models its bundles gave it.
        Value own = array_value();
        // No value here means that the login has all models. Its own list then starts empty, and
        // it has no effect until set_login_all_models takes the flag away.
        if (auto from_bundles = effective_models(*entry.value(), last_member(config, "modelCodes")))
            for (const auto& c : *from_bundles) own.items.push_back(text_value(c));
        set_member(*entry.value(), "modelCodes", std::move(own));
        // Looked up again because list was null or led to a value of another kind before
        // set_member put the array in place.
        list = last_member(*entry.value(), "modelCodes");
    }
    // Compares a stored text in the form parse_job_code gives it, or as it stands when it cannot
    // be parsed, so a code stored in another accepted form is found too. Elements that are not
    // strings do not match and stay in the list.
    auto same = [&](const Value& v) {
        if (!of_kind(&v, Value::Kind::String)) return false;
        auto c = parse_job_code(v.text);
        return c ? *c == code : v.text == code;
    };
    bool present = std::any_of(list->items.begin(), list->items.end(), same);
    if (on && !present) list->items.push_back(text_value(code));
    // Takes out all matches, so a code stored twice, or in two forms that parse alike, is gone
    // after one call.
    if (!on) std::erase_if(list->items, same);
    return publish_ok();
}

// Leaves a single source for the password: the hash and the variable name are removed, so no older
// secret stays beside the new one. The checks come first, so a refused password leaves the entry
// as it was.
PublishStatus set_login_password(ServerConfig& config, std::string_view id, std::string_view password) {
    if (password.empty()) return PublishError::message("The password cannot be empty.");
    if (auto bad = not_text({password})) return *bad;
    auto entry = login_entry(config, id);
    if (!entry.ok()) return entry.error();
    remove_member(*entry.value(), "passwordHash");
    remove_member(*entry.value(), "passwordEnvironmentVariable");
    set_member(*entry.value(), "password", text_value(password));
    return publish_ok();
}

// Turning it off removes the flag and does not write false. The login's modelCodes and bundleIds
// are not touched in either direction, so after on and off again it has the same models as before.
PublishStatus set_login_all_models(ServerConfig& config, std::string_view id, bool on) {
    auto entry = login_entry(config, id);
    if (!entry.ok()) return entry.error();
    if (on) set_member(*entry.value(), "allBundles", bool_value(true));
    else remove_member(*entry.value(), "allBundles");
    return publish_ok();
}

PublishStatus remove_login(ServerConfig& config, std::string_view id) {
    // The protected login is recognised in any ASCII case and with blanks around it, while the
    // removal below takes the id exactly as given: " shop" does not remove shop.
    if (equals_ignore_ascii_case(trimmed(id), "calvorin"))
        return PublishError::message("The Calvorin login cannot be removed.");
    auto clients = config_section(config, "clients");
    if (!clients.ok()) return clients.error();
    if (!remove_member(*clients.value(), id)) return no_login(id);
    return publish_ok();
}

// Makes sure that the code has an entry marked kskp. An existing entry keeps its bundles and any
// display name that is not blank, so a second call with other text does not rename it. The code is
// used as given, without trimming or upper case, so pass it in the form in which it is stored
// elsewhere.
PublishStatus register_model_code(ServerConfig& config, std::string_view code, std::string_view display_name) {
    if (auto bad = not_text({code, display_name})) return *bad;
    auto codes = config_section(config, "modelCodes");
    if (!codes.ok()) return codes.error();
    Value* entry = last_member(*codes.value(), code);
    if (!entry) {
        Value fresh = object_value();
        // The empty list says that no bundle gives this code: code_has_bundles is false for it,
        // and effective_models does not hand it out through bundles.
        fresh.members.push_back({"bundleIds", array_value()});
        codes.value()->members.push_back(Member{std::string(code), std::move(fresh)});
        entry = &codes.value()->members.back().value;
    }
    // An entry that is not an object is left alone and the call still succeeds, with neither name
    // nor mark set.
    if (!of_kind(entry, Value::Kind::Object)) return publish_ok();
    const Value* name = strict_json::member(entry, "displayName", Value::Kind::String);
    if (!name || trimmed(name->text).empty()) set_member(*entry, "displayName", text_value(display_name));
    set_member(*entry, "kskp", bool_value(true));
    return publish_ok();
}

namespace {

// A code given through bundles stays registered without its models.
bool code_has_bundles(const ServerConfig& config, std::string_view code) {
    const Value* codes = strict_json::member(config, "modelCodes", Value::Kind::Object);
    const Value* entry = strict_json::member(codes, code, Value::Kind::Object);
    const Value* bundles = strict_json::member(entry, "bundleIds", Value::Kind::Array);
    return bundles && !bundles->items.empty();
}

}  // namespace

// Names the logins from whose lists unregister_model_code would take the code, and changes
// nothing. A code with bundles gives no names, because those lists are then left alone. Both
// functions compare the exact text of string elements; change that rule in both or the answer no
// longer fits the removal.
std::vector<std::string> logins_losing_code(const ServerConfig& config, std::string_view code) {
    std::vector<std::string> ids;
    if (code_has_bundles(config, code)) return ids;
    const Value* clients = strict_json::member(config, "clients", Value::Kind::Object);
    if (!clients) return ids;
    for (const Member& login : clients->members) {
        const Value* list = strict_json::member(login.value, "modelCodes", Value::Kind::Array);
        if (list && std::any_of(list->items.begin(), list->items.end(),
                                [&](const Value& v) { return of_kind(&v, Value::Kind::String) && v.text == code; }))
            ids.push_back(login.key);
    }
    return ids;
}

// Works in one of two ways. A code with bundles loses only its kskp mark, so logins that have it
// through bundles keep it; any other code loses its entry and its place in the list of every
// login.
PublishStatus unregister_model_code(ServerConfig& config, std::string_view code) {
    if (code_has_bundles(config, code)) {
        // Neither lookup can come back null: code_has_bundles has just found the section and the
        // entry, both as objects.
        Value* entry = last_member(*last_member(config, "modelCodes"), code);
        remove_member(*entry, "kskp");
        return publish_ok();
    }
    // Both sections are checked before the first removal, so one of the wrong kind ends the call
    // with codes and lists still in step.
    auto codes = config_section(config, "modelCodes");
    if (!codes.ok()) return codes.error();
    auto clients = config_section(config, "clients");
    if (!clients.ok()) return clients.error();
    // The clients section may have been appended: find modelCodes again.
    if (Value* section = last_member(config, "modelCodes")) remove_member(*section, code);
    // clients is sure to exist here, since config_section has just found or added it.
    for (Member& login : last_member(config, "clients")->members) {
        if (!of_kind(&login.value, Value::Kind::Object)) continue;
        if (Value* list = of_kind(last_member(login.value, "modelCodes"), Value::Kind::Array))
            std::erase_if(list->items,
                          [&](const Value& v) { return of_kind(&v, Value::Kind::String) && v.text == code; });
    }
    return publish_ok();
}

// Works out the models a login has. No value means all of them and must not be mixed up with an
// empty list, which means none. The allBundles flag comes first, then the login's own modelCodes
// even when that list is empty, and bundleIds count only when there is no such list.
std::optional<std::vector<std::string>> effective_models(const Value& login, const Value* model_codes) {
    std::vector<std::string> out;
    if (!of_kind(&login, Value::Kind::Object)) return out;
    if (strict_json::flag_member(login, "allBundles")) return std::nullopt;
    if (const Value* codes = strict_json::member(login, "modelCodes", Value::Kind::Array)) {
        // Texts that parse_job_code does not accept are dropped, so a stored entry can be missing
        // from the result.
        for (const auto& t : texts_of(codes))
            if (auto c = parse_job_code(t)) out.push_back(*c);
    } else if (const Value* bundles = strict_json::member(login, "bundleIds", Value::Kind::Array)) {
        auto mine = texts_of(bundles);
        if (of_kind(model_codes, Value::Kind::Object))
            for (const Member& m : model_codes->members) {
                auto code = parse_job_code(m.key);
                const Value* theirs = strict_json::member(m.value, "bundleIds", Value::Kind::Array);
                if (!code || !theirs) continue;
                auto needed = texts_of(theirs);
                // The login must hold every bundle of a code: with bundles 1 and 2 it gets a code
                // that needs 1, or 1 and 2, but not one that needs 2 and 3. The test for an empty
                // list is needed because all_of is true on nothing, which would give codes without
                // bundles to every login of this sort.
                bool all_mine = !needed.empty() && std::all_of(needed.begin(), needed.end(), [&](const auto& b) {
                    return std::find(mine.begin(), mine.end(), b) != mine.end();
                });
                if (all_mine) out.push_back(*code);
            }
    }
    // Two entries can parse to the same code, so repeats are removed only after parsing.
    sort_unique(out);
    return out;
}

// Gives one row for each member of clients, in file order. An entry that is not an object still
// gets a row, with its key as the name and no models, so it does not vanish from the list.
std::vector<LoginRow> list_logins(const ServerConfig& config) {
    std::vector<LoginRow> rows;
    const Value* clients = strict_json::member(config, "clients", Value::Kind::Object);
    if (!clients) return rows;
    const Value* codes = config.find("modelCodes");
    for (const Member& m : clients->members) {
        LoginRow row;
        row.id = m.key;
        row.display_name = m.key;
        const Value& e = m.value;
        if (of_kind(&e, Value::Kind::Object)) {
            if (const Value* n = strict_json::member(e, "displayName", Value::Kind::String)) row.display_name = n->text;
            // The first source found wins: plain password, then variable name, then hash. Of a
            // hash only its presence is noted; its value does not go into the row.
            if (const Value* p = strict_json::member(e, "password", Value::Kind::String))
                row.password = {LoginPassword::Kind::Plain, p->text};
            else if (const Value* v = strict_json::member(e, "passwordEnvironmentVariable", Value::Kind::String))
                row.password = {LoginPassword::Kind::FromEnvironment, v->text};
            else if (e.find("passwordHash")) row.password = {LoginPassword::Kind::HashOnly, {}};
            row.all_models = strict_json::flag_member(e, "allBundles");
            // True for a login without a list of its own, the case in which toggle_login_model
            // first copies the models of the bundles.
            row.models_from_bundles = !strict_json::member(e, "modelCodes", Value::Kind::Array) && !row.all_models;
        } else {
            row.models_from_bundles = true;
        }
        // With all models there is no list to move, and row.all_models tells this apart from a
        // login that has none.
        if (auto models = effective_models(e, codes)) row.models = std::move(*models);
        rows.push_back(std::move(row));
    }
    return rows;
}

// Each case passes on only the fields its kind needs, such as codes for SetModels but code and on
// for ToggleModel. There is no default label, so a compiler can warn when a new kind is left out.
PublishStatus apply_access_edit(ServerConfig& config, const AccessEdit& edit) {
    switch (edit.kind) {
    case AccessEdit::Kind::AddLogin: return add_login(config, edit.id, edit.display_name, edit.password);
    case AccessEdit::Kind::SetModels: return set_login_models(config, edit.id, edit.codes);
    case AccessEdit::Kind::ToggleModel: return toggle_login_model(config, edit.id, edit.code, edit.on);
    case AccessEdit::Kind::SetPassword: return set_login_password(config, edit.id, edit.password);
    case AccessEdit::Kind::AllModels: return set_login_all_models(config, edit.id, edit.on);
    case AccessEdit::Kind::RemoveLogin: return remove_login(config, edit.id);
    }
    return publish_ok();
}

// Capturing edit by reference is enough, because the callback runs only before edit_server_config
// returns. After a conflict the edit is applied to the newer config with all its checks, so a
// login name taken in the meantime is refused.
Publish<ServerConfig> save_access_edit(const PublishServer& server, const AccessEdit& edit) {
    return edit_server_config(server, [&](ServerConfig& config) { return apply_access_edit(config, edit); });
}

}  // namespace kivoro::core
