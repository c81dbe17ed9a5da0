// Documents a model carries for its members (a drawing or a picture stored
// as Base64 or a data: URI in an attribute): decoding (any thread) and the
// upload into a texture (UI thread), and the focused member's document cache,
// whose search runs on a worker task so the window keeps drawing (the view
// they are shown in is the screens' document_view.hpp).
// Decoding never reports an error: anything unusable gives no document.
#pragma once

#include <imgui.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivoro/app/screens/document_view.hpp"
#include "kivoro/app/uikit/gui_texture.hpp"
#include "kivoro/app/tasks/channel.hpp"
#include "kivoro/app/viewer_panel/frame_input.hpp"
#include "kivoro/app/viewer_panel/repaint.hpp"
#include "kivoro/core/model/model.hpp"

namespace kivoro::app {

// Documents are uploaded through the GUI's texture sink.
using DocumentTexture = GuiTexture;

inline constexpr size_t kMaxDocumentText = 64u << 20;       // longer texts give no document
inline constexpr uint64_t kMaxDocumentPixels = 64'000'000;  // declared pictures above this give none
inline constexpr uint32_t kMaxDocumentSide = 4096;

// A JPEG with more scans than this gives no document: each scan of a
// progressive picture walks all of its blocks again.
inline constexpr size_t kMaxJpegScans = 16;
// A member's family search decodes at most this many document attributes.
inline constexpr size_t kMaxDocumentTries = 4;

// Base64 with the standard alphabet, else the URL-safe one, padding optional.
std::optional<std::vector<uint8_t>> decode_base64_either(std::string_view text);
// The number of scans (start-of-scan segments) of a JPEG file, read from its
// markers; none when the markers are broken, a Huffman table declares more
// than 256 codes or a scan needs a table not defined before it.
std::optional<size_t> jpeg_scan_count(const std::vector<uint8_t>& bytes);

// A document decoded off the UI thread: its pixels, not yet a texture.
struct DecodedDocument {
    std::string name;
    uint32_t width = 0, height = 0;  // at most kMaxDocumentSide each
    std::vector<uint8_t> rgba;
    std::shared_ptr<const std::vector<uint8_t>> bytes;  // the decoded file, unchanged
    const char* mime_type = "";
};
std::optional<DecodedDocument> decode_document_pixels(std::string_view name, std::string_view text);
// The texture through the sink (UI thread); none when the sink gives none.
std::optional<DocumentImage> upload_document(const TextureSink& sink, DecodedDocument decoded);
// Both steps at once.
std::optional<DocumentImage> decode_document_image(const TextureSink& sink, std::string_view name,
                                                   std::string_view text);

// An attribute of exactly "gravlokdocument" (any case) with a value over 200 bytes.
bool is_document_attribute(const core::AttributeEntry& entry);
// The member's family in walk order: itself, its ancestors, then its descendants depth first (last child first).
std::vector<uint32_t> member_family(const std::vector<core::ModelObject>& objects, uint32_t object);
// The first document attribute of the family, in walk order, that decodes; at
// most kMaxDocumentTries are tried, and none after `cancel` is set. Any thread.
std::optional<DecodedDocument> search_member_documents(const std::vector<core::ModelObject>& objects, uint32_t object,
                                                       const std::atomic<bool>& cancel);
// What runs on the worker (tests wrap the real search).
using DocumentSearch = std::function<std::optional<DecodedDocument>(const core::ModelTables& model, uint32_t object,
                                                                    const std::atomic<bool>& cancel)>;

// The focused member's documents: built for one object, at most one entry.
// While the search for it runs, `list` is absent; dropping the record (or
// starting another search) cancels a running one.
struct MemberDocuments {
    struct Search {
        Receiver<std::optional<DecodedDocument>> result;
        std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
        bool reopen = false;  // a document was open when the member changed: it opens on the new one when found
        ~Search() { cancel->store(true); }
    };
    uint32_t object = 0;
    std::optional<std::vector<DocumentImage>> list;
    std::unique_ptr<Search> search;
};
// Refreshes the cache for `object` of `model` (UI thread): a new member starts
// the search on a worker task, which asks `repaint` for a frame when it ends;
// later calls take its result. An open document stays open when the new member
// has one (it reopens when found, zoom 1 and no pan), else it closes.
void find_member_documents(MemberDocuments& cache, std::optional<size_t>& document, DocumentView& view,
                           const std::shared_ptr<const core::ModelTables>& model, const TextureSink& sink,
                           uint32_t object, const DocumentSearch& search, const RepaintHandle& repaint);
// No member is focused (nothing, or a dimension or comment, is selected): the
// open document closes; the cache stays for when the member comes back.
void close_member_document(MemberDocuments& cache, std::optional<size_t>& document);

// The frame's two-finger gesture for the document view: the last one of at least two fingers.
std::optional<TouchGesture> frame_gesture(const FrameInput& input);

}  // namespace kivoro::app
