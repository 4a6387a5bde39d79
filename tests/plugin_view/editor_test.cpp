// The area editor: the motion grid and the alarm rectangles, their gestures, their units and the
// bounds on what the camera and the page give.
#include "view_support.h"

#include "view/PlayView.h"

#include <array>
#include <thread>

using namespace kestrova::plugin;
using viewtest::Picture;
using viewtest::Rgb;
using Words = std::array<int16_t, 20>;

namespace {

constexpr unsigned kFmt = kp::gl::kFormatYCbCr422;
constexpr unsigned kType = kp::gl::kTypeUnsignedShort88Rev;

const kp::Color kRed30{1, 0, 0, 0.3};
const kp::Color kClear{0, 0, 0, 0};

// A view of 400 x 300 points on an editor page with the editing area given and the picture shown.
std::shared_ptr<PlayView> editor(int page, bool giveSize = true) {
    auto v = PlayView::create();
    v->setFrame(kp::Rect(0, 0, 400, 300));
    v->setMDrawType(page);
    if (giveSize) v->setSize(kp::Size{400, 300});
    v->Show();
    return v;
}

Words motion(const PlayView& v) {
    Words w{};
    EXPECT_EQ(v.GetMotion(w.data()), 20);
    return w;
}

void select(PlayView& v, kp::Point from, kp::Point to) {
    v.MouseDown(from);
    v.MouseDragged(kp::Point{(from.x + to.x) / 2, (from.y + to.y) / 2});
    v.MouseDragged(to);
    v.MouseUp(to);
}

void click(PlayView& v, kp::Point p) {
    v.MouseDown(p);
    v.MouseUp(p);
}

void drag(PlayView& v, kp::Point from, kp::Point to) {
    v.MouseDown(from);
    v.MouseDragged(to);
    v.MouseUp(to);
}

// --- motion grid ----------------------------------------------------------------------------

TEST(MotionGrid, CellsAndTheirBits) {
    auto v = editor(PAGE_MOTION_SET);
    auto layers = v->editorLayers();
    ASSERT_EQ(layers.size(), 101u);
    // Cell (row r from the bottom, column c) is layer r * 10 + c: 40 x 30 points.
    EXPECT_EQ(layers[0]->frame(), kp::Rect(0, 0, 40, 30));
    EXPECT_EQ(layers[23]->frame(), kp::Rect(120, 60, 40, 30));
    EXPECT_EQ(layers[0]->borderWidth(), 1);
    EXPECT_EQ(layers[100]->borderWidth(), 3);
    EXPECT_EQ(layers[0]->speed(), 4.0);
    // Cell (0, 0) is bit 0 of word 9; word 0 = 1 marks only the top-left cell.
    Words w{};
    w[9] = 1;
    v->SetMotion(w.data());
    EXPECT_EQ(layers[0]->backgroundColor(), kRed30);
    EXPECT_EQ(layers[1]->backgroundColor(), kClear);
    w = Words{};
    w[0] = 1;
    v->SetMotion(w.data());
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(layers[i]->backgroundColor(), i == 90 ? kRed30 : kClear) << i;
}

TEST(MotionGrid, SelectionsToggleAndExclude) {
    struct Case {
        const char* name;
        int checkedOut;
        std::vector<std::pair<kp::Point, kp::Point>> selections;
        Words want;
    };
    Words threeByThree{};
    threeByThree[7] = threeByThree[8] = threeByThree[9] = 7;
    Words lastCell{};
    lastCell[0] = 1 << 9;
    Words exclusive;
    exclusive.fill(-1);
    exclusive[9] = -2;
    const Case cases[] = {
        {"(10,10) to (95,65)", 0, {{{10, 10}, {95, 65}}}, threeByThree},
        {"to the top right corner and beyond", 0, {{{390, 290}, {900, 900}}}, lastCell},
        {"twice the same", 0, {{{10, 10}, {95, 65}}, {{10, 10}, {95, 65}}}, Words{}},
        {"exclusive over one cell", 1, {{{5, 5}, {6, 6}}}, exclusive},
    };
    for (const Case& c : cases) {
        auto v = editor(PAGE_MOTION_SET);
        v->SetCheckedOut(c.checkedOut);
        for (auto& [a, b] : c.selections) select(*v, a, b);
        EXPECT_EQ(motion(*v), c.want) << c.name;
        // The selection rectangle is back to no size; the painted cells follow the words.
        EXPECT_EQ(v->editorLayers()[100]->frame().size, (kp::Size{0, 0})) << c.name;
        auto layers = v->editorLayers();
        for (int r = 0; r < 10; ++r)
            for (int col = 0; col < 10; ++col) {
                bool marked = (static_cast<uint16_t>(c.want[9 - r]) >> col) & 1;
                EXPECT_EQ(layers[r * 10 + col]->backgroundColor(), marked ? kRed30 : kClear) << c.name;
            }
    }
}

TEST(MotionGrid, GridSizesFromTheCamera) {
    struct Case {
        const char* rows;  // SetMotionRow: columns
        const char* cols;  // SetMotionCol: rows
        int wantColumns, wantRows;
    };
    const Case cases[] = {
        {"12", "8", 12, 8},      {"16", "20", 16, 20},    {"0", "0", 10, 10},      {"17", "10", 10, 10},
        {"10", "21", 10, 10},    {"abc", "", 10, 10},     {nullptr, nullptr, 10, 10}, {"-3", "-1", 10, 10},
        {"99999999999999999999", "4294967306", 10, 10},    {"8</motionAreaRows>", "6<", 8, 6},
    };
    for (const Case& c : cases) {
        auto v = editor(PAGE_MOTION_SET);
        v->SetMotionRow(c.rows);
        v->SetMotionCol(c.cols);
        EXPECT_EQ(v->numWidth(), c.wantColumns) << (c.rows ? c.rows : "null");
        EXPECT_EQ(v->GetMotionRow(), c.wantRows) << (c.cols ? c.cols : "null");
        // The built grid follows, its table sized from rows x columns.
        ASSERT_EQ(v->editorLayers().size(), static_cast<size_t>(c.wantColumns * c.wantRows + 1));
        // A selection over the whole area touches every cell once and nothing past the grid.
        select(*v, kp::Point{0, 0}, kp::Point{400, 300});
        Words w = motion(*v);
        for (int k = 0; k < 20; ++k) {
            uint16_t want = k < c.wantRows ? static_cast<uint16_t>((1u << c.wantColumns) - 1) : 0;
            EXPECT_EQ(static_cast<uint16_t>(w[k]), want) << k;
        }
    }
}

TEST(MotionGrid, SizeReportedByTheControlThreadRebuildsOnTheMainThread) {
    auto v = editor(PAGE_MOTION_SET);
    std::thread control([&] {
        v->SetMotionRow("16");
        v->SetMotionCol("20");
    });
    control.join();
    viewtest::drainMain();
    EXPECT_EQ(v->editorLayers().size(), 321u);
    EXPECT_EQ(v->editorLayers()[0]->frame(), kp::Rect(0, 0, 25, 15));
}

TEST(MotionGrid, WithoutAnEditingAreaNothingHappens) {
    auto v = editor(PAGE_MOTION_SET, false);
    Words w{};
    w[3] = 0x55;
    v->SetMotion(w.data());
    select(*v, kp::Point{10, 10}, kp::Point{95, 65});
    click(*v, kp::Point{1, 1});
    EXPECT_EQ(motion(*v), w);
    for (auto& l : v->editorLayers()) EXPECT_EQ(l->frame().size, (kp::Size{0, 0}));
}

TEST(MotionGrid, DelRectOnTheGridPageDoesNothing) {
    auto v = editor(PAGE_MOTION_SET);
    auto before = v->editorLayers();
    size_t subs = v->sublayers().size();
    v->DeleteAreaSelected();
    EXPECT_EQ(v->editorLayers(), before);
    EXPECT_EQ(v->sublayers().size(), subs);
    EXPECT_EQ(v->CheckHitArea(before[0]), -1);
    EXPECT_EQ(v->FindSpaceArea(), -1);
}

TEST(MotionGrid, MarkedCellOverThePicture) {
    auto v = editor(PAGE_MOTION_SET);
    Picture pic = Picture::make(400, 300);
    kp::composite(v);
    ASSERT_TRUE(v->DrawImage(pic.bytes.data(), pic.w, pic.h, kFmt, kType));
    Words w{};
    w[9] = 1;  // cell (0, 0): x 0..40, y 0..30
    v->SetMotion(w.data());
    kp::Image img = kp::composite(v);
    viewtest::savePng(img, "editor_grid.png");
    auto picAt = [&](int x, int row) { return pic.pixel(x, row); };  // the picture fills the view
    // Inside the marked cell: red at 30 % over the picture.
    int x = 20, row = 299 - 15;
    Rgb p = picAt(x, row);
    Rgb want{static_cast<int>(std::lround(0.3 * 255 + 0.7 * p.r)), static_cast<int>(std::lround(0.7 * p.g)),
             static_cast<int>(std::lround(0.7 * p.b))};
    EXPECT_TRUE(viewtest::near(viewtest::at(img, x, row), want, 4)) << viewtest::at(img, x, row) << want;
    // Inside an unmarked cell: the picture; on a cell border: blue.
    EXPECT_TRUE(viewtest::near(viewtest::at(img, 60, row), picAt(60, row), 4));
    EXPECT_TRUE(viewtest::near(viewtest::at(img, 40, row), Rgb{0, 0, 255}, 1)) << viewtest::at(img, 40, row);
    EXPECT_TRUE(viewtest::near(viewtest::at(img, 60, 299 - 30), Rgb{0, 0, 255}, 1));
}

// --- alarm rectangles -----------------------------------------------------------------------

kp::Rect units(const PlayView& v, int i) {
    kp::Rect a[4];
    EXPECT_EQ(v.GetAreas(a), 4);
    return a[i];
}

void expectUnits(const kp::Rect& got, const kp::Rect& want, const std::string& what) {
    EXPECT_NEAR(got.origin.x, want.origin.x, 1e-6) << what;
    EXPECT_NEAR(got.origin.y, want.origin.y, 1e-6) << what;
    EXPECT_NEAR(got.size.width, want.size.width, 1e-6) << what;
    EXPECT_NEAR(got.size.height, want.size.height, 1e-6) << what;
}

TEST(AlarmAreas, StoredRectanglesDrawnAndSaved) {
    struct Case {
        const char* name;
        kp::Rect stored;
        bool drawn;
        kp::Rect frame;  // in points, when drawn
        kp::Rect saved;  // units after leaving the editor
    };
    const Case cases[] = {
        {"too narrow", {0, 0, 200, 3000}, false, {}, {}},
        {"clipped at the right edge", {9000, 0, 2000, 1000}, true, {360, 0, 40, 30}, {9000, 0, 1000, 1000}},
        {"camera rectangle", {1000, 5000, 2000, 3000}, true, {40, 150, 80, 90}, {1000, 5000, 2000, 3000}},
        {"beyond the editing area", {12000, 500, 2000, 2000}, false, {}, {}},
        {"page gave no value (16843009)", {16843009, 16843009, 0, 0}, false, {}, {}},
    };
    for (const Case& c : cases) {
        auto v = editor(PAGE_AREA_SET);
        kp::Rect in[4] = {c.stored, {}, {}, {}};
        v->SetAreas(in, 4);
        auto layers = v->editorLayers();
        ASSERT_EQ(layers.size(), 4u);
        ASSERT_EQ(layers[0] != nullptr, c.drawn) << c.name;
        if (c.drawn) {
            EXPECT_EQ(layers[0]->frame(), c.frame) << c.name;
        }
        expectUnits(units(*v, 0), c.stored, std::string(c.name) + " before leaving");
        v->setMDrawType(PAGE_NONE);
        expectUnits(units(*v, 0), c.saved, std::string(c.name) + " after leaving");
        EXPECT_TRUE(v->editorLayers().empty());
    }
}

TEST(AlarmAreas, AGestureScriptEndsInExactUnits) {
    auto v = editor(PAGE_AREA_SET);
    // Draw A.
    drag(*v, kp::Point{50, 50}, kp::Point{150, 120});
    auto a = v->editorLayers()[0];
    ASSERT_TRUE(a);
    EXPECT_EQ(a->frame(), kp::Rect(50, 50, 100, 70));
    // Move it past the right edge: it stops there.
    drag(*v, kp::Point{100, 80}, kp::Point{500, 80});
    EXPECT_EQ(a->frame(), kp::Rect(300, 50, 100, 70));
    EXPECT_EQ(a->borderWidth(), 0);  // moved, not selected
    // Resize from the lower-right handle: 150 to the left stops at 10 points; then 45 up.
    v->MouseDown(kp::Point{395, 55});
    v->MouseDragged(kp::Point{245, 55});
    EXPECT_EQ(a->frame(), kp::Rect(300, 50, 10, 70));
    v->MouseDragged(kp::Point{245, 100});
    EXPECT_EQ(a->frame(), kp::Rect(300, 95, 10, 25));  // the top edge stays
    v->MouseUp(kp::Point{245, 100});
    // Draw B; a too small C goes away at once.
    drag(*v, kp::Point{20, 200}, kp::Point{60, 260});
    drag(*v, kp::Point{200, 200}, kp::Point{205, 250});
    auto layers = v->editorLayers();
    ASSERT_TRUE(layers[1]);
    EXPECT_FALSE(layers[2]);
    // Select B with a click, DelRect removes it alone.
    click(*v, kp::Point{40, 230});
    EXPECT_EQ(layers[1]->borderWidth(), 2);
    v->DeleteAreaSelected();
    layers = v->editorLayers();
    EXPECT_FALSE(layers[1]);
    EXPECT_TRUE(layers[0]);
    viewtest::savePng(kp::composite(v), "editor_areas.png");
    // Leaving the editor keeps A in units (1/10000 of 400 x 300 points).
    v->setMDrawType(PAGE_NONE);
    expectUnits(units(*v, 0), kp::Rect(7500, 95 / 0.03, 250, 25 / 0.03), "A");
    for (int i = 1; i < 4; ++i) expectUnits(units(*v, i), kp::Rect(), "empty slot");
}

TEST(AlarmAreas, ClicksSelectAndAFifthIsRefused) {
    auto v = editor(PAGE_AREA_SET);
    for (int i = 0; i < 4; ++i) drag(*v, kp::Point{10.0 + 90 * i, 10}, kp::Point{80.0 + 90 * i, 60});
    auto layers = v->editorLayers();
    for (auto& l : layers) ASSERT_TRUE(l);
    EXPECT_EQ(v->FindSpaceArea(), -1);
    size_t subs = v->sublayers().size();
    drag(*v, kp::Point{100, 200}, kp::Point{200, 280});  // a fifth
    EXPECT_EQ(v->sublayers().size(), subs);
    EXPECT_EQ(v->editorLayers(), layers);
    // Click selects, a second click deselects; then DelRect removes nothing.
    click(*v, kp::Point{30, 30});
    EXPECT_EQ(layers[0]->borderWidth(), 2);
    click(*v, kp::Point{30, 30});
    EXPECT_EQ(layers[0]->borderWidth(), 0);
    v->DeleteAreaSelected();
    EXPECT_EQ(v->editorLayers(), layers);
    EXPECT_EQ(v->CheckHitArea(layers[2]), 2);
    EXPECT_EQ(v->CheckHitArea(nullptr), -1);
}

TEST(AlarmAreas, LeavingBeforeThePictureCameKeepsTheStoredRectangles) {
    // The editor is built, but no picture has come yet: the rectangles were never drawn, and a
    // click there (a zero-sized new one) must not wipe them when the page leaves the editor.
    auto v = PlayView::create();
    v->setFrame(kp::Rect(0, 0, 400, 300));
    kp::Rect in[4] = {{1000, 5000, 2000, 3000}, {6000, 1000, 3000, 3000}, {}, {}};
    v->SetAreas(in, 4);
    v->setMDrawType(PAGE_AREA_SET);
    v->setSize(kp::Size{400, 300});
    for (auto& l : v->editorLayers()) EXPECT_FALSE(l);
    click(*v, kp::Point{60, 200});
    v->DeleteAreaSelected();
    v->setMDrawType(PAGE_NONE);
    for (int i = 0; i < 4; ++i) expectUnits(units(*v, i), in[i], "kept");
}

TEST(AlarmAreas, WithoutAnEditingAreaThePreviousValuesStay) {
    auto v = editor(PAGE_AREA_SET, false);
    kp::Rect in[4] = {{1000, 5000, 2000, 3000}, {0, 0, 5000, 5000}, {}, {}};
    v->SetAreas(in, 4);
    for (auto& l : v->editorLayers()) EXPECT_FALSE(l);
    drag(*v, kp::Point{50, 50}, kp::Point{150, 120});
    click(*v, kp::Point{60, 60});
    v->DeleteAreaSelected();
    for (auto& l : v->editorLayers()) EXPECT_FALSE(l);
    v->setMDrawType(PAGE_NONE);
    for (int i = 0; i < 4; ++i) expectUnits(units(*v, i), in[i], "kept");
}

TEST(AlarmAreas, ConvertedValuesStayInsideTheCameraRange) {
    // An editing area smaller than the view: rectangles drawn beyond it are clamped to 10000.
    auto v = PlayView::create();
    v->setFrame(kp::Rect(0, 0, 400, 300));
    v->setMDrawType(PAGE_AREA_SET);
    v->setSize(kp::Size{200, 150});
    v->Show();
    drag(*v, kp::Point{150, 100}, kp::Point{390, 290});
    drag(*v, kp::Point{10, 10}, kp::Point{100, 50});
    v->setMDrawType(PAGE_NONE);
    kp::Rect a[4];
    v->GetAreas(a);
    for (auto& r : a) {
        for (double x : {r.origin.x, r.origin.y, r.size.width, r.size.height}) {
            EXPECT_TRUE(std::isfinite(x));
            EXPECT_GE(x, 0);
            EXPECT_LE(x, 10000);
        }
        EXPECT_LE(r.origin.x + r.size.width, 10000);
        EXPECT_LE(r.origin.y + r.size.height, 10000);
    }
    expectUnits(a[0], kp::Rect(7500, 6666.666666666667, 2500, 3333.333333333333), "clamped");
    expectUnits(a[1], kp::Rect(500, 2000 / 3.0, 4500, 4000 / 1.5), "inside");
}

TEST(AlarmAreas, SetAreasWhileBuiltDrawsOnlyTheCount) {
    auto v = editor(PAGE_AREA_SET);
    kp::Rect in[4] = {{1000, 1000, 1000, 1000}, {3000, 3000, 1000, 1000}, {5000, 5000, 1000, 1000}, {}};
    v->SetAreas(in, 2);
    auto layers = v->editorLayers();
    EXPECT_TRUE(layers[0] && layers[1]);
    EXPECT_FALSE(layers[2]);
    expectUnits(units(*v, 2), in[2], "stored whatever the count");
    v->SetAreas(in, -7);
    for (auto& l : v->editorLayers()) EXPECT_FALSE(l);
    // Show lays the stored rectangles out again.
    v->Clear();
    v->Show();
    layers = v->editorLayers();
    EXPECT_TRUE(layers[0] && layers[1] && layers[2]);
}

}  // namespace
