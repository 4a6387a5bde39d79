// The video view: the layer the player puts into the plug-in's layer tree. It holds the picture
// layer (Display) while pictures are shown, a one-line status text in its lower-left corner and,
// on the editor pages, the layers of the motion-grid or alarm-rectangle editor. It places the
// picture inside itself and turns pointer input into pan and zoom (viewing pages) or editing.
//
// Coordinates are the view's own: points, origin lower left, y upward.
//
// Threads (each function says which may call it):
// - "any thread": safe from the media session's threads, the controller's threads and the main
//   thread. They never wait for the main thread; layer-tree work they cause is handed to it.
// - "main thread": layer-tree edits, placement, pointer input and the editors.
//
// Locks: `mutex` (the picture lock) guards attaching and detaching the picture layer; a renderer's
// context lock may be taken inside it, nothing else (internal.h).
#pragma once

#include "internal.h"
#include "view/Display.h"

#include <kp/geometry.h>
#include <kp/layer.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestrova {
namespace plugin {

class PlayView : public kp::Layer {
public:
    // Limits of the motion grid (the row words and their bits) and the alarm rectangles.
    static constexpr int kMaxGridRows = 20;
    static constexpr int kMaxGridColumns = 16;
    static constexpr int kAreaCount = 4;
    static constexpr int kMinAreaPoints = 10;

    // `init`: black background following its superlayer's size, the status text, the picture
    // layer (made, not attached), draw type PAGE_NONE, picture size 1280 x 720. Main thread.
    static std::shared_ptr<PlayView> create();
    PlayView();  // for make_shared; use create()
    // `dealloc`: mQuit first, then the editor layers go. Queued work finds the view gone.
    ~PlayView() override;

    // The picture layer. Any thread.
    std::shared_ptr<Display> _display() const;

    // --- draw type (the page) ---
    // Main thread. Equal type: nothing. Leaving an editor page tears its editor down (alarm
    // rectangles saved first); entering one builds it; PAGE_NONE forgets the editing-area size.
    void setMDrawType(int type);
    int mDrawType() const { return m_DrawType.load(); }  // any thread

    // --- placement ---
    // Any thread (the session thread, when the decoder reports a new picture size). Hands the size
    // to the main thread, which places the picture there (only on PAGE_LIVE and PAGE_PLAYBACK).
    // Non-positive sizes are ignored.
    void setCenterScreen(int width, int height);
    // Main thread (also called by autoresizing). Takes the frame and re-places the picture.
    void setFrame(const kp::Rect& r) override;
    // Main thread. The editing area's size in points (editor pages); re-runs setFrame.
    void setSize(kp::Size size);
    // Main thread. In full screen every picture size is fitted to the view.
    void setFullScreen(bool on);
    bool mFullScreen() const { return mFullScreen_.load(); }  // any thread

    // Any thread: the picture size last reported (1280 x 720 until then), the origin of the picture
    // inside the view on the viewing pages, the editing area given by setSize.
    kp::Size pictureSize() const;
    kp::Point pictureOrigin() const;
    kp::Size editSize() const;

    // --- status text ---
    // Any thread. A text different from the one shown replaces it; the layer is redrawn on the
    // main thread. The same text again changes nothing.
    void setTxtLayerString(const std::string& utf8);
    std::string txtString() const;  // any thread
    std::shared_ptr<kp::TextLayer> txtlayer() const { return txtlayer_; }

    // --- pictures ---
    // Session thread (any thread). While no picture is shown, asks the main thread once for Show
    // (at most one pending request; one made before a Clear never attaches afterwards). Then the
    // picture goes to the renderer at once; returns the renderer's result.
    bool DrawImage(const void* bytes, int width, int height, unsigned format, unsigned type);
    // Main thread. Attaches the picture layer above the status text (unless it is attached or the
    // view is going), and lays the editor out.
    void Show();
    // Main thread. Detaches the picture layer; a Show already requested will not attach it.
    void Clear();
    bool isClear() const { return _isClear.load(); }  // any thread

    // --- recording indicators ---
    // Any thread: store the flags the placement uses to show the dots again. The caller switches the
    // dots themselves with _display()->setMyRecord / setDevRecord (any thread too).
    void SetLocalRecordFlg(bool on);
    void SetDevRecordFlg(bool on);
    bool localRecordFlg() const { return m_blocalRecord.load(); }
    bool devRecordFlg() const { return m_bDevRecord.load(); }

    // --- pointer input (main thread; points in the view's coordinates) ---
    // Viewing pages: a drag pans the picture, a scroll over the picture zooms by 1 + deltaY / 100.
    // Editor pages: the grid selection or the rectangle gestures.
    void MouseDown(kp::Point p);
    void MouseDragged(kp::Point p);
    void MouseUp(kp::Point p);
    void ScrollWheel(kp::Point p, double deltaY);

