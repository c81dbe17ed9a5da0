#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
#include <stb/stb_image.h>

#include "kivoro/app/viewer_panel/document.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <limits>

#include "kivoro/app/uikit/ui.hpp"
#include "kivoro/app/tasks/task.hpp"
#include "kivoro/core/base/text.hpp"
#include "kivoro/core/base/unicode.hpp"

namespace kivoro::app {
namespace {

std::optional<std::vector<uint8_t>> decode_base64(std::string_view text, char c62, char c63) {
    std::array<int8_t, 256> map;
    map.fill(-1);
    for (int i = 0; i < 26; ++i) {
        map['A' + i] = static_cast<int8_t>(i);
        map['a' + i] = static_cast<int8_t>(26 + i);
    }
    for (int i = 0; i < 10; ++i) map['0' + i] = static_cast<int8_t>(52 + i);
    map[static_cast<unsigned char>(c62)] = 62;
    map[static_cast<unsigned char>(c63)] = 63;
    size_t end = text.size();
    size_t pad = 0;
    while (end > 0 && text[end - 1] == '=' && pad < 2) {
        --end;
        ++pad;
    }
    if (end % 4 == 1) return std::nullopt;
    if (pad && (end + pad) % 4 != 0) return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(end / 4 * 3 + 3);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < end; ++i) {
        const int8_t v = map[static_cast<unsigned char>(text[i])];
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    if (acc != 0) return std::nullopt;  // stray bits: not a canonical encoding
    return out;
}

const char* mime_of(const std::vector<uint8_t>& b) {
    auto starts = [&](std::initializer_list<uint8_t> sig) {
        return b.size() >= sig.size() && std::equal(sig.begin(), sig.end(), b.begin());
    };
    if (starts({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return "image/png";
    if (starts({0xFF, 0xD8, 0xFF})) return "image/jpeg";
    if (starts({'G', 'I', 'F', '8'})) return "image/gif";
    if (starts({'B', 'M'})) return "image/bmp";
    return nullptr;
}

// A fast shrink for pictures above the texture limit: each output pixel is
// the mean of the source pixels its footprint covers (whole pixels), done
// across and then down.
std::vector<uint8_t> shrink_by_area(const uint8_t* rgba, uint32_t w, uint32_t h, uint32_t nw, uint32_t nh) {
    auto spans = [](uint32_t from, uint32_t to) {
        std::vector<std::pair<uint32_t, uint32_t>> out(to);
        for (uint32_t i = 0; i < to; ++i) {
            const uint32_t a = static_cast<uint32_t>(static_cast<uint64_t>(i) * from / to);
            const uint32_t b = static_cast<uint32_t>(static_cast<uint64_t>(i + 1) * from / to);
            out[i] = {a, std::max(b, a + 1)};
        }
        return out;
    };
    const auto across = spans(w, nw), down = spans(h, nh);
    std::vector<uint32_t> row(static_cast<size_t>(nw) * 4);
    std::vector<uint8_t> out(static_cast<size_t>(nw) * nh * 4);
    for (uint32_t y = 0; y < nh; ++y) {
        std::fill(row.begin(), row.end(), 0u);
        const auto [y0, y1] = down[y];
        for (uint32_t sy = y0; sy < y1; ++sy) {
            const uint8_t* src = rgba + static_cast<size_t>(sy) * w * 4;
            for (uint32_t x = 0; x < nw; ++x) {
                uint32_t acc[4] = {0, 0, 0, 0};
                for (uint32_t sx = across[x].first; sx < across[x].second; ++sx)
                    for (int c = 0; c < 4; ++c) acc[c] += src[static_cast<size_t>(sx) * 4 + c];
                for (int c = 0; c < 4; ++c) row[static_cast<size_t>(x) * 4 + c] += acc[c];
            }
        }
        for (uint32_t x = 0; x < nw; ++x) {
            const uint32_t n = (across[x].second - across[x].first) * (y1 - y0);
            for (int c = 0; c < 4; ++c)
                out[(static_cast<size_t>(y) * nw + x) * 4 + c] = static_cast<uint8_t>(
                    (row[static_cast<size_t>(x) * 4 + c] + n / 2) / n);
        }
    }
    return out;
}

}  // namespace

std::optional<std::vector<uint8_t>> decode_base64_either(std::string_view text) {
    if (auto d = decode_base64(text, '+', '/')) return d;
    return decode_base64(text, '-', '_');
}

namespace {

// The Huffman tables defined so far, by class (0 DC, 1 AC) and id (0-3).
struct HuffmanTables {
    bool defined[2][4] = {};
};

// Whether every Huffman table in a DHT segment's bytes [from, to) declares at
// most the 256 codes a table can hold (the image decoder writes past its
// table for more); the tables are noted as defined.
bool huffman_tables_fit(const std::vector<uint8_t>& b, size_t from, size_t to, HuffmanTables& tables) {
    size_t i = from;
    while (i < to) {
        const unsigned kind = b[i] >> 4, id = b[i] & 15;
        if (kind < 2 && id < 4) tables.defined[kind][id] = true;
        // The decoder reads a table's 16 counts even where they run past
        // the segment's stated end, so they are counted the same way.
        size_t codes = 0;
        for (size_t n = 0; n < 16; ++n) codes += i + 1 + n < b.size() ? b[i + 1 + n] : 0;
        if (codes > 256) return false;
        i += 17 + codes;
    }
    return true;
}

// Whether a scan (the start-of-scan segment's bytes [from, to)) decodes only
// with tables defined before it: the image decoder reads an undefined table's
// uninitialised memory. A progressive DC scan uses its DC table in the first
// pass only, an AC scan its AC table; other scans use both.
bool scan_tables_defined(const std::vector<uint8_t>& b, size_t from, size_t to, bool progressive,
                         const HuffmanTables& tables) {
    if (from >= to) return false;
    const size_t components = b[from];
    const size_t spectral = from + 1 + 2 * components;
    if (spectral + 2 >= to) return false;
    const bool dc_scan = b[spectral] == 0;
    const bool first_pass = (b[spectral + 2] >> 4) == 0;
    const bool needs_dc = !progressive || (dc_scan && first_pass);
    const bool needs_ac = !progressive || !dc_scan;
    for (size_t c = 0; c < components; ++c) {
        const unsigned dc = b[from + 2 + 2 * c] >> 4, ac = b[from + 2 + 2 * c] & 15;
        if (needs_dc && (dc > 3 || !tables.defined[0][dc])) return false;
        if (needs_ac && (ac > 3 || !tables.defined[1][ac])) return false;
    }
    return true;
}

}  // namespace

std::optional<size_t> jpeg_scan_count(const std::vector<uint8_t>& b) {
    if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
    auto is_restart = [](uint8_t m) { return m >= 0xD0 && m <= 0xD7; };
    size_t i = 2, scans = 0;
    HuffmanTables tables;
    bool progressive = false;
    while (i + 1 < b.size()) {
        if (b[i] != 0xFF) return std::nullopt;
        const uint8_t m = b[i + 1];
        if (m == 0xFF) {  // a fill byte before a marker
            ++i;
            continue;
        }
        if (m == 0xD9) break;  // end of image
        if (m == 0x01 || is_restart(m)) {
            i += 2;
            continue;
        }
        if (i + 3 >= b.size()) break;
        const size_t length = static_cast<size_t>(b[i + 2]) << 8 | b[i + 3];
        if (length < 2) return std::nullopt;
        const size_t end = std::min(b.size(), i + 2 + length);
        if (m == 0xC4 && !huffman_tables_fit(b, i + 4, end, tables)) return std::nullopt;
        if (m == 0xC2) progressive = true;
        if (m == 0xDA && !scan_tables_defined(b, i + 4, end, progressive, tables)) return std::nullopt;
        i += 2 + length;
        if (m != 0xDA) continue;
        ++scans;
        // The entropy-coded data runs to the next marker that is neither a
        // stuffed zero nor a restart. As the image decoder reads it, fill
        // bytes may come between an FF and what follows: FF FF 00 is still a
        // stuffed zero, and the data goes on after it.
        while (i + 1 < b.size()) {
            if (b[i] != 0xFF) {
                ++i;
                continue;
            }
            size_t next = i + 1;
            while (next < b.size() && b[next] == 0xFF) ++next;
            if (next < b.size() && b[next] != 0x00 && !is_restart(b[next])) break;  // a marker, after any fill bytes
            i = next + 1;
        }
    }
    return scans;
}

namespace {

// The base64 of a document's text, whitespace taken out: plain base64, or a
// data URL's payload. None when the text cannot be one (too short, or its
// start is neither base64 nor a data URL).
std::optional<std::string> document_base64(std::string_view text) {
    if (text.size() > kMaxDocumentText) return std::nullopt;
    text = core::unicode::trim_view(text);
    if (text.size() < 48) return std::nullopt;
    if (!text.starts_with("data:image")) {
        const size_t n = std::min<size_t>(text.size(), 64);
        for (size_t i = 0; i < n; ++i) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (!(std::isalnum(c) || c == '+' || c == '/' || c == '=' || c == '-' || c == '_' || c == '\r' ||
                  c == '\n'))
                return std::nullopt;
        }
    }
    std::string_view payload = text;
    if (text.starts_with("data:")) {
        const size_t comma = text.find(',', 5);
        if (comma == std::string_view::npos) return std::nullopt;
        payload = text.substr(comma + 1);
        if (payload.size() < 48) return std::nullopt;
    }
    std::string compact;
    compact.reserve(payload.size());
    for (size_t pos = 0; pos < payload.size();) {
        const size_t from = pos;
        const char32_t cp = core::unicode::next_code_point(payload, pos);
        if (!core::unicode::is_whitespace(cp)) compact.append(payload.substr(from, pos - from));
    }
    return compact;
}

}  // namespace

std::optional<DecodedDocument> decode_document_pixels(std::string_view name, std::string_view text) {
    const std::optional<std::string> compact = document_base64(text);
    if (!compact) return std::nullopt;
    auto bytes = decode_base64_either(*compact);
    if (!bytes || bytes->size() > static_cast<size_t>(std::numeric_limits<int>::max())) return std::nullopt;
    const char* mime = mime_of(*bytes);
    if (!mime) return std::nullopt;
    if (std::string_view(mime) == "image/jpeg") {
        const auto scans = jpeg_scan_count(*bytes);
        if (!scans || *scans > kMaxJpegScans) return std::nullopt;
    }
    int w = 0, h = 0, comp = 0;
    const int len = static_cast<int>(bytes->size());
    if (!stbi_info_from_memory(bytes->data(), len, &w, &h, &comp)) return std::nullopt;
    if (w <= 0 || h <= 0 || static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > kMaxDocumentPixels)
        return std::nullopt;
    std::unique_ptr<stbi_uc, void (*)(void*)> pixels(stbi_load_from_memory(bytes->data(), len, &w, &h, &comp, 4),
                                                     stbi_image_free);
    if (!pixels) return std::nullopt;
    DecodedDocument d;
    uint32_t uw = static_cast<uint32_t>(w), uh = static_cast<uint32_t>(h);
    if (std::max(uw, uh) > kMaxDocumentSide) {
        const double s = static_cast<double>(kMaxDocumentSide) / std::max(uw, uh);
        const uint32_t nw = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(uw * s)));
        const uint32_t nh = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(uh * s)));
        d.rgba = shrink_by_area(pixels.get(), uw, uh, nw, nh);
        uw = nw;
        uh = nh;
    } else {
        d.rgba.assign(pixels.get(), pixels.get() + static_cast<size_t>(uw) * uh * 4);
    }
    d.name = std::string(name);
    d.width = uw;
    d.height = uh;
    d.bytes = std::make_shared<const std::vector<uint8_t>>(std::move(*bytes));
    d.mime_type = mime;
    return d;
}

