// Documents a model carries for its members (a drawing or a picture stored
// as Base64 or a data: URI in an attribute): decoding into a texture, the
// member's document cache (the view they are shown in is the screens'
// document_view.hpp).
// Decoding never reports an error: anything unusable gives no document.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivoro/app/screens/document_view.hpp"
#include "kivoro/app/screens/gui_texture.hpp"
#include "kivoro/app/shell/frame_input.hpp"
#include "kivoro/core/model/model.hpp"

namespace kivoro::app {

// Documents are uploaded through the GUI's texture sink.
using DocumentTexture = GuiTexture;

inline constexpr size_t kMaxDocumentText = 64u << 20;       // longer texts give no document
inline constexpr uint64_t kMaxDocumentPixels = 64'000'000;  // declared pictures above this give none
inline constexpr uint32_t kMaxDocumentSide = 4096;

// Base64 with the standard alphabet, else the URL-safe one, padding optional.
std::optional<std::vector<uint8_t>> decode_base64_either(std::string_view text);
std::optional<DocumentImage> decode_document_image(const TextureSink& sink, std::string_view name,
                                                   std::string_view text);

// The focused member's documents: built for one object, at most one entry.
struct MemberDocuments {
    uint32_t object = 0;
    std::optional<std::vector<DocumentImage>> list;
};
// An attribute of exactly "gravlokdocument" (any case) with a value over 200 bytes.
bool is_document_attribute(const core::AttributeEntry& entry);
// The member's family in walk order: itself, its ancestors, then its descendants depth first (last child first).
std::vector<uint32_t> member_family(const std::vector<core::ModelObject>& objects, uint32_t object);
// Refreshes the cache for `object` (nothing when it already is for it); keeps
// an open document open when the new member has one, else closes it.
void find_member_documents(MemberDocuments& cache, std::optional<size_t>& document, DocumentView& view,
                           const std::vector<core::ModelObject>& objects, const TextureSink& sink, uint32_t object);

// The frame's two-finger gesture for the document view: the last one of at least two fingers.
std::optional<TouchGesture> frame_gesture(const FrameInput& input);

}  // namespace kivoro::app
