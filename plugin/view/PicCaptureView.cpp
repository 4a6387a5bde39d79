/*
 * Shows a snapshot's bytes in a window that is reused across calls, and saves those bytes on
 * request. PicCaptureView copies the bytes into a shared read-only buffer. ShowPic decodes that
 * buffer for display and hands the same buffer to its MyNsImageView, which keeps it for the save
 * command. The image view's right-click menu runs a save panel whose callback writes the buffer
 * through writeSnapshot. The callback holds its own reference, so the bytes outlive a later
 * SetPicData.
 */
#include "view/PicCaptureView.h"

#include "internal.h"

#include <kp/main_thread.h>
#include <kp/text.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrova {
namespace plugin {

namespace {

constexpr unsigned kCaptureStyle = kp::kWindowStyleTitled | kp::kWindowStyleClosable | kp::kWindowStyleTexturedBackground;
const char* const kSaveTitle = "Save Other...";

// Gives up the file half written: a "saved" snapshot is either the whole picture or nothing.
bool discard(int fd, const std::string& path, const char* what, int err) {
    // fd -1 means the descriptor is already closed (the close-failure case); the partial file is
    // unlinked in every case.
    if (fd >= 0) close(fd);
    unlink(path.c_str());
    PLUGIN_LOG("snapshot not saved: %s %s: %s\n", what, path.c_str(), std::strerror(err));
    return false;
}

}  // namespace

// --- the image view ---------------------------------------------------------------------

MyNsImageView::MyNsImageView(const kp::Rect& frame) : kp::ImageView(frame) { setWantsLayer(true); }

std::shared_ptr<MyNsImageView> MyNsImageView::create(const kp::Rect& frame) {
    KP_ASSERT_MAIN_THREAD("MyNsImageView::create");
    return std::make_shared<MyNsImageView>(frame);
}

void MyNsImageView::SetPicData(PictureBytes data) { m_pData = std::move(data); }

void MyNsImageView::rightMouseUp(const kp::Event&) {
    KP_ASSERT_MAIN_THREAD("MyNsImageView::rightMouseUp");
    std::weak_ptr<MyNsImageView> weak;
    // The menu action holds only a weak pointer, so choosing it after the view is gone does
    // nothing; if no shared_ptr owns the view, the pointer stays empty and the item never saves.
    if (auto s = weak_from_this().lock()) weak = std::static_pointer_cast<MyNsImageView>(s);
    auto menu = std::make_shared<kp::Menu>(kSaveTitle);
    menu->addItem(kSaveTitle, [weak] {
        if (auto v = weak.lock()) v->SavePic();
    });
    setMenu(menu);
}

void MyNsImageView::SavePic() {
    KP_ASSERT_MAIN_THREAD("MyNsImageView::SavePic");
    auto panel = std::make_shared<kp::SavePanel>();
    panel->setNameFieldStringValue("");
    panel->setMessage("Choose the path to save the document");
    panel->setAllowedFileTypes({"jpg"});
    panel->setAllowsOtherFileTypes(true);
    panel->setExtensionHidden(true);
    panel->setCanCreateDirectories(true);
    std::shared_ptr<kp::Window> sheetWindow;
    if (kp::Window* w = window()) sheetWindow = w->shared_from_this();
    std::weak_ptr<kp::SavePanel> weakPanel = panel;
    // Copies the shared pointer, not the bytes, so a save in progress keeps the picture that was
    // set when it started.
    PictureBytes data = m_pData;
    panel->beginSheetModalForWindow(sheetWindow, [weakPanel, data](int response) {
        auto p = weakPanel.lock();
        // Cancel, a panel already gone, or no data all end without writing.
        if (response != kp::kModalResponseOK || !p || !data) return;
        std::string chosen = p->path();
        auto ascii = kp::utf8ToAscii(chosen);
        // A path that does not convert to non-empty ASCII is logged and skipped.
        if (!ascii || ascii->empty()) {
            PLUGIN_LOG("snapshot not saved: the path %s is not ASCII\n", chosen.c_str());
            return;
        }
        writeSnapshot(*ascii, *data);
    });
}

bool MyNsImageView::writeSnapshot(const std::string& path, const std::vector<uint8_t>& data) {
    // Mode 0666 is narrowed by the process umask; O_TRUNC overwrites an existing file.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        PLUGIN_LOG("snapshot not saved: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        // Interrupted writes are retried; a write of zero bytes is reported as no space rather
        // than looping forever.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return discard(fd, path, "cannot write", errno);
        if (n == 0) return discard(fd, path, "short write to", ENOSPC);
        done += static_cast<size_t>(n);
    }
    // A failed close can mean buffered data was lost, so the file is removed then too.
    if (close(fd) != 0) return discard(-1, path, "cannot close", errno);
    return true;
}

// --- the window -------------------------------------------------------------------------

PicCaptureView::PicCaptureView() = default;

std::shared_ptr<PicCaptureView> PicCaptureView::create() {
    KP_ASSERT_MAIN_THREAD("PicCaptureView::create");
    return std::make_shared<PicCaptureView>();
}

PicCaptureView::~PicCaptureView() {
    // The content view is detached before closing, so the window no longer refers to this view.
    if (wnd_) {
        wnd_->setContentView(nullptr);
        wnd_->close();
    }
}

void PicCaptureView::SetPicData(const char* bytes, int length) {
    // A null pointer or a non-positive length clears the data; ShowPic then shows no picture and
    // logs.
    if (!bytes || length <= 0) {
        m_pData = nullptr;
        return;
    }
    m_pData = std::make_shared<const std::vector<uint8_t>>(reinterpret_cast<const uint8_t*>(bytes),
                                                           reinterpret_cast<const uint8_t*>(bytes) + length);
}

void PicCaptureView::ShowPic() {
    KP_ASSERT_MAIN_THREAD("PicCaptureView::ShowPic");
    // Created on the first call and reused by later ones; the level puts it one below pop-up
    // menus.
    if (!wnd_) wnd_ = kp::Window::create(kp::Rect(100, 120, 1200, 800), kCaptureStyle, kp::Backing::Buffered, true);
    wnd_->setLevel(kp::windowLevelForKey(kp::WindowLevelKey::PopUpMenu) - 1);
    wnd_->setOpaque(true);
    wnd_->setTitle("Capture Show");
    wnd_->setBackgroundColor(kp::Color::rgb(0.5, 0.5, 0.5, 1));
    setFrame(kp::Rect(0, 0, 1200, 800));
    // The content view is set to this view first and replaced by the image view at the end.
    if (auto self = weak_from_this().lock()) wnd_->setContentView(self);
    wnd_->makeKeyAndOrderFront();

    kp::Rect f = wnd_->frame();
    if (!imageView_)
        imageView_ = MyNsImageView::create(kp::Rect(f.origin.x, f.origin.y + 40, f.size.width, f.size.height - 30));
    imageView_->SetPicData(m_pData);
    std::shared_ptr<kp::ImageData> image;
    // fromBytes decodes the camera's bytes; a null buffer or undecodable data leaves image null,
    // and this only logs.
    if (m_pData) image = kp::ImageData::fromBytes(m_pData->data(), m_pData->size());
    if (image) {
        image->setSize(imageView_->frame().size);
        imageView_->setImage(image);
    } else {
        PLUGIN_LOG("snapshot: the picture cannot be shown\n");
    }
    wnd_->setContentView(imageView_);
}

}  // namespace plugin
}  // namespace kestrova
