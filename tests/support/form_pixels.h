// Where Form1's controls must stand on the screen, in pixels of the client
// area, at the dpi the tests use: 15 twips to the pixel at 96 dpi, 7.5 at 192.
// Written out by hand, so that a change of the layout table shows here.
#pragma once

#include <array>
#include <ostream>

#include "window/form_layout.h"

namespace kolvex::testing {

struct FormPixels {
  int dpi;
  int clientW, clientH;
  std::array<PixelRect, kControlCount> controls;  // in kControls order; out as placed in the client area
};

inline constexpr FormPixels kFormPixels[] = {
    {96, 177, 350,
     {{
         {0, 0, 177, 17},     // Label1
         {0, 32, 177, 129},   // Label2
         {0, 160, 177, 17},   // Command1
         {0, 184, 177, 153},  // Frame1
         {8, 200, 161, 129},  // out: 8,16 inside Frame1
         {0, 336, 177, 17},   // Label3
     }}},
    {192, 354, 700,
     {{
         {0, 0, 354, 34},
         {0, 64, 354, 258},
         {0, 320, 354, 34},
         {0, 368, 354, 306},
         {16, 400, 322, 258},  // 16,32 inside Frame1
         {0, 672, 354, 34},
     }}},
};

inline void PrintTo(const FormPixels& pixels, std::ostream* os) { *os << pixels.dpi << " dpi"; }

}  // namespace kolvex::testing
