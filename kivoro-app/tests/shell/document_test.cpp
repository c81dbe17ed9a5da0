// Member documents: decoding (Base64 alphabets, data: URIs, size limits),
// the family walk and the frame's gesture.
#include <gtest/gtest.h>

#include "kivoro/app/shell/document.hpp"
#include "png_fixture.hpp"

namespace kivoro::app {
namespace {

std::string base64(const std::vector<uint8_t>& b, bool url = false) { return testing::base64_text(b, url); }
// The tests cut, wrap and shorten these files, so even a small one has to be long enough in Base64
// for that.
std::vector<uint8_t> png(int w, int h) { return testing::noisy_png(w, h); }

// Stands in for the renderer's texture upload. It records each call as "name WxH", ignores the
// pixels and returns an empty texture, so a test can tell what was uploaded and how often. The
// sink points back to this object, which must outlive it.
struct FakeSink {
    std::vector<std::string> uploads;
    TextureSink sink() {
        return [this](std::string_view name, uint32_t w, uint32_t h, const uint8_t*) {
            uploads.push_back(std::string(name) + " " + std::to_string(w) + "x" + std::to_string(h));
            return std::make_shared<DocumentTexture>();
        };
    }
};

TEST(DocumentImageTest, DecodesBase64AndDataUris) {
    FakeSink fake;
    const auto file = png(40, 20);
    const std::string b64 = base64(file);
    auto d = decode_document_image(fake.sink(), "Doc / gravlokdocument", "  " + b64 + "\n");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->width, 40u);
    EXPECT_EQ(d->height, 20u);
    EXPECT_STREQ(d->mime_type, "image/png");
    // The bytes kept are the file as it was sent, not a picture encoded again.
    EXPECT_EQ(*d->bytes, file);
    EXPECT_EQ(fake.uploads, (std::vector<std::string>{"Doc / gravlokdocument 40x20"}));

    std::string wrapped = b64;
    // A line break and a space in the middle of the text, as in wrapped Base64; white space is
    // skipped inside as well as at the ends.
    wrapped.insert(60, "\r\n ");
    EXPECT_TRUE(decode_document_image(fake.sink(), "n", "data:image/png;base64," + wrapped));
    EXPECT_TRUE(decode_document_image(fake.sink(), "n", base64(file, true)));  // URL-safe, no padding
    EXPECT_FALSE(decode_document_image(fake.sink(), "n", "data:image/png;base64," + b64.substr(0, 47)));
    // There is no comma, so the header has no data after it.
    EXPECT_FALSE(decode_document_image(fake.sink(), "n", "data:image/png;base64"));
    // The shortest text accepted is 48 characters. This one is a character short; the next reaches
    // the limit but decodes to 36 zero bytes, which are no picture.
    EXPECT_FALSE(decode_document_image(fake.sink(), "n", std::string(47, 'A')));
    EXPECT_FALSE(decode_document_image(fake.sink(), "n", std::string(48, 'A')));  // decodes, but no picture
    EXPECT_FALSE(decode_document_image(fake.sink(), "n", "ab:" + b64));
    // The first 60 bytes hold the PNG signature and the whole header chunk, so the size can be
    // read but the pixel data breaks off.
    std::string damaged = base64(std::vector<uint8_t>(file.begin(), file.begin() + 60));
    EXPECT_FALSE(decode_document_image(fake.sink(), "n", damaged));
}

TEST(DocumentImageTest, LargePicturesAreScaledAndHugeDeclaredOnesRefused) {
    FakeSink fake;
    auto d = decode_document_image(fake.sink(), "big", base64(png(5000, 100)));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->width, 4096u);
    // The longer side is brought to 4096 and the other follows: 100 × 4096 / 5000 = 81.92, rounded
    // to 82.
    EXPECT_EQ(d->height, 82u);
    // A PNG header declaring 60000 × 60000 is refused before decoding.
    auto header = png(1, 1);
    const uint32_t side = 60000;
    for (int i = 0; i < 4; ++i) {
        // Written big-endian, highest byte first: 60000 is EA60 in hex, so both the width at 16
        // and the height at 20 become 00 00 EA 60.
        header[16 + i] = static_cast<uint8_t>(side >> (24 - 8 * i));
        header[20 + i] = static_cast<uint8_t>(side >> (24 - 8 * i));
    }
    EXPECT_FALSE(decode_document_image(fake.sink(), "huge", base64(header)));
}

// Builds one node of a model's tree. Without a doc_key the object has no info at all; with one it
// gets a single attribute, whose default value of 300 characters is long enough to count as a
// document.
core::ModelObject object(std::optional<uint32_t> parent, std::vector<uint32_t> children, std::string doc_key = {},
                         std::string value = std::string(300, 'x')) {
    core::ModelObject o;
    o.parent = parent;
    o.children = std::move(children);
    if (!doc_key.empty()) {
        o.info.emplace();
        o.info->dictionaries.push_back({"Gravlok", {{doc_key, "String", std::move(value)}}});
    }
    return o;
}

