// The window's design defaults, in one place: the Qt window, the headless window of
// vesko-auto (and so its options), and the test window all start from these.
#pragma once

#include <string>

#include "common/window_ops.h"

namespace vesko {

inline constexpr const char* kWindowTitle = "Vesko";

// The settings fields that do not start empty.
struct FieldDefault {
  Control field;
  const char* text;
};
inline constexpr FieldDefault kFieldDefaults[] = {
    {Control::Edit6, "A"},   // speed: measured from each leader
    {Control::Edit8, "A"},   // recorder: analog
    {Control::Edit11, "R"},  // format
    {Control::Edit12, "0"},  // minimum pulse
    {Control::Edit13, "A"},  // hysteresis threshold: follows the signal's level
};

// The option buttons checked at start, one of each frame; every check box starts off.
inline constexpr Control kCheckedAtStart[] = {Control::RadioButton1, Control::RadioButton5};

// A field's text at start ("" for the fields not listed).
inline std::string DefaultText(Control field) {
  for (const FieldDefault& d : kFieldDefaults)
    if (d.field == field) return d.text;
  return "";
}

}  // namespace vesko
