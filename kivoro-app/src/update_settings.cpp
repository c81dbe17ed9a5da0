/*
 * Loads the update settings from a folder and stores the user's answer to an install offer.
 * Reading goes through three stages: read_update_settings gets the bytes and checks that they are
 * UTF-8, decode_update_settings strips byte order marks and checks the values, and
 * parse_update_settings maps the JSON members to fields. Each stage returns its failure as a
 * message string in the variant, and the next one out passes it on, in one case with the file name
 * added.
 */
#include "kivoro/app/update_settings.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "kivoro/core/unicode.hpp"

namespace kivoro::app {

std::variant<UpdateSettings, std::string> parse_update_settings(std::string_view text) {
    auto parsed = parse_json(text);
    if (auto* e = std::get_if<std::string>(&parsed)) return *e;
    UpdateSettings s;
    std::string error = json_record(std::get<JsonValue>(parsed), "UpdateSettings", {},
                                    [&](const std::string& n, const JsonValue& v) -> std::optional<std::string> {
                                        if (n == "FeedUrl") return json_string(v, s.FeedUrl);
                                        if (n == "UpdateTimeoutSeconds") return json_u64(v, s.UpdateTimeoutSeconds);
                                        return std::nullopt;
                                    });
    if (!error.empty()) return error;
    return s;
}

namespace {

std::string quoted_escaped(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            switch (c) {
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default: {
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
                    out += buffer;
                }
            }
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace

std::variant<UpdateSettings, std::string> decode_update_settings(std::string_view text) {
    // Loops because a file can start with more than one mark, and the parser should see none of
    // them.
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    while (text.starts_with(bom)) text.remove_prefix(bom.size());
    auto parsed = parse_update_settings(text);
    if (auto* e = std::get_if<std::string>(&parsed))
        return std::string(update_settings_file_name) + " is not valid: " + *e;
    auto s = std::get<UpdateSettings>(parsed);
    s.FeedUrl = core::unicode::trim(s.FeedUrl);
    std::string lower = core::unicode::to_lower(s.FeedUrl);
    if (!lower.starts_with("https://") && !lower.starts_with("http://") && !lower.starts_with("file://"))
        return std::string(update_settings_file_name) + ": FeedUrl must be an absolute http, https or file URL (it is " +
               quoted_escaped(s.FeedUrl) + ")";
    // Out-of-range values are corrected, not rejected: 0 becomes 1 and 300 becomes 60.
    s.UpdateTimeoutSeconds = std::clamp<uint64_t>(s.UpdateTimeoutSeconds, 1, 60);
    return s;
}

std::variant<std::monostate, UpdateSettings, std::string> read_update_settings(const std::filesystem::path& folder) {
    auto path = folder / std::string(update_settings_file_name);
    std::error_code ec;
    bool exists = std::filesystem::exists(path, ec);
    // A file that is plainly absent is a normal result. If the existence check itself failed, ec
    // is set and the error return below handles it.
    if (!exists && !ec) return std::monostate{};
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    if (in) buffer << in.rdbuf();
    // The regular-file test runs last and overwrites ec, so the message reports the check that
    // failed. A directory leaves ec clear and gets the fallback wording.
    if (ec || !in || !std::filesystem::is_regular_file(path, ec))
        return "could not read " + path.string() + ": " + (ec ? ec.message() : std::string("it could not be opened"));
    std::string text = buffer.str();
    if (!is_valid_utf8(text)) return "could not read " + path.string() + ": stream did not contain valid UTF-8";
    auto decoded = decode_update_settings(text);
    if (auto* e = std::get_if<std::string>(&decoded)) return *e;
    return std::get<UpdateSettings>(decoded);
}

std::string save_install_offer_answer(InstallOfferAnswer& offer, bool download) {
    // The first answer stands: a second call changes nothing and writes nothing.
    if (offer.answer != InstallOfferAnswer::Answer::Unanswered) return {};
    offer.answer = download ? InstallOfferAnswer::Answer::Download : InstallOfferAnswer::Answer::Declined;
    DocJson doc;
    doc["version"] = 1u;
    doc["answer"] = download ? "download" : "declined";
    return write_json_atomically(offer.location, pretty_print(doc));
}

}  // namespace kivoro::app
