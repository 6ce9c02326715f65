// The settings overlay.
#include "common/settings_overlay.h"

#include "common/settings.h"

namespace vesko {

namespace {
const char* OnOff(bool on) { return on ? " zap" : " vyp"; }
}  // namespace

// Goes through the fields in a fixed order and skips those not set, so equal changes read the same
// and an empty change gives "".
std::string DescribeChange(const SettingsChange& change) {
  std::string text;
  // The comma goes before each part but the first: minPulse 3 with threshold 812 gives "min. pulz
  // 3, prah 812".
  const auto add = [&](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
  if (change.method)
    add(*change.method == PeriodMethod::Rising    ? "hrana vzestupna"
        : *change.method == PeriodMethod::Falling ? "hrana sestupna"
                                                  : "metoda maximem");
  if (change.channel)
    add(*change.channel == ChannelChoice::First  ? "kanal levy"
        : *change.channel == ChannelChoice::Last ? "kanal pravy"
                                                 : "kanal prumer obou");
  if (change.speed) add("rychlost " + *change.speed);
  // OnOff brings its own leading blank, so true gives "S zap" and false "S vyp".
  if (change.halfRepair) add(std::string("S") + OnOff(*change.halfRepair));
  if (change.twoRepair) add(std::string("+") + OnOff(*change.twoRepair));
  if (change.minPulse) add("min. pulz " + DecimalText(*change.minPulse));
  if (change.dcBlocker) add(std::string("bez ss slozky") + OnOff(*change.dcBlocker));
  if (change.noiseFilter) add(std::string("filtr sumu") + OnOff(*change.noiseFilter));
  if (change.hysteresis) add(std::string("hystereze") + OnOff(*change.hysteresis));
  if (change.threshold) add("prah " + DecimalText(*change.threshold));
  return text;
}

// Numbers and switches are turned back into the text a field would hold, since readers parse field
// text. A setting that is not set breaks out of the switch to the base window's answer.
std::string SettingsOverlay::Text(Control c) {
  switch (c) {
    case Control::Edit6:
      if (change_.speed) return *change_.speed;
      break;
    case Control::Edit9:
      // A repair set to false answers "", hiding an "S" that stands in the base window's field.
      if (change_.halfRepair) return *change_.halfRepair ? "S" : "";
      break;
    case Control::Edit10:
      if (change_.twoRepair) return *change_.twoRepair ? "+" : "";
      break;
    case Control::Edit12:
      if (change_.minPulse) return DecimalText(*change_.minPulse);
      break;
    case Control::Edit13:
      if (change_.threshold) return DecimalText(*change_.threshold);
      break;
    default:
      break;
  }
  return base_.Text(c);
}

bool SettingsOverlay::Checked(Control c) {
  switch (c) {
    case Control::RadioButton1:
    case Control::RadioButton2:
    case Control::RadioButton3:
      // One method answers for all three buttons together, so exactly one reads as checked;
      // passing any of them through could show the base window's choice beside it.
      if (change_.method) {
        const PeriodMethod m = *change_.method;
        return c == (m == PeriodMethod::Rising    ? Control::RadioButton1
                     : m == PeriodMethod::Falling ? Control::RadioButton2
                                                  : Control::RadioButton3);
      }
      break;
    case Control::RadioButton4:
      // First checks only this button and Last only RadioButton5. The remaining choice passes both
      // tests, so both read as checked, which asks for the mean of the channels.
      if (change_.channel) return *change_.channel != ChannelChoice::Last;
      break;
    case Control::RadioButton5:
      if (change_.channel) return *change_.channel != ChannelChoice::First;
      break;
    case Control::CheckBox1:
      // The condition asks whether a value is set, not whether it is true: a set false unchecks
      // the box even when the base window has it checked.
      if (change_.dcBlocker) return *change_.dcBlocker;
      break;
    case Control::CheckBox2:
      if (change_.noiseFilter) return *change_.noiseFilter;
      break;
    case Control::CheckBox3:
      if (change_.hysteresis) return *change_.hysteresis;
      break;
    default:
      break;
  }
  return base_.Checked(c);
}

}  // namespace vesko
