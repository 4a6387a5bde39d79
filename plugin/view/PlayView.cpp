/*
 * Hosts the picture layer, a status text layer and the motion-grid and area editors, and places
 * the picture according to the page in m_DrawType. Pictures arrive on any thread through
 * DrawImage. It forwards them to the Display and, while the picture layer is detached, queues at
 * most one Show on the main thread. Clear bumps generation_ so that a Show queued before it is
 * dropped. Picture size, picture origin and edit size are shared under geometryLock_, and the
 * layer swap in Show and Clear runs under mutex. On editor pages pointer input goes to the grid or
 * area editor; elsewhere it pans or zooms the Display.
 */
#include "view/PlayView.h"

#include <kp/main_thread.h>

#include <cmath>

namespace kestrova {
namespace plugin {

namespace {

bool isViewingPage(int t) { return t == PAGE_LIVE || t == PAGE_PLAYBACK; }
bool isEditorPage(int t) { return t == PAGE_MOTION_SET || t == PAGE_AREA_SET; }

// The picture fitted into W x H with its aspect ratio, centred on the axis with room to spare.
kp::Rect fitted(double W, double H, double w, double h) {
    // Fills whichever axis is tighter. Example: view 800 x 600, picture 1920 x 1080: 600/1080 >
    // 800/1920, so the height becomes 450 and the rect is (0, 75, 800, 450).
    if (H / h > W / w) {
        double ph = h * W / w;
        return kp::Rect(0, (H - ph) / 2, W, ph);
    }
    double pw = w * H / h;
    return kp::Rect((W - pw) / 2, 0, pw, H);
}

}  // namespace

PlayView::PlayView() {
    txtlayer_ = kp::TextLayer::make();
    // The picture layer is attached to this view only in Show.
    display_ = Display::create();
}

std::shared_ptr<PlayView> PlayView::create() {
    KP_ASSERT_MAIN_THREAD("PlayView::create");
    auto v = std::make_shared<PlayView>();
    v->setBackgroundColor(kp::Color::rgb(0, 0, 0, 1));
    v->setAutoresizingMask(kp::kLayerWidthSizable | kp::kLayerHeightSizable);
    v->txtlayer_->setBounds(kp::Rect(0, 0, 200, 20));
    v->txtlayer_->setPosition(kp::Point{120, 10});
    v->txtlayer_->setFontSize(12);
    v->txtlayer_->setForegroundColor(kp::Color::rgb(1, 1, 1, 1));
    v->addSublayer(v->txtlayer_);
    return v;
}

PlayView::~PlayView() {
    // Show checks mQuit and does nothing once it is set.
    mQuit.store(true);
    // The editor's layers and the picture layer go with this layer's sublayers.
    _areaLayer.clear();
}

std::shared_ptr<PlayView> PlayView::self() { return std::static_pointer_cast<PlayView>(shared_from_this()); }

std::shared_ptr<Display> PlayView::_display() const {
    // display_ is read under displayLock_ from any thread; callers work on the returned copy.
    std::lock_guard<std::mutex> g(displayLock_);
    return display_;
}

// --- draw type --------------------------------------------------------------------------

void PlayView::setMDrawType(int type) {
    KP_ASSERT_MAIN_THREAD("PlayView::setMDrawType");
    int current = m_DrawType.load();
    // Choosing the same page again leaves the editors untouched.
    if (type == current) return;
    // The old page's editor is torn down before the new page is stored and built.
    if (current == PAGE_MOTION_SET) teardownGrid();
    if (current == PAGE_AREA_SET) teardownAreas();
    m_DrawType.store(type);
    if (type == PAGE_MOTION_SET) buildGrid();
    if (type == PAGE_AREA_SET) buildAreas();
    // Leaving the editors forgets the edit size and its scale.
    if (type == PAGE_NONE) {
        {
            std::lock_guard<std::mutex> g(geometryLock_);
            editSize_ = kp::Size();
        }
        // The next editing area brings its own scale.
        _wProp = 0;
        _hProp = 0;
    }
}

// --- placement --------------------------------------------------------------------------

kp::Size PlayView::pictureSize() const {
    std::lock_guard<std::mutex> g(geometryLock_);
    return _frame;
}

kp::Point PlayView::pictureOrigin() const {
    std::lock_guard<std::mutex> g(geometryLock_);
    return pictureOrigin_;
}

kp::Size PlayView::editSize() const {
    std::lock_guard<std::mutex> g(geometryLock_);
    return editSize_;
}

void PlayView::setRendererFrame(const kp::Rect& r) {
    if (auto d = _display()) d->setFrame(r);
}

void PlayView::showRecordDots() {
    auto d = _display();
    if (!d) return;
    if (m_blocalRecord.load()) d->setMyRecord(true);
    if (m_bDevRecord.load()) d->setDevRecord(true);
}

void PlayView::setCenterScreen(int width, int height) {
    // Non-positive sizes are ignored. Placement runs later on the main thread, and only while this
    // view is still alive.
    if (width <= 0 || height <= 0) return;
    std::weak_ptr<PlayView> weak = self();
    runOnMain([weak, width, height] {
        if (auto v = weak.lock()) v->placeCenter(width, height);
    });
}

void PlayView::placeCenter(int width, int height) {
    // Only the live and playback pages place the picture.
    if (!isViewingPage(m_DrawType.load())) return;
    double w = width, h = height;
    {
        std::lock_guard<std::mutex> g(geometryLock_);
        // The picture size is stored even when the view has no size yet or is full screen, so a
        // later setFrame can place it.
        _frame = kp::Size{w, h};
    }
    kp::Size view = frame().size;
    double W = view.width, H = view.height;
    if (!(W > 0) || !(H > 0) || mFullScreen_.load()) return;
    kp::Rect r;
    // A picture of at most 320 x 240 in a larger view keeps its own size, with its corner placed
    // as if it were 320 x 240: in an 800 x 600 view the origin is (240, 180).
    bool small = w <= 320 && h <= 240 && W > w && H > h;
    if (small)
        r = kp::Rect((W - 320) / 2, (H - 240) / 2, w, h);
    else
        r = fitted(W, H, w, h);
    {
        std::lock_guard<std::mutex> g(geometryLock_);
        pictureOrigin_ = r.origin;
    }
    setRendererFrame(r);
    // Dots are re-shown only for small pictures, and the flags can only turn dots on here.
    if (small) showRecordDots();
}

void PlayView::setFrame(const kp::Rect& r) {
    kp::Layer::setFrame(r);
    int type = m_DrawType.load();
    double W = r.size.width, H = r.size.height;
    if (isEditorPage(type)) {
        // The picture is stretched over the whole view, in the view's own coordinates.
        setRendererFrame(kp::Rect(0, 0, W, H));
        kp::Size area = editSize();
        // In the area editor the edit size sets _wProp and _hProp to one ten-thousandth of its
        // width and height; 20000 x 10000 gives 2 and 1.
        if (type == PAGE_AREA_SET && area.width != 0 && area.height != 0) {
            _wProp = area.width / 10000;
            _hProp = area.height / 10000;
        }
        return;
    }
    if (!isViewingPage(type)) return;
    kp::Size pic = pictureSize();
    double w = pic.width, h = pic.height;
    bool full = mFullScreen_.load();
    kp::Rect pr;
    // Pictures of 320 x 240 or 320 x 180 stay at their own size, centred, when not full screen and
    // the view is larger; 320 x 180 in 800 x 600 lands at (240, 210). Anything else is fitted.
    if (w == 320 && h == 240 && !full && W > 320 && H > 240)
        pr = kp::Rect((W - 320) / 2, (H - 240) / 2, 320, 240);
    else if (w == 320 && h == 180 && !full && W > 320 && H > 180)
        pr = kp::Rect((W - 320) / 2, (H - 180) / 2, 320, 180);
    else
        pr = fitted(W, H, w, h);
    {
        std::lock_guard<std::mutex> g(geometryLock_);
        pictureOrigin_ = pr.origin;
    }
    setRendererFrame(pr);
}

void PlayView::setSize(kp::Size size) {
    KP_ASSERT_MAIN_THREAD("PlayView::setSize");
    // NaN, infinite or negative sides become 0; a zero side leaves the area editor's scale
    // unchanged in setFrame.
    if (!std::isfinite(size.width) || size.width < 0) size.width = 0;
    if (!std::isfinite(size.height) || size.height < 0) size.height = 0;
    {
        std::lock_guard<std::mutex> g(geometryLock_);
        editSize_ = size;
    }
    // Re-applies the current frame so the new edit size takes effect at once.
    setFrame(frame());
}

void PlayView::setFullScreen(bool on) { mFullScreen_.store(on); }

// --- status text ------------------------------------------------------------------------

void PlayView::setTxtLayerString(const std::string& utf8) {
    {
        std::lock_guard<std::mutex> g(textLock_);
        // An unchanged string causes no redraw. The layer's string is set under textLock_ on the
        // caller's thread; only the redraw request goes to the main thread.
        if (utf8 == txtString_) return;
        txtString_ = utf8;
        txtlayer_->setString(utf8);
    }
    std::weak_ptr<kp::TextLayer> weak = txtlayer_;
    runOnMain([weak] {
        if (auto t = weak.lock()) t->setNeedsDisplay();
    });
}

std::string PlayView::txtString() const {
    std::lock_guard<std::mutex> g(textLock_);
    return txtString_;
}

// --- pictures ---------------------------------------------------------------------------

bool PlayView::DrawImage(const void* bytes, int width, int height, unsigned format, unsigned type) {
    // One Show pending at a time: a stream arriving while the main thread is busy (a modal panel)
    // does not flood its queue.
    if (_isClear.load() && !showPending_.exchange(true)) {
        // The generation at request time travels with the queued Show, so a Clear in between
        // cancels it.
        uint64_t generation = generation_.load();
        std::weak_ptr<PlayView> weak = self();
        runOnMain([weak, generation] {
            if (auto v = weak.lock()) v->showIfCurrent(generation);
        });
    }
    auto d = _display();
    // Pictures are uploaded even while the layer is detached; without a Display the call returns
    // false.
    return d ? d->DrawImage(bytes, width, height, format, type) : false;
}

void PlayView::showIfCurrent(uint64_t generation) {
    // Cleared first, so a later DrawImage may queue another Show even when this one is cancelled.
    showPending_.store(false);
    // Requested before a Clear: that stream is gone, its Show must not bring the picture back.
    if (generation != generation_.load()) return;
    Show();
}

void PlayView::Show() {
    KP_ASSERT_MAIN_THREAD("PlayView::Show");
    bool attached = false;
    {
        std::lock_guard<std::mutex> g(mutex);
        // Attaches only while detached and not quitting, at index 1 among this view's sublayers;
        // DrawOther runs after the lock is released.
        if (_isClear.load() && !mQuit.load()) {
            if (auto d = _display()) {
                insertSublayer(d, 1);
                _isClear.store(false);
                attached = true;
            }
        }
    }
    if (attached) DrawOther();
}

void PlayView::Clear() {
    KP_ASSERT_MAIN_THREAD("PlayView::Clear");
    std::lock_guard<std::mutex> g(mutex);
    // Bumped even when already clear, so any Show queued earlier is cancelled.
    generation_.fetch_add(1);
    if (_isClear.load()) return;
    if (auto d = _display()) d->removeFromSuperlayer();
    _isClear.store(true);
}

// --- recording indicators ---------------------------------------------------------------

void PlayView::SetLocalRecordFlg(bool on) { m_blocalRecord.store(on); }
// These flags take effect only when placeCenter next places a small picture.
void PlayView::SetDevRecordFlg(bool on) { m_bDevRecord.store(on); }

// --- pointer input ----------------------------------------------------------------------

void PlayView::MouseDown(kp::Point p) {
    KP_ASSERT_MAIN_THREAD("PlayView::MouseDown");
    int type = m_DrawType.load();
    // On editor pages the press goes to the grid or area editor; elsewhere it only records the
    // pan's starting point.
    if (type == PAGE_MOTION_SET) return gridMouseDown(p);
    if (type == PAGE_AREA_SET) return areaMouseDown(p);
    _startPiont = p;
    _curPoint = p;
}

void PlayView::MouseDragged(kp::Point p) {
    KP_ASSERT_MAIN_THREAD("PlayView::MouseDragged");
    int type = m_DrawType.load();
    if (type == PAGE_MOTION_SET) return gridMouseDragged(p);
    if (type == PAGE_AREA_SET) return areaMouseDragged(p);
    if (!_isClear.load())
        if (auto d = _display()) d->Move(_curPoint, p);
    _curPoint = p;
}

void PlayView::MouseUp(kp::Point p) {
    KP_ASSERT_MAIN_THREAD("PlayView::MouseUp");
    int type = m_DrawType.load();
    if (type == PAGE_MOTION_SET) return gridMouseUp(p);
    if (type == PAGE_AREA_SET) return areaMouseUp(p);
}

void PlayView::ScrollWheel(kp::Point p, double deltaY) {
    KP_ASSERT_MAIN_THREAD("PlayView::ScrollWheel");
    // No zooming on editor pages or while cleared.
    if (isEditorPage(m_DrawType.load()) || _isClear.load()) return;
    auto d = _display();
    if (!d) return;
    kp::Point origin = pictureOrigin();
    // Subtracting the picture's origin moves the pointer into the picture layer's coordinates.
    kp::Point q{p.x - origin.x, p.y - origin.y};
    kp::Size size = d->bounds().size;
    // Over the black margins nothing happens.
    if (!(q.x >= 0 && q.y >= 0 && q.x <= size.width && q.y <= size.height)) return;
    // Each 100 units of deltaY add 1 to the factor: deltaY 10 gives 1.1 and deltaY -50 gives 0.5;
    // values at or below -90 end at Enlarge's 0.1 floor.
    d->Enlarge(static_cast<float>(1 + deltaY / 100), q);
}

}  // namespace plugin
}  // namespace kestrova