TEST(MemberDocumentsTest, FamilyOrderAndDocumentAttributes) {
    // 0 root → 1 → 2 (member) → 3, 4; 4 → 5.
    std::vector<core::ModelObject> objects = {object({}, {1}), object(0, {2}), object(1, {3, 4}),
                                              object(2, {}),   object(2, {5}), object(4, {})};
    // The member comes first, then its parents up to the root, then what lies below it. Each
    // branch is followed to its end with the last child first, so 4 and its child 5 come before 3.
    EXPECT_EQ(member_family(objects, 2), (std::vector<uint32_t>{2, 1, 0, 4, 5, 3}));
    // The name is compared whole and without regard to case, and the value must be longer than 200
    // characters: 201 passes and exactly 200 does not.
    EXPECT_TRUE(is_document_attribute({"GRAVLOKDOCUMENT", "String", std::string(201, 'a')}));
    EXPECT_FALSE(is_document_attribute({"gravlokdocument", "String", std::string(200, 'a')}));
    EXPECT_FALSE(is_document_attribute({"gravlokdocuments", "String", std::string(300, 'a')}));

    FakeSink fake;
    const std::string pic = base64(png(8, 8));
    objects[3] = object(2, {}, "gravlokdocument", pic);   // on a child
    objects[1] = object(0, {2}, "GravlokDocument", pic);  // on the parent: found first
    MemberDocuments cache;
    // State left from another member: the fourth document open, zoomed and moved. The search has
    // to bring both back to a fresh start.
    std::optional<size_t> document = 3;
    DocumentView view{2.5f, {4, 4}, true, std::nullopt};
    find_member_documents(cache, document, view, objects, fake.sink(), 2);
    ASSERT_TRUE(cache.list);
    // One entry although objects 1 and 3 both carry the picture. The walk from member 2 meets 1
    // before 3, so the entry has the parent's spelling of the name.
    ASSERT_EQ(cache.list->size(), 1u);
    EXPECT_EQ((*cache.list)[0].name, "Gravlok / GravlokDocument");
    EXPECT_EQ(document, 0u);
    EXPECT_EQ(view, DocumentView{});
    find_member_documents(cache, document, view, objects, fake.sink(), 2);  // cached
    // Still one upload after two calls for the same member, so the second call neither decoded nor
    // uploaded again.
    EXPECT_EQ(fake.uploads.size(), 1u);
    // A member below the parent finds the parent's; one beside it, without a document, closes the open one.
    find_member_documents(cache, document, view, objects, fake.sink(), 5);
    EXPECT_EQ(document, 0u);
    objects.push_back(object(0, {}));
    // The new object has index 6 and must be entered in its parent's children too, as links are
    // kept in both directions. Its family is 6 and 0; object 1 is a sibling and is not visited.
    objects[0].children.push_back(6);
    find_member_documents(cache, document, view, objects, fake.sink(), 6);
    EXPECT_EQ(document, std::nullopt);
    EXPECT_TRUE(cache.list->empty());
}

TEST(DocumentImageTest, AShrunkPictureKeepsItsMeanColour) {
    std::vector<uint8_t> shown;
    const TextureSink keep = [&](std::string_view, uint32_t w, uint32_t h, const uint8_t* rgba) {
        // The pixels are copied out during the call, four bytes for each. The cast comes first so
        // that the product is formed in size_t.
        shown.assign(rgba, rgba + static_cast<size_t>(w) * h * 4);
        return std::make_shared<DocumentTexture>();
    };
    ASSERT_TRUE(decode_document_image(keep, "n", base64(png(6000, 30))));
    // 30 × 4096 / 6000 = 20.48, which rounds to 20 rows.
    ASSERT_EQ(shown.size(), 4096u * 20 * 4);
    double mean = 0;
    for (uint8_t v : shown) mean += v;
    mean /= static_cast<double>(shown.size());
    // The tolerance is narrow enough to notice one bad channel: if one of the four were stuck at 0
    // or 255, the mean would move by about 32.
    EXPECT_NEAR(mean, 127.5, 1.5);  // the noise's own mean: no channel lost or shifted
}

TEST(DocumentGestureTest, TheFramesGesturesOfTwoFingersOrMoreMakeOne) {
    FrameInput input;
    EXPECT_FALSE(frame_gesture(input));
    InputEvent e;
    e.type = InputEvent::Type::Gesture;
    e.fingers = 2;
    e.position = {10, 20};
    e.zoom = 1.5f;
    input.events.push_back(e);
    e.fingers = 1;  // a lone finger is the pointer, not a pinch
    e.zoom = 3.0f;
    input.events.push_back(e);
    const auto g = frame_gesture(input);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->centre, (std::array<float, 2>{10, 20}));
    EXPECT_FLOAT_EQ(g->zoom, 1.5f);
    EXPECT_FALSE(g->regrip);
    // A swapped finger's gesture followed by one more: the regrip's centre stays with the frame's.
    e.fingers = 2;
    // The event is reused, so its zoom is still the 3.0 set for the lone finger, both here and in
    // the event that follows.
    e.regrip = true;
    e.position = {30, 40};
    input.events.push_back(e);
    e.regrip = false;
    e.position = {35, 40};
    input.events.push_back(e);
    const auto r = frame_gesture(input);
    // Checks the gesture and its regrip together, since the next lines read through both.
    ASSERT_TRUE(r && r->regrip);
    EXPECT_EQ(*r->regrip, (std::array<float, 2>{30, 40}));
    EXPECT_EQ(r->centre, (std::array<float, 2>{35, 40}));
    // The steps compound, leaving out the regrip's.
    EXPECT_FLOAT_EQ(r->zoom, 1.5f * 3.0f);
}

}  // namespace
}  // namespace kivoro::app
