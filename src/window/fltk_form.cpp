#include "window/fltk_form.h"

#include "kolvex_icon.h"
#include "window/form_controller.h"


#include <FL/Enumerations.H>
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Menu_Item.H>
#include <FL/Fl_RGB_Image.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Editor.H>
#include <FL/fl_ask.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include <X11/Xatom.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace kolvex {
namespace {

// The window manager may ask whether the program still answers
// (_NET_WM_PING, in WM_PROTOCOLS beside FLTK's WM_DELETE_WINDOW): it does,
// from the event loop and from the run's pauses between chunks alike.
int AnswerPing(int event) {
  if (event != 0 || !fl_xevent || fl_xevent->type != ClientMessage) return 0;
  const Atom ping = XInternAtom(fl_display, "_NET_WM_PING", False);
  XClientMessageEvent reply = fl_xevent->xclient;
  if (reply.message_type != XInternAtom(fl_display, "WM_PROTOCOLS", False) || static_cast<Atom>(reply.data.l[0]) != ping)
    return 0;
  const ::Window root = RootWindow(fl_display, DefaultScreen(fl_display));
  reply.window = root;
  XSendEvent(fl_display, root, False, SubstructureNotifyMask | SubstructureRedirectMask,
             reinterpret_cast<XEvent*>(&reply));
  XFlush(fl_display);
  return 1;
}

void AnswerPings(::Window window) {
  if (!fl_display || !window) return;
  Atom protocols[] = {XInternAtom(fl_display, "WM_DELETE_WINDOW", False), XInternAtom(fl_display, "_NET_WM_PING", False)};
  XSetWMProtocols(fl_display, window, protocols, 2);
  // The window manager needs the program's pid with a ping.
  const long pid = static_cast<long>(getpid());
  XChangeProperty(fl_display, window, XInternAtom(fl_display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  static bool added = false;
  if (!added) Fl::add_handler(AnswerPing);
  added = true;
}

// A button that Enter presses too, when it has the focus.
class PushButton final : public Fl_Button {
 public:
  using Fl_Button::Fl_Button;
  int handle(int event) override {
    if (event == FL_KEYBOARD && Fl::focus() == this &&
        (Fl::event_key() == FL_Enter || Fl::event_key() == FL_KP_Enter)) {
      do_callback();
      return 1;
    }
    return Fl_Button::handle(event);
  }
};

// The output box: Tab moves the focus on instead of typing a tab.
class TextBox final : public Fl_Text_Editor {
 public:
  using Fl_Text_Editor::Fl_Text_Editor;
  int handle(int event) override {
    if (event == FL_KEYBOARD && Fl::event_key() == FL_Tab && !(Fl::event_state() & (FL_CTRL | FL_ALT))) return 0;
    return Fl_Text_Editor::handle(event);
  }
  // Scrolls so that the last line stands on the last row that shows whole.
  // (FLTK's own scroll to the insert position counts a row that shows only
  // in part, and leaves an empty row below the last line.)
  void ShowLastLine() {
    if (mMaxsize <= 0) return;
    const int rows = text_area.h / mMaxsize;  // rows that show whole
    const int lines = count_lines(0, buffer()->length(), true) + 1;
    scroll(lines > rows ? lines - rows + 1 : 1, 0);
  }
};

// A group box: an etched frame with its caption set into the top edge.
class CaptionFrame final : public Fl_Group {
 public:
  using Fl_Group::Fl_Group;
  void draw() override {
    fl_font(labelfont(), labelsize());
    int captionW = 0, captionH = 0;
    fl_measure(label(), captionW, captionH, 0);
    const int lineY = y() + captionH / 2;
    fl_color(color());
    fl_rectf(x(), y(), w(), h());
    fl_draw_box(FL_ENGRAVED_FRAME, x(), lineY, w(), h() - (lineY - y()), color());
    const int pad = labelsize() / 4;
    const int captionX = x() + labelsize() / 2;
    fl_color(color());
    fl_rectf(captionX, y(), captionW + 2 * pad, captionH);
    fl_color(labelcolor());
    fl_draw(label(), captionX + pad, y(), captionW, captionH, FL_ALIGN_LEFT | FL_ALIGN_INSIDE, nullptr, 0);
    draw_children();
  }
};

}  // namespace

// Form1's window: a right-click anywhere on it, Shift+F10 or the Menu key
// opens the context menu.
class FltkForm1::Window final : public Fl_Double_Window {
 public:
  Window(int w, int h, FltkForm1& form) : Fl_Double_Window(w, h), form_(form) {}
  void show() override {
    Fl_Double_Window::show();
    AnswerPings(fl_xid(this));
  }
  int handle(int event) override {
    if (event == FL_PUSH && Fl::event_button() == FL_RIGHT_MOUSE) {
      form_.ShowContextMenu(Fl::event_x(), Fl::event_y());
      return 1;
    }
    if ((event == FL_KEYBOARD || event == FL_SHORTCUT) &&
        (Fl::event_key() == FL_Menu || (Fl::event_key() == FL_F + 10 && (Fl::event_state() & FL_SHIFT)))) {
      const Fl_Widget* at = Fl::focus() && Fl::focus()->window() == this ? Fl::focus() : this;
      form_.ShowContextMenu(at == this ? 0 : at->x(), at == this ? 0 : at->y() + at->h() / 2, true);
      return 1;
    }
    return Fl_Double_Window::handle(event);
  }

 private:
  FltkForm1& form_;
};

namespace {

// The log's CR LF line ends become plain lines in out, and back.
std::string ToShown(std::string_view log) {
  std::string shown;
  shown.reserve(log.size());
  for (size_t i = 0; i < log.size(); ++i)
    if (!(log[i] == '\r' && i + 1 < log.size() && log[i + 1] == '\n')) shown += log[i];
  return shown;
}

std::string FromShown(const char* shown) {
  std::string log;
  for (const char* c = shown; *c; ++c) {
    if (*c == '\n') log += '\r';
    log += *c;
  }
  return log;
}

// Breaks each paragraph of `text` at spaces into lines of about `width`
// characters; the message box does not wrap by itself.
std::string Wrapped(std::string_view text, size_t width = 64) {
  std::string out;
  size_t column = 0;
  while (!text.empty()) {
    size_t end = text.find_first_of(" \n");
    std::string_view word = text.substr(0, end);
    if (column > 0 && column + 1 + word.size() > width) {
      out += '\n';
      column = 0;
    } else if (column > 0) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    if (end == std::string_view::npos) break;
    if (text[end] == '\n') {
      out += '\n';
      column = 0;
    }
    text.remove_prefix(end + 1);
  }
  return out;
}

// Drops the clicks, keys and closes that queued up while a run held the
// window.
void DropQueuedInput() {
  if (!fl_display) return;
  XSync(fl_display, False);
  XEvent event;
  while (XCheckMaskEvent(fl_display, ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask, &event)) {
  }
  // A close the window manager asked for meanwhile; any other message of
  // its kind goes back, in its order.
  const Atom protocols = XInternAtom(fl_display, "WM_PROTOCOLS", False);
  const Atom close = XInternAtom(fl_display, "WM_DELETE_WINDOW", False);
  std::vector<XEvent> others;
  while (XCheckTypedEvent(fl_display, ClientMessage, &event))
    if (event.xclient.message_type != protocols || static_cast<Atom>(event.xclient.data.l[0]) != close)
      others.push_back(event);
  for (auto it = others.rbegin(); it != others.rend(); ++it) XPutBackEvent(fl_display, &*it);
}

// While a run holds the window it answers the system (draws, timers) but
// takes no input: every event passes here first, also the keys FLTK hands
// straight to the focused output box and a close from the window manager.
int DropInputWhileBusy(int event, Fl_Window* window) {
  switch (event) {
    case FL_PUSH:
    case FL_RELEASE:
    case FL_DRAG:
    case FL_KEYBOARD:
    case FL_KEYUP:
    case FL_SHORTCUT:
    case FL_MOUSEWHEEL:
    case FL_PASTE:
    case FL_DND_ENTER:
    case FL_DND_DRAG:
    case FL_DND_RELEASE:
    case FL_CLOSE: return 1;
    default: return Fl::handle_(event, window);
  }
}

}  // namespace

// What the controller asks of the FLTK window.
class FltkForm1::View final : public Form1View {
 public:
  explicit View(FltkForm1& form) : form_(form) {}
  std::string OutText() override { return form_.LogText(); }
  void ShowOut(const std::string& text) override {
    form_.buffer_->text(ToShown(text).c_str());
    // The newest line in view.
    form_.out()->insert_position(form_.buffer_->length());
    static_cast<TextBox*>(form_.out())->ShowLastLine();
    Fl::flush();  // let the player see each step; input waits for the end
  }
  void SetBusy(bool busy) override {
    Fl::event_dispatch(busy ? DropInputWhileBusy : nullptr);
    form_.window()->cursor(busy ? FL_CURSOR_WAIT : FL_CURSOR_DEFAULT);
    Fl::flush();
  }
  void ShowProgress(const std::string& title, int) override {
    form_.window()->copy_label(title.c_str());
    Fl::flush();
  }
  void KeepAnswering() override { Fl::check(); }  // the window drops input while busy
  void DropQueuedInput() override { kolvex::DropQueuedInput(); }
  void ShowFailure(std::string_view message, const std::string& what) override { form_.ReportFailure(message, what); }

 private:
  FltkForm1& form_;
};

FltkForm1::FltkForm1(int dpi, std::function<std::string()> gameFolder, FileSystemFactory createFileSystem)
    : dpi_(dpi),
      view_(std::make_unique<View>(*this)),
      controller_(std::make_unique<Form1Controller>(*view_, std::move(gameFolder), std::move(createFileSystem))) {
  window_ = new Window(TwipsToPixels(kForm1.width, dpi), TwipsToPixels(kForm1.height, dpi), *this);
  window_->copy_label(std::string(kForm1.text).c_str());
  window_->xclass("kolvex-installer");
  // The program's own icon, the same as the exe's (res/kolvex-icon.txt).
  static Fl_RGB_Image icon(kIconRgba, kIconSize, kIconSize, 4);
  window_->icon(&icon);
  // Escape does nothing, as on Windows: it would close the window, and the
  // log with it. Closing it by its title bar (or the window manager) ends
  // the program.
  window_->callback(
      [](Fl_Widget* window, void* self) {
        if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) return;
        if (static_cast<FltkForm1*>(self)->controller_->busy()) return;  // not while a run is at work
        window->hide();
      },
      this);

  // The form's own controls in table order; a frame takes the controls
  // that name it as their parent, placed inside it.
  for (int i = 0; i < kControlCount; ++i) {
    if (!kControls[i].parent.empty()) continue;
    Fl_Widget* widget = Build(i);
    if (kControls[i].kind == ControlKind::kFrame) {
      auto* frame = static_cast<Fl_Group*>(widget);
      for (int c = 0; c < kControlCount; ++c)
        if (kControls[c].parent == kControls[i].name) Build(c);
      frame->end();
    }
  }
  window_->end();
  window_->size_range(window_->w(), window_->h(), window_->w(), window_->h());
}

Fl_Widget* FltkForm1::Build(int index) {
  const ControlSpec& entry = kControls[index];
  const int font = FontPixels(dpi_);
  const PixelRect r = ClientPixelsOf(index, dpi_);
  Fl_Widget* widget = nullptr;
  switch (entry.kind) {
    case ControlKind::kLabel: {
      auto* box = new Fl_Box(r.x, r.y, r.w, r.h);
      box->align(FL_ALIGN_INSIDE | FL_ALIGN_TOP | (entry.align == TextAlign::kLeft ? FL_ALIGN_LEFT | FL_ALIGN_WRAP : 0));
      widget = box;
      break;
    }
    case ControlKind::kButton: {
      auto* button = new PushButton(r.x, r.y, r.w, r.h);
      button->callback([](Fl_Widget*, void* self) { static_cast<FltkForm1*>(self)->Press(); }, this);
      widget = button;
      break;
    }
    case ControlKind::kFrame:
      widget = new CaptionFrame(r.x, r.y, r.w, r.h);
      widget->align(FL_ALIGN_INSIDE | FL_ALIGN_TOP_LEFT);  // drawn by the frame itself
      break;
    case ControlKind::kTextBox: {
      buffer_ = new Fl_Text_Buffer();
      auto* editor = new TextBox(r.x, r.y, r.w, r.h);
      editor->buffer(buffer_);
      editor->box(FL_DOWN_BOX);
      editor->textfont(FL_HELVETICA);
      editor->textsize(font);
      editor->wrap_mode(Fl_Text_Display::WRAP_AT_BOUNDS, 0);
      editor->scrollbar_align(FL_ALIGN_RIGHT);
      editor->scrollbar_width(TwipsToPixels(255, dpi_));
      editor->cursor_style(Fl_Text_Display::SIMPLE_CURSOR);
      widget = editor;
      break;
    }
    case ControlKind::kForm: break;
  }
  if (entry.kind != ControlKind::kTextBox) widget->copy_label(std::string(entry.text).c_str());
  widget->labelfont(FL_HELVETICA);
  widget->labelsize(font);
  controls_[index] = widget;
  return widget;
}

FltkForm1::~FltkForm1() {
  delete window_;  // deletes its widgets
  delete buffer_;
}

Fl_Text_Editor* FltkForm1::out() const { return static_cast<Fl_Text_Editor*>(controls_[kOut]); }

std::string FltkForm1::LogText() const {
  char* shown = buffer_->text();
  std::string log = FromShown(shown);
  std::free(shown);
  return log;
}

void FltkForm1::Press() { controller_->Install(); }

void FltkForm1::Uninstall() { controller_->Uninstall(); }

void FltkForm1::AskUninstall() {
  if (controller_->busy()) return;
  fl_message_title(std::string(kFailureTitle).c_str());
  fl_message_font(FL_HELVETICA, FontPixels(dpi_));
  if (fl_choice("%s", "No", "Yes", nullptr, Wrapped(kUninstallQuestion).c_str()) == 1) Uninstall();
}

void FltkForm1::ShowContextMenu(int x, int y, bool fromKeyboard) {
  if (controller_->busy()) return;
  const std::string item(kUninstallItem);
  Fl_Menu_Item items[] = {{item.c_str(), 0, nullptr, nullptr, 0, 0, FL_HELVETICA, FontPixels(dpi_), 0},
                          {nullptr, 0, nullptr, nullptr, 0, 0, 0, 0, 0}};
  // Opened from the keyboard, the first item is selected, so that Enter
  // chooses it.
  const Fl_Menu_Item* picked = items->popup(x, y, nullptr, fromKeyboard ? &items[0] : nullptr);
  if (picked == &items[0]) AskUninstall();
}

void FltkForm1::ReportFailure(std::string_view failureMessage, const std::string& what) {
  Fl::flush();
  fl_message_title(std::string(kFailureTitle).c_str());
  fl_message_font(FL_HELVETICA, FontPixels(dpi_));
  fl_alert("%s", Wrapped(std::string(failureMessage) + "\n\n" + what).c_str());
  // The program ends once the box is closed.
  exitCode_ = 1;
  while (Fl_Window* open = Fl::first_window()) open->hide();
}

int DesktopDpi() {
  fl_open_display();
  const char* value = XGetDefault(fl_display, "Xft", "dpi");
  if (value) {
    double dpi = std::atof(value);
    if (dpi >= 48 && dpi <= 960) return static_cast<int>(dpi + 0.5);
  }
  return 96;
}

}  // namespace kolvex
