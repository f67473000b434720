// The installer window Form1 as data: every control's name, kind, place and
// size in twips, and its text. Both front ends (Win32 and FLTK) build the
// window from this table and nothing else.
#pragma once

#include <array>
#include <string_view>

namespace kolvex {

enum class ControlKind { kForm, kLabel, kButton, kFrame, kTextBox };
enum class TextAlign { kLeft, kCenter };

struct ControlSpec {
  std::string_view name;
  ControlKind kind;
  // Twips, from the top left of the client area; for `out`, of Frame1.
  int left, top, width, height;
  std::string_view text;
  TextAlign align;
  std::string_view parent;  // the control it sits in; empty: the form itself
};

inline constexpr std::string_view kNotice =
    "This installer will make a backup of altered files, and then add lines to the techtree.tt, gui_global.spr and "
    "weapon.spr files."
    "                                                                                     "
    "Make sure that this installer is in your Armada 2 directory, or else this won't work.";
static_assert(kNotice.size() == 297, "the notice is one text of 297 characters");

// Title of the boxes the window shows: a failed run, the uninstall question.
inline constexpr std::string_view kFailureTitle = "Kolvex Mod Installer";

// Form1's context menu (a right-click on the form, Shift+F10, the Menu key;
// on Windows also the window menu) has this one item, which asks first.
inline constexpr std::string_view kUninstallItem = "Uninstall the mod\u2026";
inline constexpr std::string_view kUninstallQuestion =
    "Remove the Kolvex mod's lines from the four game files? Everything else in them is kept.";

// The form itself: its width and height are those of the client area; the
// window system chooses where it goes.
inline constexpr ControlSpec kForm1 = {"Form1", ControlKind::kForm, 0, 0, 2655, 5250, "Form1", TextAlign::kLeft, {}};

enum ControlIndex { kLabel1, kLabel2, kCommand1, kFrame1, kOut, kLabel3, kControlCount };

inline constexpr std::array<ControlSpec, kControlCount> kControls = {{
    {"Label1", ControlKind::kLabel, 0, 0, 2655, 255, "Kolvex Mod Installer", TextAlign::kCenter, {}},
    {"Label2", ControlKind::kLabel, 0, 480, 2655, 1935, kNotice, TextAlign::kLeft, {}},
    {"Command1", ControlKind::kButton, 0, 2400, 2655, 255, "Begin Install", TextAlign::kCenter, {}},
    {"Frame1", ControlKind::kFrame, 0, 2760, 2655, 2295, "Output:", TextAlign::kLeft, {}},
    {"out", ControlKind::kTextBox, 120, 240, 2415, 1935, "", TextAlign::kLeft, "Frame1"},
    {"Label3", ControlKind::kLabel, 0, 5040, 2655, 255, "Mod Installer by Dembrel41", TextAlign::kCenter, {}},
}};

inline constexpr int kTwipsPerInch = 1440;

// Twips to pixels at `dpi`, rounded to the nearest pixel (15 twips make one
// pixel at 96 dpi).
constexpr int TwipsToPixels(int twips, int dpi) { return (twips * dpi + kTwipsPerInch / 2) / kTwipsPerInch; }

// A control's rectangle in pixels at `dpi`, relative to its parent.
struct PixelRect {
  int x, y, w, h;
};
constexpr PixelRect PixelsOf(const ControlSpec& entry, int dpi) {
  return {TwipsToPixels(entry.left, dpi), TwipsToPixels(entry.top, dpi), TwipsToPixels(entry.width, dpi),
          TwipsToPixels(entry.height, dpi)};
}

// A control's rectangle in pixels at `dpi`, relative to the client area: a
// control inside another is placed from that one's corner.
constexpr PixelRect ClientPixelsOf(int index, int dpi) {
  PixelRect r = PixelsOf(kControls[index], dpi);
  for (const ControlSpec& parent : kControls) {
    if (!kControls[index].parent.empty() && parent.name == kControls[index].parent) {
      const PixelRect p = ClientPixelsOf(static_cast<int>(&parent - kControls.data()), dpi);
      r.x += p.x;
      r.y += p.y;
    }
  }
  return r;
}

// The classic dialog font is 8 points; in pixels at `dpi`.
inline constexpr int kFontPoints = 8;
constexpr int FontPixels(int dpi) { return (kFontPoints * dpi + 36) / 72; }

static_assert(TwipsToPixels(kForm1.width, 96) == 177 && TwipsToPixels(kForm1.height, 96) == 350);
static_assert(PixelsOf(kControls[kOut], 96).x == 8 && PixelsOf(kControls[kOut], 96).w == 161);
static_assert(ClientPixelsOf(kOut, 96).y == 184 + 16);

}  // namespace kolvex