std::optional<DocumentImage> upload_document(const TextureSink& sink, DecodedDocument decoded) {
    auto texture = sink(decoded.name, decoded.width, decoded.height, decoded.rgba.data());
    if (!texture) return std::nullopt;
    DocumentImage d;
    d.name = std::move(decoded.name);
    d.texture = std::move(texture);
    d.width = decoded.width;
    d.height = decoded.height;
    d.bytes = std::move(decoded.bytes);
    d.mime_type = decoded.mime_type;
    return d;
}

std::optional<DocumentImage> decode_document_image(const TextureSink& sink, std::string_view name,
                                                   std::string_view text) {
    auto decoded = decode_document_pixels(name, text);
    if (!decoded) return std::nullopt;
    return upload_document(sink, std::move(*decoded));
}

bool is_document_attribute(const core::AttributeEntry& e) {
    return e.value.size() > 200 && core::equals_ignore_ascii_case(e.key, "gravlokdocument");
}

std::vector<uint32_t> member_family(const std::vector<core::ModelObject>& objects, uint32_t object) {
    std::vector<uint32_t> family;
    if (object >= objects.size()) return family;
    family.push_back(object);
    std::optional<uint32_t> up = objects[object].parent;
    while (up && *up < objects.size() && family.size() <= objects.size()) {  // bounded against a broken chain
        family.push_back(*up);
        up = objects[*up].parent;
    }
    std::vector<uint32_t> stack(objects[object].children.begin(), objects[object].children.end());
    size_t visited = 0;
    while (!stack.empty() && visited++ < objects.size()) {
        const uint32_t o = stack.back();
        stack.pop_back();
        if (o >= objects.size()) continue;
        family.push_back(o);
        stack.insert(stack.end(), objects[o].children.begin(), objects[o].children.end());
    }
    return family;
}

