// Reading and interpreting the decoding settings.
#include "common/decoding_settings.h"

#include "common/errors.h"
#include "common/settings.h"

namespace vesko {

namespace {
// Leaves either a value or an error text, never both. A failed conversion is stored rather than
// thrown, so one bad field does not keep Read from going on to the others; only ActionError is
// held back this way.
void ReadInt(WindowOps& w, Control field, std::optional<std::int32_t>& value, std::string& error) {
  try {
    value = IntSetting(w, field);
    error.clear();
  } catch (const ActionError& e) {
    value.reset();
    error = e.what();
  }
}
}  // namespace

// Needs a Read first: before one, the optional is empty and the error thrown has no text. The
// other two number accessors work alike.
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

void DecodingSettings::Read(WindowOps& w) {
  speedAuto_ = LetterSetting(w, Control::Edit6, "A");
  // The field was just read as a letter too. If "A" does not convert, that only stores an error,
  // so ask SpeedIsAuto before Speed.
  ReadInt(w, Control::Edit6, speed_, speedError_);
  ReadInt(w, Control::Edit12, minPulse_, minPulseError_);
  recorderAnalog_ = LetterSetting(w, Control::Edit8, "A");
  formatP_ = LetterSetting(w, Control::Edit11, "P");
  halfRepair_ = LetterSetting(w, Control::Edit9, "S");
  twoRepair_ = LetterSetting(w, Control::Edit10, "+");
  method_ = w.Checked(Control::RadioButton1)   ? PeriodMethod::Rising
            : w.Checked(Control::RadioButton2) ? PeriodMethod::Falling
                                               : PeriodMethod::Maxima;
  const bool first = w.Checked(Control::RadioButton4);
  // Both needs the two buttons together; RadioButton5 without RadioButton4 still gives Last.
  channel_ = first && w.Checked(Control::RadioButton5) ? ChannelChoice::Both
             : first                                    ? ChannelChoice::First
                                                        : ChannelChoice::Last;
  dcBlocker_ = w.Checked(Control::CheckBox1);
  noiseFilter_ = w.Checked(Control::CheckBox2);
  hysteresis_ = w.Checked(Control::CheckBox3);
  thresholdAuto_ = LetterSetting(w, Control::Edit13, "A");
  ReadInt(w, Control::Edit13, threshold_, thresholdError_);
}

const DecodingSettings& DecodingSettings::Current(DecodingSettings& cache, WindowOps& w) {
  const std::uint64_t version = w.FieldsVersion();
  // valid_ forces the first read even if the window's count is 0, which version_ starts with. The
  // count is stored only after Read returns.
  if (!cache.valid_ || cache.version_ != version) {
    cache.Read(w);
    cache.version_ = version;
    cache.valid_ = true;
  }
  return cache;
}

}  // namespace vesko
