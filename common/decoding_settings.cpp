// Reading and interpreting the decoding settings.
#include "common/decoding_settings.h"

#include "common/errors.h"
#include "common/settings.h"

namespace vesko {

namespace {
// Exactly one of value and error tells the outcome: a good number clears the old error, a bad one
// empties the value and keeps the message. Catching ActionError here lets the rest of the settings
// be read; the message is thrown again only when a getter such as Speed() is asked for the number.
void ReadInt(const std::string& text, std::optional<std::int32_t>& value, std::string& error) {
  try {
    value = StrictInt(text);
    error.clear();
  } catch (const ActionError& e) {
    value.reset();
    error = e.what();
  }
}
void ReadInt(WindowOps& w, Control field, std::optional<std::int32_t>& value, std::string& error) {
  ReadInt(w.Text(field), value, error);
}
}  // namespace

// Throws the message kept when the text was read, so a bad speed stops only an action that needs
// the number. MinPulse() and HysteresisThreshold() work the same way.
std::int32_t DecodingSettings::Speed() const {
  if (!speed_) throw ActionError(speedError_);
  return *speed_;
}

std::int32_t DecodingSettings::MinPulse() const {
  if (!minPulse_) throw ActionError(minPulseError_);
  return *minPulse_;
}

std::int32_t DecodingSettings::HysteresisThreshold() const {
  if (!threshold_) throw ActionError(thresholdError_);
  return *threshold_;
}

// Takes all settings in one pass. Edit6 and Edit13 are each read as a letter, as a number and as
// raw text: the flag and the number serve decoding, the text serves Description().
void DecodingSettings::Read(WindowOps& w) {
  speedAuto_ = LetterSetting(w, Control::Edit6, "A");
  ReadInt(w, Control::Edit6, speed_, speedError_);
  ReadInt(w, Control::Edit12, minPulse_, minPulseError_);
  recorderAnalog_ = LetterSetting(w, Control::Edit8, "A");
  formatP_ = LetterSetting(w, Control::Edit11, "P");
  halfRepair_ = LetterSetting(w, Control::Edit9, "S");
  twoRepair_ = LetterSetting(w, Control::Edit10, "+");
  // The first checked button wins, and with neither checked the method is Maxima.
  method_ = w.Checked(Control::RadioButton1)   ? PeriodMethod::Rising
            : w.Checked(Control::RadioButton2) ? PeriodMethod::Falling
                                               : PeriodMethod::Maxima;
  // The window yields only First or Last; the average of both channels that Description() can name
  // comes in through With().
  channel_ = w.Checked(Control::RadioButton4) ? ChannelChoice::First : ChannelChoice::Last;
  rescue_ = w.Checked(Control::CheckBox4);
  keepDamaged_ = w.Checked(Control::CheckBox5);
  speedText_ = w.Text(Control::Edit6);
  recorderText_ = w.Text(Control::Edit8);
  // Upper-cased already here, so "p" and "P" compare equal in operator==. The speed and recorder
  // texts stay as typed and are upper-cased only in Description().
  formatText_ = UpperAscii(w.Text(Control::Edit11));
  minPulseText_ = w.Text(Control::Edit12);
  halfText_ = w.Text(Control::Edit9);
  twoText_ = w.Text(Control::Edit10);
  thresholdText_ = w.Text(Control::Edit13);
  dcBlocker_ = w.Checked(Control::CheckBox1);
  noiseFilter_ = w.Checked(Control::CheckBox2);
  hysteresis_ = w.Checked(Control::CheckBox3);
  thresholdAuto_ = LetterSetting(w, Control::Edit13, "A");
  ReadInt(w, Control::Edit13, threshold_, thresholdError_);
}

// Rereads the window only when its version has moved on or the cache was never filled. The result
// refers to the cache itself, so a later call can change it under the caller; copy it to keep a
// snapshot.
const DecodingSettings& DecodingSettings::Current(DecodingSettings& cache, WindowOps& w) {
  // Taken before the read: if a field changed meanwhile, the stored version would be the older one
  // and the next call would read again.
  const std::uint64_t version = w.FieldsVersion();
  if (!cache.valid_ || cache.version_ != version) {
    cache.Read(w);
    cache.version_ = version;
    cache.valid_ = true;
  }
  return cache;
}

namespace {
const char* OnOffText(bool on) { return on ? " zap" : " vyp"; }
}  // namespace

// Lists only the members that are set, in a fixed order; a change with none set gives an empty
// text. Falling with a threshold of 500 gives "hrana sestupna, prah 500".
std::string DescribeChange(const SettingsChange& change) {
  std::string text;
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
  if (change.halfRepair) add(std::string("S") + OnOffText(*change.halfRepair));
  if (change.twoRepair) add(std::string("+") + OnOffText(*change.twoRepair));
  if (change.minPulse) add("min. pulz " + DecimalText(*change.minPulse));
  if (change.dcBlocker) add(std::string("bez ss slozky") + OnOffText(*change.dcBlocker));
  if (change.noiseFilter) add(std::string("filtr sumu") + OnOffText(*change.noiseFilter));
  if (change.hysteresis) add(std::string("hystereze") + OnOffText(*change.hysteresis));
  if (change.threshold) add("prah " + DecimalText(*change.threshold));
  return text;
}

// Reads afresh without a cache, and leaves the result not marked valid.
DecodingSettings DecodingSettings::Of(WindowOps& w) {
  DecodingSettings s;
  s.Read(w);
  return s;
}

// Works on a copy, and members not set in the change keep their values. Flag, number, error and
// text of a setting must move together, since operator== compares them all and Description() uses
// the texts.
DecodingSettings DecodingSettings::With(const SettingsChange& change) const {
  DecodingSettings s = *this;
  s.valid_ = false;  // no longer what the window shows
  if (change.method) s.method_ = *change.method;
  if (change.channel) s.channel_ = *change.channel;
  // The speed arrives as text and is parsed like a typed one: "a" or "A" turns the automatic speed
  // on, and a text that is no number leaves its error for Speed() to throw.
  if (change.speed) {
    s.speedText_ = *change.speed;
    s.speedAuto_ = UpperAscii(*change.speed) == "A";
    ReadInt(*change.speed, s.speed_, s.speedError_);
  }
  if (change.halfRepair) {
    s.halfRepair_ = *change.halfRepair;
    s.halfText_ = *change.halfRepair ? "S" : "";
  }
  if (change.twoRepair) {
    s.twoRepair_ = *change.twoRepair;
    s.twoText_ = *change.twoRepair ? "+" : "";
  }
  if (change.minPulse) {
    s.minPulse_ = *change.minPulse;
    s.minPulseError_.clear();
    s.minPulseText_ = DecimalText(*change.minPulse);
  }
  if (change.dcBlocker) s.dcBlocker_ = *change.dcBlocker;
  if (change.noiseFilter) s.noiseFilter_ = *change.noiseFilter;
  if (change.hysteresis) s.hysteresis_ = *change.hysteresis;
  // An explicit threshold ends the automatic one, and clearing the error drops what an earlier
  // unreadable field left.
  if (change.threshold) {
    s.thresholdText_ = DecimalText(*change.threshold);
    s.thresholdAuto_ = false;
    s.threshold_ = *change.threshold;
    s.thresholdError_.clear();
  }
  return s;
}

// Leaves out valid_ and version_, so a copy from With() that changes nothing still equals its
// source. Texts count as well as numbers: the same value typed differently compares unequal. A new
// setting must be added here too.
bool DecodingSettings::operator==(const DecodingSettings& o) const {
  return speedAuto_ == o.speedAuto_ && speed_ == o.speed_ && speedError_ == o.speedError_ &&
         minPulse_ == o.minPulse_ && minPulseError_ == o.minPulseError_ && recorderAnalog_ == o.recorderAnalog_ &&
         formatP_ == o.formatP_ && halfRepair_ == o.halfRepair_ && twoRepair_ == o.twoRepair_ &&
         method_ == o.method_ && channel_ == o.channel_ && rescue_ == o.rescue_ && dcBlocker_ == o.dcBlocker_ &&
         noiseFilter_ == o.noiseFilter_ && hysteresis_ == o.hysteresis_ && thresholdAuto_ == o.thresholdAuto_ &&
         threshold_ == o.threshold_ && thresholdError_ == o.thresholdError_ && keepDamaged_ == o.keepDamaged_ &&
         speedText_ == o.speedText_ && recorderText_ == o.recorderText_ && formatText_ == o.formatText_ &&
         minPulseText_ == o.minPulseText_ && halfText_ == o.halfText_ && twoText_ == o.twoText_ &&
         thresholdText_ == o.thresholdText_;
}

// Built mostly from the texts, so it can describe settings whose numbers did not parse, without
// throwing.
std::string DecodingSettings::Description() const {
  std::string text = "rychlost " + UpperAscii(speedText_) + ", magnetofon " + UpperAscii(recorderText_) + ", format " +
                     formatText_;
  text += method_ == PeriodMethod::Maxima    ? ", metoda maximem"
          : method_ == PeriodMethod::Falling ? ", hrana sestupna"
                                             : ", hrana vzestupna";
  text += channel_ == ChannelChoice::First  ? ", kanal levy"
          : channel_ == ChannelChoice::Last ? ", kanal pravy"
                                            : ", kanal prumer obou";
  const std::string minPulse = TrimBlanks(minPulseText_);
  // A blank or "0" minimum pulse is left out; the threshold likewise appears only with hysteresis
  // on.
  if (!minPulse.empty() && minPulse != "0") text += ", min. pulz " + minPulse;
  if (!TrimBlanks(halfText_).empty()) text += ", S zap";
  if (!TrimBlanks(twoText_).empty()) text += ", + zap";
  if (dcBlocker_) text += ", bez ss slozky zap";
  if (noiseFilter_) text += ", filtr sumu zap";
  if (hysteresis_) text += ", hystereze zap, prah " + thresholdText_;
  return text;
}

}  // namespace vesko
