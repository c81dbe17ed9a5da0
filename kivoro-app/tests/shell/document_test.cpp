// Member documents: decoding (Base64 alphabets, data: URIs, size limits),
// the family walk, and the view's zoom, double click and pan rules.
#include <gtest/gtest.h>

#include "kivoro/app/shell/document.hpp"
#include "png_fixture.hpp"

namespace kivoro::app {
namespace {

std::string base64(const std::vector<uint8_t>& b, bool url = false) { return testing::base64_text(b, url); }
std::vector<uint8_t> png(int w, int h) { return testing::noisy_png(w, h); }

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
    EXPECT_EQ(*d->bytes, file);
    EXPECT_EQ(fake.uploads, (std::vector<std::string>{"Doc / gravlokdocument 40x20"}));

    std::string wrapped = b64;
    wrapped.insert(60, "\r\n ");
    EXPECT_TRUE(decode_document_image(fake.sink(), "n", "data:image/png;base64," + wrapped));
    EXPECT_TRUE(decode_document_image(fake.sink(), "n", base64(file, true)));  // URL-safe, no padding
    EXPECT_FALSE(decode_document_image(fake.sink(), "n", "data:image/png;base64," + b64.substr(0, 47)));
    EXPECT_FALSE(decode_document_image(fake.sink(), "n", "data:image/png;base64"));
    EXPECT_FALSE(decode_document_image(fake.sink(), "n", std::string(47, 'A')));
    EXPECT_FALSE(decode_document_image(fake.sink(), "n", std::string(48, 'A')));  // decodes, but no picture
    EXPECT_FALSE(decode_document_image(fake.sink(), "n", "ab:" + b64));
    std::string damaged = base64(std::vector<uint8_t>(file.begin(), file.begin() + 60));
    EXPECT_FALSE(decode_document_image(fake.sink(), "n", damaged));
}

TEST(DocumentImageTest, LargePicturesAreScaledAndHugeDeclaredOnesRefused) {
    FakeSink fake;
    auto d = decode_document_image(fake.sink(), "big", base64(png(5000, 100)));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->width, 4096u);
    EXPECT_EQ(d->height, 82u);
    // A PNG header declaring 60000 × 60000 is refused before decoding.
    auto header = png(1, 1);
    const uint32_t side = 60000;
    for (int i = 0; i < 4; ++i) {
        header[16 + i] = static_cast<uint8_t>(side >> (24 - 8 * i));
        header[20 + i] = static_cast<uint8_t>(side >> (24 - 8 * i));
    }
    EXPECT_FALSE(decode_document_image(fake.sink(), "huge", base64(header)));
}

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
    std::vector<core::ModelObject> objects = {object({}, {1}), object(0, {2}), object(1, {3, 4}), object(2, {}),
                                              object(2, {5}), object(4, {})};
    EXPECT_EQ(member_family(objects, 2), (std::vector<uint32_t>{2, 1, 0, 4, 5, 3}));
    EXPECT_TRUE(is_document_attribute({"GRAVLOKDOCUMENT", "String", std::string(201, 'a')}));
    EXPECT_FALSE(is_document_attribute({"gravlokdocument", "String", std::string(200, 'a')}));
    EXPECT_FALSE(is_document_attribute({"gravlokdocuments", "String", std::string(300, 'a')}));

    FakeSink fake;
    const std::string pic = base64(png(8, 8));
    objects[3] = object(2, {}, "gravlokdocument", pic);   // on a child
    objects[1] = object(0, {2}, "GravlokDocument", pic);  // on the parent: found first
    MemberDocuments cache;
    std::optional<size_t> document = 3;
    DocumentView view{2.5f, {4, 4}, true};
    find_member_documents(cache, document, view, objects, fake.sink(), 2);
    ASSERT_TRUE(cache.list);
    ASSERT_EQ(cache.list->size(), 1u);
    EXPECT_EQ((*cache.list)[0].name, "Gravlok / GravlokDocument");
    EXPECT_EQ(document, 0u);
    EXPECT_EQ(view, DocumentView{});
    find_member_documents(cache, document, view, objects, fake.sink(), 2);  // cached
    EXPECT_EQ(fake.uploads.size(), 1u);
    // A member below the parent finds the parent's; one beside it, without a document, closes the open one.
    find_member_documents(cache, document, view, objects, fake.sink(), 5);
    EXPECT_EQ(document, 0u);
    objects.push_back(object(0, {}));
    objects[0].children.push_back(6);
    find_member_documents(cache, document, view, objects, fake.sink(), 6);
    EXPECT_EQ(document, std::nullopt);
    EXPECT_TRUE(cache.list->empty());
}

TEST(DocumentViewTest, DoubleClickZoomsAboutThePointAndBack) {
    const DocumentArea area{{0, 0}, {200, 100}};
    const ImVec2 picture(400, 200);
    DocumentView v;
    document_double_click(v, area, picture, ImVec2(50, 50));
    EXPECT_FLOAT_EQ(v.zoom, 2.5f);
    EXPECT_FLOAT_EQ(v.pan[0], 75.0f);  // the picture point under (50, 50) stays there
    EXPECT_FLOAT_EQ(v.pan[1], 0.0f);
    document_double_click(v, area, picture, ImVec2(10, 10));
    EXPECT_EQ(v, DocumentView{});
}

TEST(DocumentViewTest, ZoomLimitsAndPanClamp) {
    const DocumentArea area{{0, 0}, {200, 100}};
    const ImVec2 picture(400, 200);
    DocumentView v;
    zoom_document_view_at(v, area, picture, ImVec2(100, 50), 0.01f, 0.2f);
    EXPECT_FLOAT_EQ(v.zoom, 0.2f);
    zoom_document_view_at(v, area, picture, ImVec2(100, 50), 0.5f, 1.0f);
    EXPECT_FLOAT_EQ(v.zoom, 1.0f);
    zoom_document_view_at(v, area, picture, ImVec2(100, 50), 1000.0f, 1.0f);
    EXPECT_FLOAT_EQ(v.zoom, 40.0f);
    v = {1.0f, {30, -30}, false};
    clamp_document_pan(v, area, picture);  // fitted: stays centred
    EXPECT_EQ(v.pan, (std::array<float, 2>{0, 0}));
    v = {2.0f, {500, -500}, false};
    clamp_document_pan(v, area, picture);  // 400 × 200 shown in 200 × 100
    EXPECT_EQ(v.pan, (std::array<float, 2>{100, -50}));
}

}  // namespace
}  // namespace kivoro::app
