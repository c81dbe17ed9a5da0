// The company server as the publisher sees it: the opened store, its root and
// models folder, and server_config.json (the access list) kept exactly as
// read. Every operation blocks on the store and gives a value or a
// PublishError (a finished sentence, an "io: {}" or a "json: {}").
// Any thread (a process-wide lock keeps one edit_server_config at a time).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kivoro/core/base/result.hpp"
#include "kivoro/core/base/strict_json.hpp"
#include "kivoro/publishing/publisher_settings.hpp"
#include "kivoro/remote/store.hpp"
#include "kivoro/remote/store_cache.hpp"

namespace kivoro::core {

struct PublishError {
    enum class Kind { Message, Io, Json };
    Kind kind = Kind::Message;
    std::string text;

    static PublishError message(std::string t) { return {Kind::Message, std::move(t)}; }
    static PublishError io(std::string t) { return {Kind::Io, std::move(t)}; }
    static PublishError json(std::string t) { return {Kind::Json, std::move(t)}; }
    // The text, "io: {}" or "json: {}".
    std::string display() const;
    bool operator==(const PublishError&) const = default;
};

template <class T>
using Publish = remote::Result<T, PublishError>;
using PublishStatus = Publish<remote::Done>;
inline PublishStatus publish_ok() { return remote::Done{}; }

struct PublishServer {
    std::string root;           // normalised store path of the server root
    std::string models_folder;  // normalised store path of the published models
    std::shared_ptr<remote::FileStore> store;
};

// The whole server_config.json: objects keep their members (and duplicates)
// in file order, numbers as written.
using ServerConfig = strict_json::Value;

inline constexpr std::string_view default_models_root = "../Calvorin Models";

// Why the server could not be opened: the login was refused (user name or
// password, or no password login), its key is not trusted yet, or any other
// reason (no address or login set, no answer, no file service).
enum class OpenServerError : std::uint8_t { ConnectFailed, LoginRefused, UntrustedKey };
using OpenedServer = Result<PublishServer, Failure<OpenServerError>>;

// Opens the store of the effective settings through the cache (blocks; any
// thread); a failure's message is the sentence to show (the store's own, or
// the server-key texts).
OpenedServer open_publish_server(const PublisherSettings& settings, remote::StoreCache& cache);
// Root and models folder (modelsRoot, else "../Calvorin Models" below ROOT/Server). Never fails.
PublishServer build_publish_server(std::shared_ptr<remote::FileStore> store, std::string_view root);

std::string server_config_folder(const PublishServer& server);  // ROOT/Server
std::string server_config_path(const PublishServer& server);    // ROOT/Server/server_config.json

// The file must be there, readable, valid JSON and an object: publish, bake and
// unpublish call it before anything else.
PublishStatus locate_server_config(const PublishServer& server);
Publish<ServerConfig> read_server_config(const PublishServer& server);
// Copies the file to "{}.publisher.bak" (when there is one), then writes the config.
PublishStatus write_server_config(const ServerConfig& config, const PublishServer& server);
// Reads the file, applies `edit` and writes it back (with its back-up) only
// while the server's file is still the one read: another publisher's write
// in between, from any process or computer, makes it start again from the
// new content. Serialised within the process; gives what was written.
Publish<ServerConfig> edit_server_config(const PublishServer& server,
                                         const std::function<PublishStatus(ServerConfig&)>& edit);

// The file's text from bytes: exactly one JSON value, only white space after it.
Publish<ServerConfig> parse_server_config(std::string_view bytes);
// Indented form: two spaces a level, one member or element a line, "{}"/"[]"
// when empty, only the escapes JSON requires, no final line break.
std::string server_config_text(const ServerConfig& config);

// --- The access list (`clients` and `modelCodes`) ------------------------------

// The section under `key`, created empty at the end when absent.
Publish<strict_json::Value*> config_section(ServerConfig& config, std::string_view key);

PublishStatus add_login(ServerConfig& config, std::string_view id, std::string_view display_name,
                        std::string_view password);
PublishStatus set_login_models(ServerConfig& config, std::string_view id, const std::vector<std::string>& codes);
// Adds (on) or removes (off) one job code in the login's own list; other entries stay.
PublishStatus toggle_login_model(ServerConfig& config, std::string_view id, std::string_view code, bool on);
PublishStatus set_login_password(ServerConfig& config, std::string_view id, std::string_view password);
PublishStatus set_login_all_models(ServerConfig& config, std::string_view id, bool on);
PublishStatus remove_login(ServerConfig& config, std::string_view id);
PublishStatus register_model_code(ServerConfig& config, std::string_view code, std::string_view display_name);
PublishStatus unregister_model_code(ServerConfig& config, std::string_view code);
// The logins whose own model list unregister_model_code would take `code` out of.
std::vector<std::string> logins_losing_code(const ServerConfig& config, std::string_view code);

struct LoginPassword {
    enum class Kind { NotSet, Plain, FromEnvironment, HashOnly };
    Kind kind = Kind::NotSet;
    std::string text;  // Plain: the password; FromEnvironment: the variable's name
    bool operator==(const LoginPassword&) const = default;
};
struct LoginRow {
    std::string id;
    std::string display_name;
    LoginPassword password;
    std::vector<std::string> models;
    bool all_models = false;
    bool models_from_bundles = false;
    bool operator==(const LoginRow&) const = default;
};
struct ModelCodeRow {
    std::string code;
    std::string name;
    bool operator==(const ModelCodeRow&) const = default;
};

std::vector<LoginRow> list_logins(const ServerConfig& config);
// None: the login has every model.
std::optional<std::vector<std::string>> effective_models(const strict_json::Value& login,
                                                         const strict_json::Value* model_codes);

// One change of the access list, applied to a freshly read file and written at once.
struct AccessEdit {
    enum class Kind { AddLogin, SetModels, ToggleModel, SetPassword, AllModels, RemoveLogin };
    Kind kind = Kind::AddLogin;
    std::string id;
    std::string display_name;        // AddLogin
    std::string password;            // AddLogin, SetPassword
    std::vector<std::string> codes;  // SetModels
    std::string code;                // ToggleModel
    bool on = false;                 // ToggleModel, AllModels
};
PublishStatus apply_access_edit(ServerConfig& config, const AccessEdit& edit);
// Reads, applies and writes through edit_server_config; gives what it wrote.
Publish<ServerConfig> save_access_edit(const PublishServer& server, const AccessEdit& edit);

// Held around every read-modify-write of server_config.json in this process.
std::mutex& server_config_lock();

}  // namespace kivoro::core
