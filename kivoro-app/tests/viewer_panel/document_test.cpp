// Member documents: decoding (Base64 alphabets, data: URIs, size limits),
// the family walk and the frame's gesture.
#include <gtest/gtest.h>

#include <algorithm>

#include "kivoro/app/viewer_panel/document.hpp"
#include "kivoro/testing/png_fixture.hpp"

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

// A 16 × 8 progressive JPEG of ten scans (the usual colour script).
std::vector<uint8_t> progressive_jpeg() {
    const std::string hex =
        "ffd8ffe000104a46494600010100000100010000ffdb00430006040506050406060506070706080a100a0a09090a140e0f0c"
        "1017141818171416161a1d251f1a1b231c1616202c20232627292a29191f2d302d283025282928ffdb0043010707070a080a"
        "130a0a13281a161a282828282828282828282828282828282828282828282828282828282828282828282828282828282828"
        "2828282828282828ffc20011080008001003012200021101031101ffc4001500010100000000000000000000000000000006"
        "ffc4001501010100000000000000000000000000000406ffda000c030100021003100000018d15acffc40015100101000000"
        "00000000000000000000000013ffda0008010100010502b2cfffc40017110003010000000000000000000000000000041552"
        "ffda0008010301013f01acce8fffc40017110003010000000000000000000000000000041552ffda0008010201013f018ca6"
        "4fffc40014100100000000000000000000000000000010ffda0008010100063f023fffc40015100101000000000000000000"
        "00000000000071ffda0008010100013f21a53fffda000c0301000200030000001007ffc40016110003000000000000000000"
        "000000000000f0f1ffda0008010301013f10553fffc40016110003000000000000000000000000000000f0f1ffda00080102"
        "01013f10443fffc40014100100000000000000000000000000000010ffda0008010100013f102bffd9";
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

TEST(DocumentImageTest, AProgressiveJpegPastTheScanLimitIsRefused) {
    FakeSink fake;
    auto file = progressive_jpeg();
    EXPECT_EQ(jpeg_scan_count(file), 10u);
    auto d = decode_document_image(fake.sink(), "n", base64(file));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->width, 16u);
    EXPECT_STREQ(d->mime_type, "image/jpeg");
    // Its last scan (11 bytes) again and again: each pass walks every block of the picture once more.
    const std::vector<uint8_t> last(file.end() - 13, file.end() - 2);
    file.resize(file.size() - 2);
    for (size_t i = 10; i < kMaxJpegScans + 1; ++i) file.insert(file.end(), last.begin(), last.end());
    file.insert(file.end(), {0xFF, 0xD9});
    EXPECT_EQ(jpeg_scan_count(file), kMaxJpegScans + 1);
    EXPECT_FALSE(decode_document_image(fake.sink(), "n", base64(file)));
    EXPECT_FALSE(jpeg_scan_count({0xFF, 0xD8, 0x00, 0x01}));  // broken markers
}

// A Huffman table can hold 256 codes; the image decoder writes past its
// table for a segment that declares more, so such a file is refused first.
TEST(DocumentImageTest, AJpegWhoseHuffmanTableDeclaresMoreThan256CodesIsRefused) {
    FakeSink fake;
    const auto good = progressive_jpeg();
    auto with_table = [&](uint8_t last_count) {
        std::vector<uint8_t> dht = {0xFF, 0xC4, 0x00, 0x00, 0x00};
        for (int n = 0; n < 15; ++n) dht.push_back(17);  // 255 codes of lengths 1..15
        dht.push_back(last_count);
        dht.insert(dht.end(), 255 + last_count, 0);
        const size_t length = dht.size() - 2;
        dht[2] = static_cast<uint8_t>(length >> 8);
        dht[3] = static_cast<uint8_t>(length);
        std::vector<uint8_t> file(good.size() + dht.size());
        std::copy(dht.begin(), dht.end(), std::copy(good.begin(), good.begin() + 2, file.begin()));
        std::copy(good.begin() + 2, good.end(), file.begin() + 2 + static_cast<std::ptrdiff_t>(dht.size()));
        return file;
    };
    EXPECT_EQ(jpeg_scan_count(with_table(1)), 10u);  // 256 codes still fit
    const auto over = with_table(2);
    EXPECT_FALSE(jpeg_scan_count(over));
    EXPECT_FALSE(decode_document_image(fake.sink(), "n", base64(over)));
    // A table segment that says it ends after the table's id: the decoder
    // reads its 16 counts from the next segment all the same (here a
    // comment, FF FE 00 12 ..., 527 codes).
    std::vector<uint8_t> short_segment = {0xFF, 0xD8, 0xFF, 0xC4, 0x00, 0x03, 0x00, 0xFF, 0xFE, 0x00, 0x12};
    short_segment.insert(short_segment.end(), 16, 0);
    short_segment.insert(short_segment.end(), good.begin() + 2, good.end());
    EXPECT_FALSE(jpeg_scan_count(short_segment));
    EXPECT_FALSE(decode_document_image(fake.sink(), "n", base64(short_segment)));

    // A scan that needs a table no segment defined (the decoder would read
    // uninitialised memory): the first table defined is renumbered away.
    auto undefined = good;
    const uint8_t dht_marker[] = {0xFF, 0xC4};
    const auto dht = std::search(undefined.begin(), undefined.end(), std::begin(dht_marker), std::end(dht_marker));
    ASSERT_NE(dht, undefined.end());
    *(dht + 4) = static_cast<uint8_t>((*(dht + 4) & 0xF0) | 0x03);
    EXPECT_FALSE(jpeg_scan_count(undefined));
    EXPECT_FALSE(decode_document_image(fake.sink(), "n", base64(undefined)));
}

