#include "kivoro/app/store/json_read.hpp"

#include <charconv>
#include <cmath>
#include <set>

namespace kivoro::app {

std::variant<strict_json::Value, std::string> parse_stored_json(std::string_view text) {
    auto parsed = strict_json::parse(text, kStoredJson);
    if (auto* fault = std::get_if<strict_json::Fault>(&parsed)) return fault->describe();
    return std::get<strict_json::Value>(std::move(parsed));
}

std::string json_fault(const strict_json::Value& at, std::string_view what) {
    return std::string(what) + " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
}

std::string json_u64(const strict_json::Value& v, uint64_t& out) {
    if (v.kind != strict_json::Value::Kind::Integer || v.text[0] == '-')
        return json_fault(v, "invalid type: expected an unsigned integer");
    auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
    if (ec != std::errc() || p != v.text.data() + v.text.size())
        return json_fault(v, "invalid value: expected an unsigned integer that fits 64 bits");
    return {};
}

std::string json_u32(const strict_json::Value& v, uint32_t& out) {
    uint64_t wide = 0;
    if (auto e = json_u64(v, wide); !e.empty()) return e;
    if (wide > UINT32_MAX) return json_fault(v, "invalid value: expected an unsigned integer below 2^32");
    out = static_cast<uint32_t>(wide);
    return {};
}

std::string json_f32(const strict_json::Value& v, float& out) {
    if (v.kind != strict_json::Value::Kind::Integer && v.kind != strict_json::Value::Kind::Fraction)
        return json_fault(v, "invalid type: expected f32");
    // Straight to a float: going through a double can round a shortest float text to its neighbour.
    auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
    if (ec == std::errc::result_out_of_range)
        out = v.text.find("e-") != std::string::npos || v.text.find("E-") != std::string::npos ? 0.0f : HUGE_VALF;
    else if (ec != std::errc()) return json_fault(v, "invalid type: expected f32");
    if (!std::isfinite(out)) return json_fault(v, "invalid value: expected a finite f32");
    return {};
}

std::string json_string(const strict_json::Value& v, std::string& out) {
    if (v.kind != strict_json::Value::Kind::String) return json_fault(v, "invalid type: expected a string");
    out = v.text;
    return {};
}

std::string json_record(
    const strict_json::Value& v, std::string_view name, std::initializer_list<std::string_view> required,
    const std::function<std::optional<std::string>(const std::string&, const strict_json::Value&)>& field) {
    if (v.kind != strict_json::Value::Kind::Object)
        return json_fault(v, "invalid type: expected struct " + std::string(name));
    std::set<std::string> seen;
    for (const auto& [key, member] : v.members) {
        auto result = field(key, member);
        if (!result) continue;
        if (!seen.insert(key).second) return json_fault(member, "duplicate field `" + key + "`");
        if (!result->empty()) return *result;
    }
    for (auto r : required)
        if (!seen.count(std::string(r)))
            return json_fault(v, "missing field `" + std::string(r) + "` of struct " + std::string(name));
    return {};
}

}  // namespace kivoro::app
