/*
 * Reads the update settings from a JSON file in a given folder and writes down the answer to the
 * install offer. File text passes through a decoder that strips byte order marks, parses the JSON
 * strictly, then tidies and checks the values. A failure at any stage comes back as an error
 * outcome rather than as partly filled settings. Saving an answer is separate: it works on the
 * offer object and the location stored in it.
 */
#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/app/store/update_settings.hpp"
#include "kivoro/app/store/json_write.hpp"
#include "kivoro/app/store/json_read.hpp"

#include <algorithm>
#include <cstdio>

#include "kivoro/core/base/unicode.hpp"

namespace kivoro::app {

// Checks only the JSON shape and the field types; the URL scheme and the timeout range are left to
// decode_update_settings.
core::Outcome<UpdateSettings> parse_update_settings(std::string_view text) {
    auto parsed = parse_stored_json(text);
    if (!parsed.ok()) return parsed.error();
    UpdateSettings s;
    static constexpr strict_json::Field fields[] = {{"FeedUrl", 0}, {"UpdateTimeoutSeconds", 1}};
    // The lambda takes slot 0 as FeedUrl and any other slot as the timeout, so a further field
    // needs a branch here as well as a row in the table.
    const core::Done read = strict_json::read_record(
        parsed.value(), "struct UpdateSettings", fields, 2, false,
        [&](std::size_t slot, const strict_json::Value& v) {
            return slot == 0 ? strict_json::read_string(v, s.FeedUrl, kStoredRead)
                             : strict_json::read_u64(v, s.UpdateTimeoutSeconds, kStoredRead);
        },
        kStoredRead);
    if (!read) return read.error();
    return s;
}

namespace {

std::string quoted_escaped(std::string_view text) {
    std::string out = "\"";
    for (char32_t cp : core::unicode::to_utf32(text)) {
        // Here continue moves on to the next character, while break falls through to the control
        // character test below.
        switch (cp) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        default: break;
        }
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {  // the C0 and C1 controls and DEL
            char buffer[16];
            std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(cp));
            out += buffer;
        } else {
            out += core::unicode::to_utf8(std::u32string_view(&cp, 1));
        }
    }
    return out + "\"";
}

}  // namespace

core::Outcome<UpdateSettings> decode_update_settings(std::string_view text) {
    // Repeated marks are all removed, since the loop runs until the text starts with something
    // else.
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    while (text.starts_with(bom)) text.remove_prefix(bom.size());
    auto parsed = parse_update_settings(text);
    if (!parsed.ok())
        return core::failed(std::string(update_settings_file_name) + " is not valid: " + parsed.error().message);
    auto s = parsed.value();
    s.FeedUrl = core::unicode::trim(s.FeedUrl);
    std::string lower = core::unicode::to_lower(s.FeedUrl);
    if (!lower.starts_with("https://") && !lower.starts_with("http://") && !lower.starts_with("file://"))
        return core::failed(std::string(update_settings_file_name) +
                            ": FeedUrl must be an absolute http, https or file URL (it is " +
                            quoted_escaped(s.FeedUrl) + ")");
    // An out-of-range timeout is pulled in rather than refused: 0 becomes 1 and 600 becomes 60.
    s.UpdateTimeoutSeconds = std::clamp<uint64_t>(s.UpdateTimeoutSeconds, 1, 60);
    return s;
}

core::Outcome<std::optional<UpdateSettings>> read_update_settings(const std::filesystem::path& folder) {
    auto path = folder / std::string(update_settings_file_name);
    auto read = read_utf8_file(path);
    if (!read) return core::failed("could not read " + core::path_text(path) + ": " + read.error().message);
    const auto& text = read.value();
    // A read that succeeds without any text gives an empty optional, which callers can tell from
    // an error.
    if (!text) return std::optional<UpdateSettings>{};
    auto decoded = decode_update_settings(*text);
    if (!decoded.ok()) return decoded.error();
    return std::optional<UpdateSettings>{decoded.value()};
}

core::Done save_install_offer_answer(InstallOfferAnswer& offer, bool download) {
    // The first answer stands: later calls report success and change neither the object nor the
    // file.
    if (offer.answer != InstallOfferAnswer::Answer::Unanswered) return core::done();
    offer.answer = download ? InstallOfferAnswer::Answer::Download : InstallOfferAnswer::Answer::Declined;
    DocJson doc;
    doc["version"] = 1u;
    doc["answer"] = download ? "download" : "declined";
    return write_json_atomically(offer.location, pretty_print(doc));
}

}  // namespace kivoro::app
