// The strict JSON reader and the reply readers built on it, on arbitrary
// text: each must end with a value or a finished fault text, never crash.
// A document it accepts holds only valid UTF-8 texts and, written back with
// `quote`, reads again to the same values. A refusal (status outside 2xx)
// shows the server's "error" string, else its "message" string, unchanged,
// even when that is empty; every other failure shows a text.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "kivoro/core/account/auth.hpp"
#include "kivoro/core/account/library.hpp"
#include "kivoro/core/base/strict_json.hpp"

namespace {

namespace sj = kivoro::core::strict_json;

void check(bool ok) {
    if (!ok) std::abort();
}

std::string write(const sj::Value& v) {
    switch (v.kind) {
    case sj::Value::Kind::Null: return "null";
    case sj::Value::Kind::Bool: return v.boolean ? "true" : "false";
    case sj::Value::Kind::Integer:
    case sj::Value::Kind::Fraction: return v.text;
    case sj::Value::Kind::String: return sj::quote(v.text);
    case sj::Value::Kind::Array: {
        std::string out = "[";
        for (const sj::Value& item : v.items) out += (out.size() > 1 ? "," : "") + write(item);
        return out + "]";
    }
    case sj::Value::Kind::Object: {
        std::string out = "{";
        for (const sj::Member& m : v.members)
            out += (out.size() > 1 ? "," : "") + sj::quote(m.key) + ":" + write(m.value);
        return out + "}";
    }
    }
    std::abort();
}

// Same values, positions aside; texts of accepted documents are valid UTF-8.
bool same(const sj::Value& a, const sj::Value& b) {
    if (a.kind != b.kind || a.boolean != b.boolean || a.text != b.text || a.items.size() != b.items.size() ||
        a.members.size() != b.members.size() || a.line == 0 || a.column == 0 || !sj::is_valid_utf8(a.text))
        return false;
    for (std::size_t i = 0; i < a.items.size(); ++i)
        if (!same(a.items[i], b.items[i])) return false;
    for (std::size_t i = 0; i < a.members.size(); ++i)
        if (a.members[i].key != b.members[i].key || !sj::is_valid_utf8(a.members[i].key) ||
            !same(a.members[i].value, b.members[i].value))
            return false;
    return true;
}

// The server's own text of a refusal: the "error" string of an object, else
// its "message" string; none when "error" is there but not a string.
std::optional<std::string> server_refusal_text(std::string_view body) {
    auto parsed = sj::parse(body);
    const auto* v = parsed ? &parsed.value() : nullptr;
    if (!v || v->kind != sj::Value::Kind::Object) return std::nullopt;
    const sj::Value* taken = v->find("error");
    if (!taken) taken = v->find("message");
    if (!taken || taken->kind != sj::Value::Kind::String) return std::nullopt;
    return taken->text;
}

// `not_found` is what a project-code reply shows in place of the missing-token text.
void check_session(const kivoro::core::SessionResult& r, uint16_t status, std::string_view body,
                   std::string_view not_found = {}) {
    using namespace kivoro::core;
    if (r) {
        check(status >= 200 && status <= 299 && !r.value().token.empty());
        return;
    }
    const std::string shown = r.error().message;
    const auto server_text = status >= 200 && status <= 299 ? std::nullopt : server_refusal_text(body);
    if (!server_text) check(!shown.empty());
    else if (!not_found.empty() && *server_text == "The server did not return a session token.")
        check(shown == not_found);
    else check(shown == *server_text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kivoro::core;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto parsed = sj::parse(text);
    if (!parsed) {
        // Every parse fault says where it is.
        check(parsed.error().message.find(" at line ") != std::string::npos);
    } else {
        const sj::Value& value = parsed.value();
        auto again = sj::parse(write(value));
        check(again.ok() && same(value, again.value()));
    }

    constexpr std::string_view server = "https://accounts.example.test";
    for (uint16_t status : {uint16_t{200}, uint16_t{403}}) {
        check_session(read_login_reply(server, " typed-login ", status, text), status, text);
        check_session(read_model_access_reply(server, " AB12 ", status, text), status, text,
                      "Project code AB12 was not found.");
    }
    for (uint16_t status : {uint16_t{200}, uint16_t{400}}) {
        if (auto m = read_skp_reply(status, text); !m.ok()) check(!m.error().message.empty());
        if (auto m = read_password_change_reply(status, text); !m.ok()) check(!m.error().message.empty());
    }
    auto manifest = read_manifest(text);
    if (!manifest.ok()) check(manifest.error().message.starts_with("Failed to read JSON: "));
    return 0;
}