// In a scan's data the decoder reads FF, fill bytes (FF) and then 00 as one
// stuffed FF, so the data runs on past them: the segments after it are the
// decoder's, and a scan there that needs an undefined table is refused.
TEST(DocumentImageTest, AFillByteBeforeAStuffedZeroIsScanDataToo) {
    const auto good = progressive_jpeg();
    const uint8_t sos[] = {0xFF, 0xDA};
    const auto first_data = std::search(good.begin(), good.end(), std::begin(sos), std::end(sos)) + 14;
    ASSERT_EQ(*(first_data - 1), 0x01);  // the first scan's header, 12 bytes after its marker
    auto with_fill = [&](bool undefined_table) {
        std::vector<uint8_t> file(good.begin(), first_data);
        file.insert(file.end(), {0xFF, 0xFF, 0x00, 0x7F, 0x7F});  // read as a marker, this said "skip 32639 bytes"
        file.insert(file.end(), first_data, good.end());
        // The last scan (AC refinement of the first component) names AC table 3, which no segment defines.
        if (undefined_table) *(file.end() - 7) = 0x03;
        return file;
    };
    EXPECT_EQ(jpeg_scan_count(with_fill(false)), 10u);
    const auto bad = with_fill(true);
    ASSERT_EQ(std::vector<uint8_t>(bad.end() - 13, bad.end() - 5),
              (std::vector<uint8_t>{0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x03, 0x01}));
    EXPECT_FALSE(jpeg_scan_count(bad));
    FakeSink fake;
    EXPECT_FALSE(decode_document_image(fake.sink(), "n", base64(bad)));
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
    std::vector<core::ModelObject> objects = {object({}, {1}), object(0, {2}), object(1, {3, 4}),
                                              object(2, {}),   object(2, {5}), object(4, {})};
    EXPECT_EQ(member_family(objects, 2), (std::vector<uint32_t>{2, 1, 0, 4, 5, 3}));
    EXPECT_TRUE(is_document_attribute({"GRAVLOKDOCUMENT", "String", std::string(201, 'a')}));
    EXPECT_FALSE(is_document_attribute({"gravlokdocument", "String", std::string(200, 'a')}));
    EXPECT_FALSE(is_document_attribute({"gravlokdocuments", "String", std::string(300, 'a')}));

    const std::atomic<bool> go{false};
    const std::string pic = base64(png(8, 8));
    objects[3] = object(2, {}, "gravlokdocument", pic);   // on a child
    objects[1] = object(0, {2}, "GravlokDocument", pic);  // on the parent: found first
    auto found = search_member_documents(objects, 2, go);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "Gravlok / GravlokDocument");
    EXPECT_EQ(found->width, 8u);
    EXPECT_EQ(found->rgba.size(), 8u * 8 * 4);
    // A member below the parent finds the parent's; one beside it finds none.
    EXPECT_TRUE(search_member_documents(objects, 5, go));
    objects.push_back(object(0, {}));
    objects[0].children.push_back(6);
    EXPECT_FALSE(search_member_documents(objects, 6, go));
    // The child's is found after all ancestors; a cancelled search tries nothing.
    objects[1] = object(0, {2});
    found = search_member_documents(objects, 2, go);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "Gravlok / gravlokdocument");
    const std::atomic<bool> stop{true};
    EXPECT_FALSE(search_member_documents(objects, 2, stop));
}

TEST(MemberDocumentsTest, TheSearchTriesOnlyAFewDocumentsThatDoNotDecode) {
    // Five broken documents on the ancestors, then a good one on the member itself after them in its own dictionary.
    std::vector<core::ModelObject> objects = {object({}, {1}), object(0, {})};
    const std::string broken = base64(std::vector<uint8_t>(300, 0x42));
    objects[1].info.emplace();
    for (int i = 0; i < 5; ++i)
        objects[1].info->dictionaries.push_back({"D" + std::to_string(i), {{"gravlokdocument", "String", broken}}});
    objects[1].info->dictionaries.push_back({"Good", {{"gravlokdocument", "String", base64(png(32, 32))}}});
    const std::atomic<bool> go{false};
    EXPECT_FALSE(search_member_documents(objects, 1, go));
    objects[1].info->dictionaries.erase(objects[1].info->dictionaries.begin(),
                                        objects[1].info->dictionaries.begin() + 2);
    EXPECT_TRUE(search_member_documents(objects, 1, go));  // the fourth try decodes
}

TEST(DocumentImageTest, AShrunkPictureKeepsItsMeanColour) {
    std::vector<uint8_t> shown;
    const TextureSink keep = [&](std::string_view, uint32_t w, uint32_t h, const uint8_t* rgba) {
        shown.assign(rgba, rgba + static_cast<size_t>(w) * h * 4);
        return std::make_shared<DocumentTexture>();
    };
    ASSERT_TRUE(decode_document_image(keep, "n", base64(png(6000, 30))));
    ASSERT_EQ(shown.size(), 4096u * 20 * 4);
    double mean = 0;
    for (uint8_t v : shown) mean += v;
    mean /= static_cast<double>(shown.size());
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
    e.regrip = true;
    e.position = {30, 40};
    input.events.push_back(e);
    e.regrip = false;
    e.position = {35, 40};
    input.events.push_back(e);
    const auto r = frame_gesture(input);
    ASSERT_TRUE(r && r->regrip);
    EXPECT_EQ(*r->regrip, (std::array<float, 2>{30, 40}));
    EXPECT_EQ(r->centre, (std::array<float, 2>{35, 40}));
    // The steps compound, leaving out the regrip's.
    EXPECT_FLOAT_EQ(r->zoom, 1.5f * 3.0f);
}

}  // namespace
}  // namespace kivoro::app