std::optional<DecodedDocument> search_member_documents(const std::vector<core::ModelObject>& objects, uint32_t object,
                                                       const std::atomic<bool>& cancel) {
    size_t tries = 0;
    for (uint32_t o : member_family(objects, object)) {
        const auto& info = objects[o].info;
        if (!info) continue;
        for (const auto& dict : info->dictionaries) {
            for (const auto& e : dict.entries) {
                if (!is_document_attribute(e)) continue;
                if (tries++ >= kMaxDocumentTries || cancel.load()) return std::nullopt;
                if (auto d = decode_document_pixels(dict.name + " / " + e.key, e.value)) return d;
            }
        }
    }
    return std::nullopt;
}

namespace {
// Takes a finished search's result: the list, and the document reopened when it was open.
void take_search_result(MemberDocuments& cache, std::optional<size_t>& document, DocumentView& view,
                        const TextureSink& sink) {
    if (!cache.search) return;
    std::optional<std::optional<DecodedDocument>> found;
    const Poll poll = cache.search->result.try_recv(found);
    if (poll == Poll::Empty) return;
    std::vector<DocumentImage> list;
    if (poll == Poll::Value && *found)
        if (auto d = upload_document(sink, std::move(**found))) list.push_back(std::move(*d));
    if (cache.search->reopen && !list.empty()) {
        document = 0;
        view = DocumentView{};
    }
    cache.search.reset();
    cache.list = std::move(list);
}
}  // namespace

