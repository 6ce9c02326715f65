// The window's memory between starts, its manual and its answers.
#include "tape/window_memory.h"

#include <algorithm>

#include "common/settings.h"
#include "common/window_defaults.h"
#include "tape/automat.h"

namespace vesko {

namespace {

// The settings fields and their names.
constexpr std::pair<const char*, Control> kFields[] = {
    {"speed", Control::Edit6},       {"recorder", Control::Edit8},           {"format", Control::Edit11},
    {"min-pulse", Control::Edit12},  {"half-period-repair", Control::Edit9}, {"two-period-repair", Control::Edit10},
    {"threshold", Control::Edit13},
};

// The check boxes and their names.
constexpr std::pair<const char*, Control> kSwitches[] = {
    {"dc-blocker", Control::CheckBox1}, {"noise-filter", Control::CheckBox2}, {"hysteresis", Control::CheckBox3},
    {"rescue", Control::CheckBox4},     {"keep-damaged", Control::CheckBox5},
};

// The option frames: a name, and each choice with its button.
struct Choice {
  const char* value;
  Control button;
};
struct Frame {
  const char* name;
  std::vector<Choice> choices;
};
// The list is built on the first call and lives until the program ends, so the references handed
// out stay good. The choice texts double as the kept values: TakeSettings writes them and
// PictureOf compares against them, so renaming one makes an older kept value unknown.
const std::vector<Frame>& Frames() {
  static const std::vector<Frame> frames = {
      {"method", {{"rise", Control::RadioButton1}, {"fall", Control::RadioButton2}, {"max", Control::RadioButton3}}},
      {"channel", {{"first", Control::RadioButton4}, {"last", Control::RadioButton5}}},
  };
  return frames;
}

// The first entry of that name wins. The null pointer tells a missing name from a text kept empty,
// and the pointer leads into `kept`, so it may not outlive it.
const std::string* Kept(const KeptSettings& kept, const std::string& name) {
  for (const auto& [n, v] : kept)
    if (n == name) return &v;
  return nullptr;
}

}  // namespace

KeptSettings TakeSettings(WindowOps& w) {
  KeptSettings kept;
  for (const auto& [name, field] : kFields) kept.emplace_back(name, w.Text(field));
  // A frame gives an entry for its checked button; with none checked it leaves none, and PictureOf
  // then takes the design default.
  for (const Frame& f : Frames())
    for (const Choice& c : f.choices)
      if (w.Checked(c.button)) kept.emplace_back(f.name, c.value);
  for (const auto& [name, box] : kSwitches) kept.emplace_back(name, w.Checked(box) ? "1" : "0");
  return kept;
}

SettingsPicture PictureOf(const KeptSettings& kept) {
  SettingsPicture picture;
  for (const auto& [name, field] : kFields) {
    const std::string* value = Kept(kept, name);
    picture.texts.emplace_back(field, value ? *value : DefaultText(field));
  }
  for (const Frame& f : Frames()) {
    const std::string* value = Kept(kept, f.name);
    // A value outside the choices is treated as missing. Comparing it directly would uncheck the
    // whole frame.
    const bool known = value && std::any_of(f.choices.begin(), f.choices.end(),
                                            [&](const Choice& c) { return *value == c.value; });
    for (const Choice& c : f.choices) {
      const bool atStart = std::find(std::begin(kCheckedAtStart), std::end(kCheckedAtStart), c.button) !=
                           std::end(kCheckedAtStart);
      picture.checked.emplace_back(c.button, known ? *value == c.value : atStart);
    }
  }
  for (const auto& [name, box] : kSwitches) {
    const std::string* value = Kept(kept, name);
    // A check box goes on for exactly "1"; a missing name or another text leaves it off.
    picture.checked.emplace_back(box, value && *value == "1");
  }
  return picture;
}

std::vector<std::string> WithRecent(std::vector<std::string> recent, const std::string& path) {
  // The old place is removed before the insert, so a path opened again moves up: {b, a} with a
  // becomes {a, b}, and no other path is pushed out.
  recent.erase(std::remove(recent.begin(), recent.end(), path), recent.end());
  recent.insert(recent.begin(), path);
  if (recent.size() > kRecentFiles) recent.resize(kRecentFiles);
  return recent;
}

std::string DroppedSeveralText(std::size_t count) {
  return "Pretazenych souboru " + DecimalText(static_cast<std::int64_t>(count)) +
         ": otevren prvni, Vesko cte jednu nahravku najednou";
}

std::string ManualText(const std::string& readme) {
  const std::size_t from = readme.find("\n## Using Vesko\n");
  if (from == std::string::npos) return readme;
  const std::size_t to = readme.find("\n## Speed\n", from);
  // Both searches match the line break before a heading. With `from` 10 and `to` 50 the text is
  // characters 11 to 50: the break in front is skipped and the one before the next heading kept.
  return readme.substr(from + 1, to == std::string::npos ? std::string::npos : to - from);
}

CloseAnswer CloseQuery(DecoderSession& s, WindowOps& w) {
  if (!s.ReportMode) return CloseAnswer::Now;
  if (!w.Confirm(kCloseDuringRunText)) return CloseAnswer::Stay;
  // The stop is requested after the user agreed; an answer of no leaves the run untouched.
  Button8Click(s, w);
  return CloseAnswer::AfterTheRun;
}

}  // namespace vesko
