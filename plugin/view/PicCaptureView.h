// The snapshot window: a camera's snapshot picture shown in a window of its own ("Capture Show"),
// with a context menu "Save Other..." that saves the camera's bytes unchanged to a file the user
// chooses. The controller keeps at most one PicCaptureView and makes a new one per snapshot.
//
// Threads: main thread only, except MyNsImageView::writeSnapshot (any thread).
#pragma once

#include <kp/ui.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kestrova {
namespace plugin {

using PictureBytes = std::shared_ptr<const std::vector<uint8_t>>;

// The image view filling the window; it offers the save command.
class MyNsImageView : public kp::ImageView {
public:
    // A layer-backed image view without data.
    static std::shared_ptr<MyNsImageView> create(const kp::Rect& frame);
    explicit MyNsImageView(const kp::Rect& frame);  // for make_shared; use create()

    // Keeps the picture bytes for saving.
    void SetPicData(PictureBytes data);
    PictureBytes picData() const { return m_pData; }

    // Runs the save panel as a sheet on this view's window: empty name, message "Choose the path
    // to save the document", type "jpg" with other types allowed, extension hidden, new folders
    // allowed. On OK the bytes are written to the chosen path (ASCII paths only).
    void SavePic();
    // The first right click installs the context menu "Save Other..."; the platform shows it on
    // the next presses.
    void rightMouseUp(const kp::Event& e) override;

    // Writes the bytes to path, created or truncated. Any failure (open, a failed or short write,
    // close) removes the file and logs; returns whether the whole picture was written. Any thread.
    static bool writeSnapshot(const std::string& path, const std::vector<uint8_t>& data);

private:
    PictureBytes m_pData;
};

class PicCaptureView : public kp::View {
public:
    // `init`: no window, no image view, no data.
    static std::shared_ptr<PicCaptureView> create();
    PicCaptureView();  // for make_shared; use create()
    // `dealloc`: the window is closed.
    ~PicCaptureView() override;

    // A copy of the picture bytes (a JPEG as the camera sent it). Null or non-positive: no data.
    void SetPicData(const char* bytes, int length);
    // Makes the window on first use ((100, 120), 1200 x 800, titled "Capture Show", just below
    // pop-up menus) and shows the picture at about the window's size.
    void ShowPic();

    std::shared_ptr<kp::Window> m_wndPicShow() const { return wnd_; }
    std::shared_ptr<MyNsImageView> pviewBackground() const { return imageView_; }
    PictureBytes picData() const { return m_pData; }

private:
    std::shared_ptr<kp::Window> wnd_;
    std::shared_ptr<MyNsImageView> imageView_;
    PictureBytes m_pData;
};

}  // namespace plugin
}  // namespace kestrova
