// Output files.
#include "tape/output_files.h"


#include <cstdio>
#include <filesystem>
#include <vector>

#include "common/errors.h"
#include "common/report.h"
#include "common/settings.h"
#include "tape/header_load.h"

namespace vesko {

// ".xex" of a BlockType 3 program (N data bytes, words low byte first):
//
//   0       FF FF           binary-load marker
//   2       LoadAddress
//   4       LoadAddress + N - 1
//   6       N data bytes
//   6 + N   E0 02  E1 02    a segment at 0x02E0..0x02E1 holding
//   10 + N  RunAddress      the run address
//
// Any other BlockType: the N data bytes alone.

namespace {

constexpr std::uint8_t kBinaryType = 3;
constexpr std::uint16_t kRunVectorLow = 0x02E0;
constexpr std::uint16_t kRunVectorHigh = 0x02E1;

bool CheckFormat(WindowOps& w) {
  const std::string format = UpperAscii(w.Text(Control::Edit11));
  if (format == "R" || format == "P") return true;
  w.ShowMessage(kBadFormatText);
  return false;
}

// A save writes a program read since the open, never what the arrays hold from before
// (another recording, a header that came back ER, a header without its data).
bool CheckProgram(const DecoderSession& s, WindowOps& w) {
  switch (s.Loaded) {
    case LoadedProgram::Program: return true;
    case LoadedProgram::Nothing: w.ShowMessage(kNoProgramText); return false;
    case LoadedProgram::BadHeader: w.ShowMessage(kBadHeaderText); return false;
    case LoadedProgram::HeaderOnly: w.ShowMessage(kNoDataText); return false;
  }
  return false;
}

std::vector<std::uint8_t> ReadWhole(const std::string& name) {
  std::vector<std::uint8_t> bytes;
  if (std::FILE* f = std::fopen(name.c_str(), "rb")) {
    std::uint8_t buf[65536];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + got);
    std::fclose(f);
  }
  return bytes;
}

struct Output {
  std::string name;
  std::vector<std::uint8_t> bytes;
};

// A save the user asked for replaces a file that is there only when the user says so;
// one that already holds these very bytes loses nothing and is not asked about.
bool MayReplace(const DecoderSession& s, WindowOps& w, const std::vector<Output>& outputs) {
  if (s.ReportMode) return true;
  std::vector<std::string> changed;
  for (const Output& o : outputs) {
    std::error_code ec;
    if (std::filesystem::exists(o.name, ec) && ReadWhole(o.name) != o.bytes) changed.push_back(o.name);
  }
  if (changed.empty()) return true;
  const std::string question =
      changed.size() == 1 ? "Soubor " + changed[0] + " uz existuje. Prepsat?"
                          : "Soubory " + changed[0] + " a " + changed[1] + " uz existuji. Prepsat?";
  return w.Confirm(question);
}

std::string BaseName(DecoderSession& s, WindowOps& w) {
  if (!s.ReportMode) return TrimBlanks(w.Text(Control::Edit1));
  return s.RunBaseName.empty() ? Uprav_jmeno(w.Text(Control::Edit1)) : s.RunBaseName;
}

void PutWord(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Writes the whole file or nothing: the bytes go to a temporary file beside it that
// replaces the old file only once it is complete, so a failed save never leaves a
// half-written file or spoils the one that was there.
void WriteWhole(DecoderSession& s, WindowOps& w, const std::string& name,
                const std::vector<std::uint8_t>& bytes) {
  const std::string temp = name + ".vesko-tmp";
  bool ok = false;
  if (std::FILE* f = std::fopen(temp.c_str(), "wb")) {
    // An empty file (DataLength 0) is written by not writing: the data pointer of an
    // empty vector may be null, which fwrite must not be given.
    ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    ok = (std::fclose(f) == 0) && ok;
    ok = ok && std::rename(temp.c_str(), name.c_str()) == 0;
    if (!ok) std::remove(temp.c_str());
  }
  if (!ok) Report(s, w, kCannotWriteText + name);
}

}  // namespace

std::string Uprav_jmeno(const std::string& text) {
  const std::string upper = UpperAscii(TrimBlanks(text));
  std::string name;
  for (char ch : upper) {
    const auto c = static_cast<std::uint8_t>(ch);
    if (c == 0x20 || c == 0xA0) {
      name += '_';
    } else if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      name += ch;
    } else if ((c >= 0xB0 && c <= 0xB9) || (c >= 0xC1 && c <= 0xDA) || (c >= 0xE1 && c <= 0xFA)) {
      name += static_cast<char>(c - 0x80);
    }
  }
  return name.substr(0, 8);
}

void Button3Click(DecoderSession& s, WindowOps& w) {
  if (!CheckFormat(w) || !CheckProgram(s, w)) return;
  const std::string base = BaseName(s, w);
  const int at = LayoutOf(s).fieldsAt;
  const std::uint16_t load = HeaderWord(s, at);
  const std::uint16_t length = HeaderWord(s, at + 2);
  const std::uint16_t run = HeaderWord(s, at + 4);
  const bool binary = s.HeaderBytes[0] == kBinaryType;

  std::vector<std::uint8_t> out;
  if (binary) {
    // An end address outside the 16-bit space is refused before anything is written.
    const std::int32_t end = std::int32_t{load} + length - 1;
    if (end < 0 || end > 0xFFFF) ThrowRangeCheck();
    PutWord(out, 0xFFFF);
    PutWord(out, load);
    PutWord(out, static_cast<std::uint16_t>(end));
  }
  out.insert(out.end(), s.DataBytes.begin(), s.DataBytes.begin() + length);
  if (binary) {
    PutWord(out, kRunVectorLow);
    PutWord(out, kRunVectorHigh);
    PutWord(out, run);
  }
  const std::string name = base + ".xex";
  if (!MayReplace(s, w, {{name, out}})) return;
  w.SetCursor(Cursor::HourGlass);
  WriteWhole(s, w, name, out);
  w.SetCursor(Cursor::Default);
}

void Button4Click(DecoderSession& s, WindowOps& w) {
  if (!CheckFormat(w) || !CheckProgram(s, w)) return;
  const std::string base = BaseName(s, w);
  const int at = LayoutOf(s).fieldsAt;
  const std::uint16_t length = HeaderWord(s, at + 2);
  // The header without its check byte: everything up to the run address.
  const int headerLength = at + 6;
  const Output header{base + ".hlv", std::vector<std::uint8_t>(s.HeaderBytes.begin(),
                                                                s.HeaderBytes.begin() + headerLength)};
  const Output data{base + ".dat",
                    std::vector<std::uint8_t>(s.DataBytes.begin(), s.DataBytes.begin() + length)};
  if (!MayReplace(s, w, {header, data})) return;
  w.SetCursor(Cursor::HourGlass);
  WriteWhole(s, w, header.name, header.bytes);
  WriteWhole(s, w, data.name, data.bytes);
  w.SetCursor(Cursor::Default);
}

}  // namespace vesko