    // --- area editor ---
    // Motion grid. SetMotion/GetMotion: the 20 row words (word 0 = top row, bit c = column c from
    // the left). Main thread.
    void SetMotion(const int16_t words[kMaxGridRows]);
    int GetMotion(int16_t words[kMaxGridRows]) const;  // returns 20
    // Any thread (the control session reports the grid size). The camera's row count sets the
    // number of columns (1..16), its column count the number of rows (1..20); a text that is not
    // such a number keeps the previous size. A built grid is rebuilt on the main thread.
    void SetMotionRow(const char* text);
    void SetMotionCol(const char* text);
    int GetMotionRow() const;  // the number of rows; any thread
    int numWidth() const { return m_numWidth.load(); }    // columns; any thread
    int numHeight() const { return m_numHeight.load(); }  // rows; any thread
    // Main thread. 1: exclusive selection (the cells under a selection end unmarked, all others
    // marked); anything else: a selection toggles its cells.
    void SetCheckedOut(int n);
    int checkedOut() const { return m_checkedout; }

    // Alarm rectangles in ten-thousandths of the editing area, origin lower left; a rectangle of
    // zero size is an empty slot. Main thread.
    void SetAreas(const kp::Rect areas[kAreaCount], int count);
    int GetAreas(kp::Rect areas[kAreaCount]) const;  // returns 4
    // Main thread. Removes the layers of the first n table entries.
    void ClearAreas(int n);
    // Main thread ("DelRect"): removes every selected alarm rectangle; nothing on the grid page.
    void DeleteAreaSelected();
    // Main thread, alarm editor: the slot holding that layer, or -1; the first empty slot, or -1.
    int CheckHitArea(const std::shared_ptr<kp::Layer>& layer) const;
    int FindSpaceArea() const;
    // Main thread: lays out the built editor (run by Show).
    void DrawOther();

    // Editor state for tests and the script API (main thread).
    // The editor's layers: grid cells row by row from the bottom (rows x columns, then the
    // selection rectangle), or the 4 alarm slots (null when empty). Empty without an editor.
    std::vector<std::shared_ptr<kp::Layer>> editorLayers() const;
    bool editorBuilt() const;
    double wProp() const { return _wProp; }
    double hProp() const { return _hProp; }

private:
    std::shared_ptr<PlayView> self();
    void placeCenter(int width, int height);  // main thread: the placement of setCenterScreen
    void showIfCurrent(uint64_t generation);  // main thread: a Show requested by DrawImage
    void showRecordDots();
    void setRendererFrame(const kp::Rect& r);

    // Editors (AreaEditor.cpp), main thread.
    void buildGrid();
    void teardownGrid();
    void layoutGrid();
    void paintGrid();
    bool cellMarked(int row, int column) const;
    void setCell(int row, int column, bool marked);
    void gridMouseDown(kp::Point p);
    void gridMouseDragged(kp::Point p);
    void gridMouseUp(kp::Point p);
    void buildAreas();
    void teardownAreas();
    void drawAreas(int count);
    bool ensureScale();
    std::shared_ptr<kp::Layer> newAreaLayer(const kp::Rect& frame);
    void areaMouseDown(kp::Point p);
    void areaMouseDragged(kp::Point p);
    void areaMouseUp(kp::Point p);
    void gridSizeChanged();

    // Picture layer and attachment.
    mutable std::mutex displayLock_;  // guards display_ (the `_display` property)
    std::shared_ptr<Display> display_;
    std::mutex mutex;  // the picture lock: _isClear with attaching and detaching
    std::atomic<bool> _isClear{true};
    std::atomic<bool> mQuit{false};
    std::atomic<bool> showPending_{false};
    std::atomic<uint64_t> generation_{0};

    std::shared_ptr<kp::TextLayer> txtlayer_;
    mutable std::mutex textLock_;
    std::string txtString_;  // guarded by textLock_

    std::atomic<int> m_DrawType{PAGE_NONE};
    mutable std::mutex geometryLock_;  // the three sizes below
    kp::Size _frame{1280, 720};        // picture size
    kp::Point pictureOrigin_;          // viewing pages: where the picture sits
    kp::Size editSize_;                // editor pages: the editing area
    std::atomic<bool> mFullScreen_{false};
    std::atomic<bool> m_blocalRecord{false};
    std::atomic<bool> m_bDevRecord{false};

    kp::Color _borderColor{0, 0, 1, 1};
    kp::Color _layerColor{1, 0, 0, 0.3};
    kp::Color _aplaColor{0, 0, 0, 0};

    // Editor state (main thread, except the grid size).
    std::vector<std::shared_ptr<kp::Layer>> _areaLayer;  // the built editor's table
    bool gridBuilt_ = false, areasBuilt_ = false;
    bool areasShown_ = false;  // the stored rectangles were drawn since the editor was built
    int gridRows_ = 0, gridCols_ = 0;  // the size the built grid was made for
    int _layerCnt = kAreaCount;
    int _curlayer = -1;
    int _drawMode = 0;  // 0 none, 1 drawing, 2 moving, 3 resizing
    bool _islayerMove = false;
    kp::Point _startPiont, _curPoint;
    double _wProp = 0, _hProp = 0;
    std::array<int16_t, kMaxGridRows> _sR{};
    std::array<kp::Rect, kAreaCount> _sA{};
    int m_checkedout = 0;
    std::atomic<int> m_numWidth{10};
    std::atomic<int> m_numHeight{10};
};

}  // namespace plugin
}  // namespace kestrova
