// The area editor of the video view: the motion grid (PAGE_MOTION_SET) and the four alarm
// rectangles (PAGE_AREA_SET), drawn as sublayers above the picture. Main thread, except the grid
// size, which the control session may report from its own thread.
#include "view/PlayView.h"

#include <kp/main_thread.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace kestrova {
namespace plugin {

namespace {

// Passed to setSpeed on every grid cell and alarm rectangle layer.
constexpr double kEditorSpeed = 4.0;
// Stored rectangles are in ten-thousandths of the editing area, so 10000 units span its full width
// or height.
constexpr double kUnits = 10000;
// Side, in points, of the resize square at a rectangle's maxX/minY corner; a press inside it
// resizes the rectangle instead of moving it.
constexpr double kHandle = 10;

// The camera's grid size as a decimal number ("12", or "12" followed by anything not a digit);
// -1 when the text holds no number in lo..hi.
int gridDimension(const char* text, int lo, int hi) {
    if (!text) return -1;
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    // end == text means no digits were read, and errno flags a value strtol could not hold. For
    // example, "12x" with lo 1 and hi 16 gives 12, while "0" or "x" gives -1.
    if (end == text || errno != 0 || v < lo || v > hi) return -1;
    return static_cast<int>(v);
}

// The points may come in either order: (5,8) and (2,3) give origin (2,3) with width 3 and height
// 5.
kp::Rect spanned(kp::Point a, kp::Point b) {
    return kp::Rect(std::min(a.x, b.x), std::min(a.y, b.y), std::fabs(a.x - b.x), std::fabs(a.y - b.y));
}

// Only the bounds' size is used, so the point is kept within 0..width and 0..height whatever the
// bounds' origin.
kp::Point clampInto(kp::Point p, const kp::Rect& bounds) {
    return kp::Point{std::clamp(p.x, 0.0, bounds.size.width), std::clamp(p.y, 0.0, bounds.size.height)};
}

bool finite(const kp::Rect& r) {
    return std::isfinite(r.origin.x) && std::isfinite(r.origin.y) && std::isfinite(r.size.width) &&
           std::isfinite(r.size.height);
}

}  // namespace

// --- shared ---------------------------------------------------------------------------------

bool PlayView::editorBuilt() const { return gridBuilt_ || areasBuilt_; }

std::vector<std::shared_ptr<kp::Layer>> PlayView::editorLayers() const { return _areaLayer; }

void PlayView::DrawOther() {
    KP_ASSERT_MAIN_THREAD("PlayView::DrawOther");
    if (gridBuilt_) layoutGrid();
    if (areasBuilt_) drawAreas(kAreaCount);
}

void PlayView::ClearAreas(int n) {
    KP_ASSERT_MAIN_THREAD("PlayView::ClearAreas");
    // A count above the vector's size stops at its end. Cleared slots stay in the vector as null,
    // which FindSpaceArea treats as free.
    int count = std::min<int>(n, static_cast<int>(_areaLayer.size()));
    for (int i = 0; i < count; ++i) {
        if (_areaLayer[i]) _areaLayer[i]->removeFromSuperlayer();
        _areaLayer[i].reset();
    }
}

// --- motion grid ----------------------------------------------------------------------------

void PlayView::SetMotion(const int16_t words[kMaxGridRows]) {
    KP_ASSERT_MAIN_THREAD("PlayView::SetMotion");
    if (!words) return;
    // Exactly kMaxGridRows words are read, so the caller's array must hold that many.
    std::copy(words, words + kMaxGridRows, _sR.begin());
    if (gridBuilt_) paintGrid();
}

int PlayView::GetMotion(int16_t words[kMaxGridRows]) const {
    if (words) std::copy(_sR.begin(), _sR.end(), words);
    return kMaxGridRows;
}

void PlayView::SetMotionRow(const char* text) {
    // The number taken here is a column count: it is checked against kMaxGridColumns and stored in
    // m_numWidth.
    int v = gridDimension(text, 1, kMaxGridColumns);
    if (v < 0) return;
    // The atomic store lets the control session report the size from its own thread.
    m_numWidth.store(v);
    gridSizeChanged();
}

void PlayView::SetMotionCol(const char* text) {
    int v = gridDimension(text, 1, kMaxGridRows);
    if (v < 0) return;
    m_numHeight.store(v);
    gridSizeChanged();
}

int PlayView::GetMotionRow() const { return m_numHeight.load(); }

void PlayView::SetCheckedOut(int n) {
    KP_ASSERT_MAIN_THREAD("PlayView::SetCheckedOut");
    m_checkedout = n;
}

void PlayView::gridSizeChanged() {
    auto rebuild = [](PlayView* v) {
        if (v->gridBuilt_ && (v->gridRows_ != v->m_numHeight.load() || v->gridCols_ != v->m_numWidth.load())) {
            v->teardownGrid();
            v->buildGrid();
        }
    };
    // On the main thread the rebuild happens at once. Otherwise it is posted to the main thread
    // with a weak pointer, so a view destroyed in the meantime is skipped. Either way the grid is
    // rebuilt only if it exists and its size differs.
    if (kp::isMainThread()) return rebuild(this);
    std::weak_ptr<PlayView> weak = self();
    runOnMain([weak, rebuild] {
        if (auto v = weak.lock()) rebuild(v.get());
    });
}

void PlayView::buildGrid() {
    int rows = m_numHeight.load(), cols = m_numWidth.load();
    gridRows_ = rows;
    gridCols_ = cols;
    // One layer per cell, row by row from the bottom, then the selection rectangle on top.
    _areaLayer.assign(static_cast<size_t>(rows * cols + 1), nullptr);
    for (auto& l : _areaLayer) {
        l = kp::Layer::make();
        l->setSpeed(kEditorSpeed);
        l->setBorderColor(_borderColor);
        l->setBorderWidth(1);
        l->setBackgroundColor(_aplaColor);
        addSublayer(l);
    }
    auto& sel = _areaLayer.back();
    sel->setBorderWidth(3);
    sel->setBackgroundColor(_layerColor);
    _curlayer = rows * cols;
    gridBuilt_ = true;
    // While _isClear is set, the cells get no frames until layoutGrid runs, as DrawOther does.
    if (!_isClear.load()) layoutGrid();
}

void PlayView::teardownGrid() {
    for (auto& l : _areaLayer)
        if (l) l->removeFromSuperlayer();
    _areaLayer.clear();
    gridBuilt_ = false;
}

bool PlayView::cellMarked(int row, int column) const {
    // Layer rows and words run in opposite order: with 12 rows, row 0 reads word 11 and row 11
    // reads word 0. Bit c of the word is column c.
    auto word = static_cast<uint16_t>(_sR[static_cast<size_t>(gridRows_ - 1 - row)]);
    return (word >> column) & 1u;
}

void PlayView::setCell(int row, int column, bool marked) {
    auto& slot = _sR[static_cast<size_t>(gridRows_ - 1 - row)];
    auto word = static_cast<uint16_t>(slot);
    if (marked)
        word = static_cast<uint16_t>(word | (1u << column));
    else
        word = static_cast<uint16_t>(word & ~(1u << column));
    slot = static_cast<int16_t>(word);
    // The cell's colour is changed along with its bit, so the single cell needs no full repaint.
    _areaLayer[static_cast<size_t>(row * gridCols_ + column)]->setBackgroundColor(marked ? _layerColor : _aplaColor);
}

void PlayView::paintGrid() {
    for (int r = 0; r < gridRows_; ++r)
        for (int c = 0; c < gridCols_; ++c)
            _areaLayer[static_cast<size_t>(r * gridCols_ + c)]->setBackgroundColor(cellMarked(r, c) ? _layerColor
                                                                                                  : _aplaColor);
}

void PlayView::layoutGrid() {
    kp::Size area = editSize();
    if (!(area.width > 0) || !(area.height > 0)) return;
    // Cell sizes are floored, so leftover points stay uncovered at the far edges: 645 points wide
    // over 16 columns gives cells of 40 points, leaving 5.
    double cw = std::floor(area.width / gridCols_), ch = std::floor(area.height / gridRows_);
    for (int r = 0; r < gridRows_; ++r)
        for (int c = 0; c < gridCols_; ++c)
            _areaLayer[static_cast<size_t>(r * gridCols_ + c)]->setFrame(kp::Rect(c * cw, r * ch, cw, ch));
    paintGrid();
}

void PlayView::gridMouseDown(kp::Point p) {
    kp::Size area = editSize();
    if (!(area.width > 0) || !(area.height > 0)) return;
    _startPiont = p;
    _curPoint = p;
    auto& sel = _areaLayer.back();
    kp::Rect f = sel->frame();
    // The selection keeps its size, which a previous mouse-up collapsed to zero.
    sel->setFrame(kp::Rect(p.x, p.y, f.size.width, f.size.height));
}

void PlayView::gridMouseDragged(kp::Point p) {
    kp::Size area = editSize();
    if (!(area.width > 0) || !(area.height > 0)) return;
    // Only the dragged end is clamped; the start point is used as pressed.
    kp::Point q = clampInto(p, bounds());
    _areaLayer.back()->setFrame(spanned(_startPiont, q));
    _curPoint = p;
}

void PlayView::gridMouseUp(kp::Point) {
    kp::Size area = editSize();
    if (!(area.width > 0) || !(area.height > 0)) return;
    auto& sel = _areaLayer.back();
    kp::Rect s = sel->frame();
    const int R = gridRows_, C = gridCols_;
    const double W = area.width, H = area.height;
    // Points become cell indices by truncation, then are trimmed to the grid. For example, with W
    // 640 and C 16, minX 100 gives 2.5, so 2, and maxX 330 gives 8.25, so 8: columns 2 through 8.
    auto cell = [](double v, int n) { return static_cast<int>(std::clamp(v, -1.0, static_cast<double>(n))); };
    int c0 = std::max(0, cell(s.minX() * C / W, C)), c1 = std::min(C - 1, cell(s.maxX() * C / W, C));
    int r0 = std::max(0, cell(s.minY() * R / H, R)), r1 = std::min(R - 1, cell(s.maxY() * R / H, R));
    // With m_checkedout at 1, every word is set to -1, so every bit is 1 and every cell is marked,
    // and then the selected cells are cleared. Otherwise each selected cell is flipped.
    if (m_checkedout == 1) {
        _sR.fill(-1);
        for (int r = r0; r <= r1; ++r)
            for (int c = c0; c <= c1; ++c) setCell(r, c, false);
        paintGrid();
    } else {
        for (int r = r0; r <= r1; ++r)
            for (int c = c0; c <= c1; ++c) setCell(r, c, !cellMarked(r, c));
    }
    // The selection collapses to zero size where it began.
    sel->setFrame(kp::Rect(s.origin.x, s.origin.y, 0, 0));
}

// --- alarm rectangles -----------------------------------------------------------------------

void PlayView::SetAreas(const kp::Rect areas[kAreaCount], int count) {
    KP_ASSERT_MAIN_THREAD("PlayView::SetAreas");
    if (!areas) return;
    // Rectangles are stored even while the editor is not built, so the next drawAreas shows them;
    // a rectangle with a non-finite field is stored as an empty one.
    for (int i = 0; i < kAreaCount; ++i) _sA[static_cast<size_t>(i)] = finite(areas[i]) ? areas[i] : kp::Rect();
    if (!areasBuilt_) return;
    ClearAreas(kAreaCount);
    // All four rectangles are stored, but only the first min(count, kAreaCount) are drawn.
    drawAreas(std::min(count, kAreaCount));
}

int PlayView::GetAreas(kp::Rect areas[kAreaCount]) const {
    if (areas) std::copy(_sA.begin(), _sA.end(), areas);
    return kAreaCount;
}

void PlayView::DeleteAreaSelected() {
    KP_ASSERT_MAIN_THREAD("PlayView::DeleteAreaSelected");
    // The grid's cells have borders too: only rectangles are ever deleted.
    if (!areasBuilt_) return;
    for (auto& l : _areaLayer)
        if (l && l->borderWidth() != 0) {
            l->removeFromSuperlayer();
            l.reset();
        }
}

int PlayView::CheckHitArea(const std::shared_ptr<kp::Layer>& layer) const {
    if (!areasBuilt_ || !layer) return -1;
    for (size_t i = 0; i < _areaLayer.size(); ++i)
        if (_areaLayer[i] == layer) return static_cast<int>(i);
    return -1;
}

int PlayView::FindSpaceArea() const {
    if (!areasBuilt_) return -1;
    for (size_t i = 0; i < _areaLayer.size(); ++i)
        if (!_areaLayer[i]) return static_cast<int>(i);
    return -1;
}

void PlayView::buildAreas() {
    _areaLayer.assign(kAreaCount, nullptr);
    areasShown_ = false;
    _layerCnt = kAreaCount;
    _curlayer = -1;
    _drawMode = 0;
    areasBuilt_ = true;
    if (!_isClear.load()) drawAreas(kAreaCount);
}

void PlayView::teardownAreas() {
    // Without a scale (no editing area was ever given) rectangles cannot be turned into units, and
    // before the first picture they were never drawn: either way the stored ones stay as they were.
    bool scaled = _wProp > 0 && _hProp > 0 && areasShown_;
    for (int i = 0; i < kAreaCount; ++i) {
        auto& l = _areaLayer[static_cast<size_t>(i)];
        if (!scaled) continue;
        kp::Rect u;
        if (l) {
            kp::Rect f = l->frame();
            // Points become units by dividing by the scale, and the width and height are clamped
            // so that x + w and y + h stay within kUnits. For example, at scale 0.064 a minX of 64
            // gives x 1000.
            double x = std::clamp(f.minX() / _wProp, 0.0, kUnits), y = std::clamp(f.minY() / _hProp, 0.0, kUnits);
            double w = std::clamp(f.width() / _wProp, 0.0, kUnits - x), h = std::clamp(f.height() / _hProp, 0.0, kUnits - y);
            u = kp::Rect(x, y, w, h);
        }
        _sA[static_cast<size_t>(i)] = u;
    }
    for (auto& l : _areaLayer)
        if (l) l->removeFromSuperlayer();
    _areaLayer.clear();
    areasBuilt_ = false;
    _curlayer = -1;
    _drawMode = 0;
}

bool PlayView::ensureScale() {
    // The scale is points per unit: a 640-point width gives 0.064. Once positive it is kept, even
    // if the editing size later changes.
    if (_wProp == 0 || _hProp == 0) {
        kp::Size area = editSize();
        _wProp = area.width / kUnits;
        _hProp = area.height / kUnits;
    }
    return _wProp > 0 && _hProp > 0;
}

std::shared_ptr<kp::Layer> PlayView::newAreaLayer(const kp::Rect& frame) {
    auto l = kp::Layer::make();
    l->setSpeed(kEditorSpeed);
    l->setBorderColor(_borderColor);
    l->setBorderWidth(0);
    l->setBackgroundColor(_layerColor);
    l->setFrame(frame);
    addSublayer(l);
    return l;
}

void PlayView::drawAreas(int count) {
    ClearAreas(kAreaCount);
    if (!ensureScale()) return;
    areasShown_ = true;
    kp::Size area = editSize();
    for (int i = 0; i < count && i < kAreaCount; ++i) {
        const kp::Rect& a = _sA[static_cast<size_t>(i)];
        double X = a.origin.x * _wProp, Y = a.origin.y * _hProp;
        double Wd = a.size.width * _wProp, Ht = a.size.height * _hProp;
        // The negated test also skips empty and NaN sizes, along with anything under
        // kMinAreaPoints.
        if (!(Wd >= kMinAreaPoints) || !(Ht >= kMinAreaPoints)) continue;
        if (X < 0) X = 0;
        // The rectangle is cut at the editing area's far edges rather than moved back inside it.
        if (X + Wd > area.width) Wd = area.width - X;
        if (Y < 0) Y = 0;
        if (Y + Ht > area.height) Ht = area.height - Y;
        // Entirely outside the editing area: nothing to show.
        if (!(Wd > 0) || !(Ht > 0)) continue;
        _areaLayer[static_cast<size_t>(i)] = newAreaLayer(kp::Rect(X, Y, Wd, Ht));
    }
}

void PlayView::areaMouseDown(kp::Point p) {
    _drawMode = 0;
    _islayerMove = false;
    _curlayer = -1;
    kp::Size area = editSize();
    if (!(area.width > 0) || !(area.height > 0) || !std::isfinite(p.x) || !std::isfinite(p.y)) return;
    _startPiont = p;
    _curPoint = p;
    // Only a layer held in an editor slot counts as a hit; any other layer hit gives -1.
    int slot = CheckHitArea(hitTest(convertToSuperlayer(p)));
    if (slot >= 0) {
        _curlayer = slot;
        kp::Rect f = _areaLayer[static_cast<size_t>(slot)]->frame();
        kp::Rect handle(f.maxX() - kHandle, f.minY(), kHandle, kHandle);
        // Mode 3 resizes the rectangle and mode 2 moves it.
        _drawMode = kp::rectContainsPoint(handle, p) ? 3 : 2;
        return;
    }
    slot = FindSpaceArea();
    if (slot < 0) return;  // four rectangles already
    // A new rectangle starts empty in a free slot, and mode 1 draws it out from the press point.
    _areaLayer[static_cast<size_t>(slot)] = newAreaLayer(kp::Rect());
    _curlayer = slot;
    _drawMode = 1;
}

void PlayView::areaMouseDragged(kp::Point p) {
    // _curPoint follows the pointer even when the event is ignored, so the next move or resize
    // delta starts from the latest position.
    if (_curlayer < 0 || _drawMode == 0 || !std::isfinite(p.x) || !std::isfinite(p.y)) {
        _curPoint = p;
        return;
    }
    auto& l = _areaLayer[static_cast<size_t>(_curlayer)];
    if (!l) {
        _curPoint = p;
        return;
    }
    kp::Rect b = bounds();
    const double BW = b.size.width, BH = b.size.height;
    kp::Rect f = l->frame();
    double x = f.minX(), y = f.minY(), w = f.width(), h = f.height();
    switch (_drawMode) {
        case 1:
            l->setFrame(spanned(_startPiont, clampInto(p, b)));
            break;
        case 2: {
            // The move uses the change since the last event and keeps the size, pushing the
            // rectangle back inside the bounds at each edge.
            double nx = x + (p.x - _curPoint.x), ny = y + (p.y - _curPoint.y);
            if (nx < 0)
                nx = 0;
            else if (nx + w > BW)
                nx = BW - w;
            if (ny < 0)
                ny = 0;
            else if (ny + h > BH)
                ny = BH - h;
            l->setFrame(kp::Rect(nx, ny, w, h));
            _islayerMove = true;
            break;
        }
        case 3: {
            // The right and bottom edges follow the pointer; the left and top edges stay.
            double nw = w + (p.x - _curPoint.x);
            double dy = p.y - _curPoint.y;
            // The width follows the x change while the minY edge follows the y change and maxY
            // stays put. For example, y 50, h 40 and dy +10 give ny 60 and nh 30.
            double ny = y + dy, nh = h - dy;
            if (x + nw > BW)
                nw = BW - x;
            else if (nw < kMinAreaPoints)
                nw = kMinAreaPoints;
            if (ny < 0) {
                nh += ny;
                ny = 0;
            } else if (nh < kMinAreaPoints) {
                // When the height falls below the minimum, ny moves back so that ny + nh, the
                // fixed edge, is unchanged.
                ny -= kMinAreaPoints - nh;
                nh = kMinAreaPoints;
            }
            l->setFrame(kp::Rect(x, ny, nw, nh));
            _islayerMove = true;
            break;
        }
        default:
            break;
    }
    _curPoint = p;
}

void PlayView::areaMouseUp(kp::Point) {
    if (_curlayer < 0) return;
    auto& l = _areaLayer[static_cast<size_t>(_curlayer)];
    if (!l) return;
    // A press on an existing rectangle with no movement toggles its border between 0 and 2; that
    // border is the selection DeleteAreaSelected removes.
    if ((_drawMode == 2 || _drawMode == 3) && !_islayerMove) {
        l->setBorderWidth(l->borderWidth() == 0 ? 2 : 0);
    } else if (_drawMode == 1) {
        kp::Rect f = l->frame();
        // A newly drawn rectangle below the minimum size is dropped, which frees its slot again.
        if (f.width() < kMinAreaPoints || f.height() < kMinAreaPoints) {
            l->removeFromSuperlayer();
            l.reset();
        }
    }
}

}  // namespace plugin
}  // namespace kestrova
