// server_config.json on arbitrary bytes: the reader ends with a config or a
// fault, never a crash; what it reads writes back in the indented form and
// reads back to the same values (numbers as written, members in order), the
// indented form is stable, and the access-list edits refuse or change a
// config that still writes and reads back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kivoro/publishing/server_config.hpp"

namespace {

namespace core = kivoro::core;
using Value = kivoro::core::strict_json::Value;

void check(bool ok) {
    if (!ok) std::abort();
}

bool same(const Value& a, const Value& b) {
    if (a.kind != b.kind || a.boolean != b.boolean || a.text != b.text || a.items.size() != b.items.size() ||
        a.members.size() != b.members.size())
        return false;
    for (std::size_t i = 0; i < a.items.size(); ++i)
        if (!same(a.items[i], b.items[i])) return false;
    for (std::size_t i = 0; i < a.members.size(); ++i)
        if (a.members[i].key != b.members[i].key || !same(a.members[i].value, b.members[i].value)) return false;
    return true;
}

void round_trip(const core::ServerConfig& config) {
    const std::string text = core::server_config_text(config);
    auto back = core::parse_server_config(text);
    check(back.ok());
    check(same(config, back.value()));
    check(core::server_config_text(back.value()) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto config = core::parse_server_config(bytes);
    if (!config.ok()) {
        check(!config.error().display().empty());
        return 0;
    }
    round_trip(config.value());
    (void)core::list_logins(config.value());
    core::ServerConfig edited = config.value();
    std::string id = size > 0 ? std::string(bytes.substr(0, size % 7)) : "x";
    (void)core::add_login(edited, id, "Name", "pw");
    (void)core::set_login_models(edited, id, {"12345ab", std::string(bytes.substr(0, size % 5))});
    (void)core::toggle_login_model(edited, "calvorin", "24017AB", size % 2 == 0);
    (void)core::set_login_password(edited, id, "new");
    (void)core::set_login_all_models(edited, id, true);
    (void)core::register_model_code(edited, "24017AB", "sample-frame");
    (void)core::unregister_model_code(edited, "12345AB");
    (void)core::remove_login(edited, id);
    round_trip(edited);
    return 0;
}