void find_member_documents(MemberDocuments& cache, std::optional<size_t>& document, DocumentView& view,
                           const std::shared_ptr<const core::ModelTables>& model, const TextureSink& sink,
                           uint32_t object, const DocumentSearch& search, const RepaintHandle& repaint) {
    if (cache.object != object || (!cache.list && !cache.search)) {
        const bool was_open = document.has_value() || (cache.search && cache.search->reopen);
        document.reset();
        cache.list.reset();
        cache.object = object;
        cache.search = std::make_unique<MemberDocuments::Search>();
        cache.search->reopen = was_open;
        auto [tx, rx] = make_channel<std::optional<DecodedDocument>>();
        cache.search->result = std::move(rx);
        const std::string error = start_task_thread(
            [model, object, search, repaint, cancel = cache.search->cancel, tx = std::move(tx)]() mutable {
                std::optional<DecodedDocument> found;
                try {
                    if (model) found = search(*model, object, *cancel);
                } catch (...) {
                    // No document: the channel still gets its answer below.
                }
                tx.send(std::move(found));
                repaint.request();
            });
        if (!error.empty()) cache.search->result = Receiver<std::optional<DecodedDocument>>();  // closed: no document
    }
    take_search_result(cache, document, view, sink);
}

void close_member_document(MemberDocuments& cache, std::optional<size_t>& document) {
    document.reset();
    if (cache.search) cache.search->reopen = false;
}

std::optional<TouchGesture> frame_gesture(const FrameInput& input) {
    // The frame's zoom is the product of its events' steps (a slow frame takes in
    // several); a regrip's step is a changed set of fingers, not a spread.
    std::optional<TouchGesture> g;
    std::optional<std::array<float, 2>> regrip;
    float zoom = 1.0f;
    for (const InputEvent& e : input.events) {
        if (e.type != InputEvent::Type::Gesture || e.fingers < 2) continue;
        if (e.regrip) regrip = e.position;
        else if (std::isfinite(e.zoom) && e.zoom > 0) zoom *= e.zoom;
        g = TouchGesture{e.position, zoom, regrip};
    }
    return g;
}

}  // namespace kivoro::app
