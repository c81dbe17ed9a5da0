// Member documents on arbitrary text: decode_document_image through a sink
// that only checks what it is handed. Whatever the text, a document is at
// most 4096 pixels a side, its pixels are exactly what the sink received, and
// nothing larger than the declared-size limit is ever decoded.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "kivoro/app/viewer_panel/document.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kivoro::app;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    uint32_t seen_w = 0, seen_h = 0;
    const TextureSink sink = [&](std::string_view, uint32_t w, uint32_t h, const uint8_t* rgba) {
        if (w == 0 || h == 0 || w > kMaxDocumentSide || h > kMaxDocumentSide || !rgba) std::abort();
        volatile uint8_t last = rgba[static_cast<size_t>(w) * h * 4 - 1];  // the whole buffer is there
        (void)last;
        seen_w = w;
        seen_h = h;
        return std::make_shared<GuiTexture>();
    };
    if (auto d = decode_document_image(sink, "Doc / gravlokdocument", text)) {
        if (d->width != seen_w || d->height != seen_h || !d->bytes || d->bytes->empty()) std::abort();
        if (static_cast<uint64_t>(d->width) * d->height > kMaxDocumentPixels) std::abort();
    }
    (void)decode_base64_either(text);
    return 0;
}
