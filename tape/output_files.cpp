// Output files.
#include "tape/output_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <optional>
#include <vector>

#include "common/errors.h"
#include "common/report.h"
#include "common/safe_files.h"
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
  if (DecodingSettings::Of(w).FormatIsKnown()) return true;
  w.ShowMessage(kBadFormatText);
  return false;
}

// A save writes a program read since the open, never what the arrays hold from before
// (another recording, a header that came back ER, a header without its data).
bool CheckProgram(const DecoderSession& s, WindowOps& w) {
  switch (s.Program.Loaded) {
    case LoadedProgram::Program: return true;
    case LoadedProgram::Nothing: w.ShowMessage(kNoProgramText); return false;
    case LoadedProgram::BadHeader:
      // A header read whole is kept as damaged (see SaveDamagedInWindow).
      if (!DamagedHeaderKept(s)) w.ShowMessage(kBadHeaderText);
      return false;
    case LoadedProgram::HeaderOnly: w.ShowMessage(kNoDataText); return false;
    case LoadedProgram::DamagedData: return false;
  }
  return false;
}

// The output folder, which the names the messages give are taken in.
int Dir(const DecoderSession& s) { return s.OutputFolder.Fd(); }

// Where a name of the window's saves lies: behind the folders typed before it
// ("games/NAME.xex"), inside the output folder. Each folder is taken without following a
// link and, with `make`, made where it is not there, as the files are made. Without a
// place, problem() says why.
class Place {
 public:
  Place(int top, const std::string& name, bool make) : dir_(top) {
    const std::size_t slash = name.rfind('/');
    leaf_ = slash == std::string::npos ? name : name.substr(slash + 1);
    if (slash == std::string::npos) return;
    if (name.front() == '/') {
      problem_ = kOutsideFolderText;
      return;
    }
    for (std::size_t from = 0; from <= slash;) {
      const std::size_t end = name.find('/', from);
      const std::string part = name.substr(from, end - from);
      from = end + 1;
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        problem_ = kOutsideFolderText;
        return;
      }
      if (make && ::mkdirat(dir_, part.c_str(), 0777) != 0 && errno != EEXIST) {
        problem_ = WriteFailureText(errno);
        return;
      }
      // O_PATH with O_NOFOLLOW takes a link as itself, which is no folder.
      const int fd = ::openat(dir_, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        problem_ = WriteFailureText(errno);
        return;
      }
      if (owned_ >= 0) ::close(owned_);
      owned_ = dir_ = fd;
    }
  }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place() {
    if (owned_ >= 0) ::close(owned_);
  }
  bool found() const { return problem_.empty(); }
  const std::string& problem() const { return problem_; }
  int dir() const { return dir_; }
  const std::string& leaf() const { return leaf_; }

 private:
  int dir_;
  int owned_ = -1;
  std::string leaf_, problem_;
};

// The bytes of the file `name` in the output folder, whatever it is; none when there is
// none to read.
std::vector<std::uint8_t> ReadWhole(const DecoderSession& s, const std::string& name) {
  std::vector<std::uint8_t> bytes;
  const Place place(Dir(s), name, false);
  if (!place.found()) return bytes;
  const int fd = ::openat(place.dir(), place.leaf().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return bytes;
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bytes.insert(bytes.end(), buf, buf + got);
  }
  ::close(fd);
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
    // The recording itself is never written over, whatever the answer: the save says so.
    // A folder typed before the name that is not there holds nothing to replace.
    const Place place(Dir(s), o.name, false);
    if (!place.found() || NameIsFile(place.dir(), place.leaf(), IdOfDescriptor(s.Rec.File.fd_))) continue;
    struct stat st {};
    if (::fstatat(place.dir(), place.leaf().c_str(), &st, 0) == 0 && ReadWhole(s, o.name) != o.bytes)
      changed.push_back(o.name);
  }
  if (changed.empty()) return true;
  const std::string question =
      changed.size() == 1 ? "Soubor " + changed[0] + " uz existuje. Prepsat?"
                          : "Soubory " + changed[0] + " a " + changed[1] + " uz existuji. Prepsat?";
  return w.Confirm(question);
}

std::string BaseName(DecoderSession& s, WindowOps& w) {
  if (!s.ReportMode) return TrimBlanks(w.Text(Control::Edit1));
  return s.Run.BaseName.empty() ? Uprav_jmeno(w.Text(Control::Edit1)) : s.Run.BaseName;
}

void PutWord(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

constexpr std::size_t kBaseNameLength = 8;

struct ProgramFile {
  const char* extension;
  std::vector<std::uint8_t> bytes;
};

// An end address outside the 16-bit space is refused before anything is written.
std::vector<std::uint8_t> XexBytes(const DecoderSession& s) {
  const int at = LayoutOf(s).fieldsAt;
  const std::uint16_t load = HeaderWord(s, at);
  const std::uint16_t length = HeaderWord(s, at + 2);
  const std::uint16_t run = HeaderWord(s, at + 4);
  const bool binary = s.Program.HeaderBytes[0] == kBinaryType;
  std::vector<std::uint8_t> out;
  if (binary) {
    const std::int32_t end = std::int32_t{load} + length - 1;
    if (end < 0 || end > 0xFFFF) ThrowRangeCheck();
    PutWord(out, 0xFFFF);
    PutWord(out, load);
    PutWord(out, static_cast<std::uint16_t>(end));
  }
  out.insert(out.end(), s.Program.DataBytes.begin(), s.Program.DataBytes.begin() + length);
  if (binary) {
    PutWord(out, kRunVectorLow);
    PutWord(out, kRunVectorHigh);
    PutWord(out, run);
  }
  return out;
}

// The header without its check byte: everything up to the run address.
std::vector<std::uint8_t> HlvBytes(const DecoderSession& s) {
  const int headerLength = LayoutOf(s).fieldsAt + 6;
  return std::vector<std::uint8_t>(s.Program.HeaderBytes.begin(), s.Program.HeaderBytes.begin() + headerLength);
}

std::vector<std::uint8_t> DatBytes(const DecoderSession& s) {
  const std::uint16_t length = HeaderWord(s, LayoutOf(s).fieldsAt + 2);
  return std::vector<std::uint8_t>(s.Program.DataBytes.begin(), s.Program.DataBytes.begin() + length);
}

std::string CannotWrite(const std::string& name, const std::string& reason) {
  return kCannotWriteText + name + ": " + reason;
}

// The bytes into a temporary beside `name` (in the folder `dir`, the output folder unless
// given; `shown` is the name the failure gives); false with the failure reported.
bool WriteTemp(DecoderSession& s, WindowOps& w, TempFile& file, const std::string& name,
               const std::vector<std::uint8_t>& bytes, int dir = -1, const std::string& shown = "") {
  // An empty file (DataLength 0) is written by not writing: the data pointer of an
  // empty vector may be null.
  if (file.Create(dir >= 0 ? dir : Dir(s), name) && (bytes.empty() || file.Write(bytes.data(), bytes.size())) &&
      file.Finish())
    return true;
  Report(s, w, CannotWrite(shown.empty() ? name : shown, WriteFailureText(file.error())));
  return false;
}

// The save of one file of the window's buttons: the whole file or nothing, replacing
// the file of that name (the entry, never a file a link points to), never the recording.
// The folders typed before the name are made. True when the file was written.
bool WriteWhole(DecoderSession& s, WindowOps& w, const std::string& name, const std::vector<std::uint8_t>& bytes) {
  const Place place(Dir(s), name, true);
  if (!place.found()) {
    Report(s, w, CannotWrite(name, place.problem()));
    return false;
  }
  if (NameIsFile(place.dir(), place.leaf(), IdOfDescriptor(s.Rec.File.fd_))) {
    Report(s, w, CannotWrite(name, kIsTheRecordingText));
    return false;
  }
  TempFile file;
  if (!WriteTemp(s, w, file, place.leaf(), bytes, place.dir(), name)) return false;
  if (!file.CommitReplacing()) {
    Report(s, w, CannotWrite(name, WriteFailureText(file.error())));
    return false;
  }
  // The file's name on the disk too.
  SyncFolder(place.dir());
  return true;
}

// The first name under which every file of the program (in `folder`, a prefix ending in
// "/" or empty) either is free or holds its bytes already: `first`, else the numbered
// names of `plain` this run has not used.
std::string FreeBaseName(const DecoderSession& s, const std::string& folder, const std::string& first,
                         const std::string& plain, const std::set<std::string>& used,
                         const std::vector<ProgramFile>& files) {
  const std::optional<FileId> recording = IdOfDescriptor(s.Rec.File.fd_);
  const auto usable = [&](const std::string& candidate) {
    for (const ProgramFile& f : files)
      if (StateOfName(Dir(s), folder + candidate + f.extension, f.bytes, recording) == NameState::Taken)
        return false;
    return true;
  };
  if (!used.contains(first) && usable(first)) return first;
  for (int n = 2;; ++n) {
    const std::string candidate = NumberedBaseName(plain, n);
    if (candidate != first && !used.contains(candidate) && usable(candidate)) return candidate;
  }
}

// Every file of the program under `folder` + a free name (see FreeBaseName), all of them
// or none; the name, or nothing with the failure reported.
std::optional<std::string> WriteAllOrNone(DecoderSession& s, WindowOps& w, const std::string& folder,
                                          const std::string& first, const std::string& plain,
                                          const std::set<std::string>& used, const std::vector<ProgramFile>& files) {
  const std::string name = FreeBaseName(s, folder, first, plain, used, files);
  const std::optional<FileId> recording = IdOfDescriptor(s.Rec.File.fd_);
  // Every file whole under its temporary name first: nothing takes its name until all are.
  std::vector<TempFile> temps(files.size());
  std::vector<bool> needed(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string fileName = folder + name + files[i].extension;
    needed[i] = StateOfName(Dir(s), fileName, files[i].bytes, recording) == NameState::Free;
    if (needed[i] && !WriteTemp(s, w, temps[i], fileName, files[i].bytes)) return std::nullopt;
  }
  // The files of this program already named go again when one cannot be: all or none.
  if (const auto failed = CommitAllNew(temps)) {
    Report(s, w, CannotWrite(folder + name + files[*failed].extension, WriteFailureText(temps[*failed].error())));
    return std::nullopt;
  }
  // The program's names on the disk, once for all its files.
  SyncFolder(Dir(s), folder);
  return name;
}

// The damaged programs' folder inside the output folder, made if it is not there. When it
// cannot be used, why: something else has its name (a link, another user's folder), or
// the system's reason for not making it.
std::optional<std::string> DamagedFolderProblem(const DecoderSession& s) {
  if (::mkdirat(Dir(s), kDamagedFolder, 0777) == 0) {
    SyncFolder(Dir(s));
    return std::nullopt;
  }
  if (errno != EEXIST) return SystemErrorText(errno);
  struct stat st {};
  if (::fstatat(Dir(s), kDamagedFolder, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
      st.st_uid == ::geteuid())
    return std::nullopt;
  return kDamagedFolderTakenText;
}

std::string DamagedPath(const std::string& file) { return std::string(kDamagedFolder) + "/" + file; }

// Where the last load's block broke, for the report: the first bad byte and the frame it
// was read at, or the check sum or the end of a block read whole.
std::string BreakText(const DecoderSession& s, std::size_t firstBad) {
  // A block read whole with a wrong sum; where its reads did not agree on all of it, the
  // first byte they did not agree on is the first bad one.
  const bool whole = s.Table.LastBlock.kind == BlockKind::Header || firstBad >= HeaderWord(s, LayoutOf(s).fieldsAt + 2);
  if (s.Table.LastBlockFound && s.Table.LastBlock.status == BlockStatus::Check && whole)
    return "chybna suma, blok konci na snimku " + DecimalText(s.Table.LastBlock.endFrame);
  const std::int32_t frame = s.Table.LastBlockFound && s.Table.LastBlock.errorFrame >= 0 ? s.Table.LastBlock.errorFrame : s.Decoder.CurrentSample;
  return "prvni chybny bajt " + DecimalText(static_cast<std::int64_t>(firstBad)) + " na snimku " + DecimalText(frame);
}

// The damaged files of the last loads: the header as read, and with `withData` the data
// read before the first bad byte.
std::vector<ProgramFile> DamagedFiles(const DecoderSession& s, bool withData) {
  std::vector<ProgramFile> files{{".hlv", HlvBytes(s)}};
  if (withData)
    files.push_back({".dat", std::vector<std::uint8_t>(s.Program.DataBytes.begin(), s.Program.DataBytes.begin() +
                                                                              static_cast<std::ptrdiff_t>(
                                                                                  DamagedDataBytes(s)))});
  return files;
}

}  // namespace

std::vector<std::string> CleanUpAfterKilledRun(int dir) {
  std::vector<std::string> lines;
  for (const std::string& folder : {std::string(), DamagedPath("")}) {
    const std::vector<std::string> removed =
        RemoveOwnTemporaries(dir, folder.empty() ? "." : kDamagedFolder);
    // The programs whose files the temporaries were, in name order, with the files missing.
    std::map<std::string, std::vector<std::string>> missing;
    for (const std::string& file : removed) {
      const std::filesystem::path path(file);
      const std::string extension = path.extension().string();
      if (extension != ".xex" && extension != ".hlv" && extension != ".dat") continue;
      struct stat st {};
      if (::fstatat(dir, (folder + file).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        missing[path.stem().string()].push_back(folder + file);
    }
    for (auto& [base, files] : missing) {
      bool some = false;
      for (const char* extension : {".xex", ".hlv", ".dat"}) {
        struct stat st {};
        some = some || ::fstatat(dir, (folder + base + extension).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      }
      if (!some) continue;  // nothing of it took its name: no part of it is there
      std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
        // In the order a program's files are: .xex, .hlv, .dat.
        const auto rank = [](const std::string& f) { return f.ends_with(".xex") ? 0 : f.ends_with(".hlv") ? 1 : 2; };
        return rank(a) < rank(b);
      });
      std::string list;
      for (const std::string& f : files) list += (list.empty() ? "" : ", ") + f;
      lines.push_back(kHalfSavedText + folder + base + kHalfSavedMiddle + list);
    }
  }
  return lines;
}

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

std::string RunFileBase(const std::string& nameField) {
  const std::string base = Uprav_jmeno(TrimBlanks(nameField));
  return base.empty() ? kNoNameBase : base;
}

std::string WriteFailureText(int err) {
  const std::string system = " (" + SystemErrorText(err) + ")";
  switch (err) {
    case ENOENT:
    case ENOTDIR: return kNoFolderText + system;
    case ENOSPC:
    case EDQUOT: return kDiskFullText + system;
    case EACCES:
    case EPERM:
    case EROFS: return kNoWriteRightText + system;
    default: return SystemErrorText(err);
  }
}

std::string NumberedBaseName(const std::string& base, int n) {
  const std::string suffix = std::to_string(n);
  return base.substr(0, kBaseNameLength - suffix.size()) + suffix;
}

namespace {

// The window's saves after a load that came back ER: the damaged files, once the user
// agrees, and never the program as if it were good. False when there is no damaged
// program to keep.
bool SaveDamagedInWindow(DecoderSession& s, WindowOps& w, std::vector<std::string>& written) {
  const bool data = s.Program.Loaded == LoadedProgram::DamagedData;
  if (!data && !(s.Program.Loaded == LoadedProgram::BadHeader && DamagedHeaderKept(s))) return false;
  const std::string base = TrimBlanks(w.Text(Control::Edit1));
  const std::vector<ProgramFile> files = DamagedFiles(s, data);
  std::vector<Output> outputs;
  std::string names;
  for (const ProgramFile& f : files) {
    outputs.push_back({DamagedPath(base + f.extension), f.bytes});
    names += (names.empty() ? "" : " a ") + outputs.back().name;
  }
  if (!w.Confirm(kDamagedQuestionText + names + "?")) return true;
  if (const auto problem = DamagedFolderProblem(s)) {
    Report(s, w, CannotWrite(outputs.front().name, *problem));
    return true;
  }
  if (!MayReplace(s, w, outputs)) return true;
  w.SetCursor(Cursor::HourGlass);
  for (const Output& o : outputs)
    if (WriteWhole(s, w, o.name, o.bytes)) written.push_back(o.name);
  w.SetCursor(Cursor::Default);
  return true;
}

}  // namespace

std::vector<std::string> SaveXexFile(DecoderSession& s, WindowOps& w) {
  std::vector<std::string> written;
  if (!CheckFormat(w) || SaveDamagedInWindow(s, w, written) || !CheckProgram(s, w)) return written;
  const std::string base = BaseName(s, w);
  const std::string name = base + ".xex";
  const std::vector<std::uint8_t> out = XexBytes(s);
  if (!MayReplace(s, w, {{name, out}})) return written;
  w.SetCursor(Cursor::HourGlass);
  if (WriteWhole(s, w, name, out)) written.push_back(name);
  w.SetCursor(Cursor::Default);
  return written;
}

std::vector<std::string> SaveRawFiles(DecoderSession& s, WindowOps& w) {
  std::vector<std::string> written;
  if (!CheckFormat(w) || SaveDamagedInWindow(s, w, written) || !CheckProgram(s, w)) return written;
  const std::string base = BaseName(s, w);
  const Output header{base + ".hlv", HlvBytes(s)};
  const Output data{base + ".dat", DatBytes(s)};
  if (!MayReplace(s, w, {header, data})) return written;
  w.SetCursor(Cursor::HourGlass);
  for (const Output* o : {&header, &data})
    if (WriteWhole(s, w, o->name, o->bytes)) written.push_back(o->name);
  w.SetCursor(Cursor::Default);
  return written;
}

void Button3Click(DecoderSession& s, WindowOps& w) { SaveXexFile(s, w); }

void Button4Click(DecoderSession& s, WindowOps& w) { SaveRawFiles(s, w); }

bool SaveProgram(DecoderSession& s, WindowOps& w) {
  if (!CheckFormat(w)) return false;
  w.SetCursor(Cursor::HourGlass);
  const std::string base = s.Run.BaseName;
  const auto done = [&](bool saved) {
    if (!saved) Report(s, w, kNotSavedText + base);
    w.SetCursor(Cursor::Default);
    return saved;
  };
  std::vector<ProgramFile> files;
  try {
    files.push_back({".xex", XexBytes(s)});
  } catch (const ActionError& e) {
    // A header that cannot be saved is this program's failure, not the run's end.
    Report(s, w, e.what());
    return done(false);
  }
  files.push_back({".hlv", HlvBytes(s)});
  files.push_back({".dat", DatBytes(s)});

  const std::optional<std::string> name =
      WriteAllOrNone(s, w, "", base, RunFileBase(w.Text(Control::Edit1)), s.Run.SavedNames, files);
  if (!name) return done(false);
  if (*name != base) Report(s, w, kNameTakenText + base + kNameTakenMiddle + *name);
  s.Run.BaseName = *name;
  return done(true);
}

std::vector<std::string> KeepApart(DecoderSession& s, WindowOps& w, const std::string& plain,
                                   const std::vector<ApartFile>& files) {
  const std::string folder = DamagedPath("");
  if (const auto problem = DamagedFolderProblem(s)) {
    Report(s, w, CannotWrite(DamagedPath(plain + files.front().suffix), *problem));
    Report(s, w, kNotSavedText + folder + plain);
    return {};
  }
  std::vector<ProgramFile> program;
  for (const ApartFile& f : files) program.push_back({f.suffix.c_str(), f.bytes});
  const std::optional<std::string> name = WriteAllOrNone(s, w, folder, plain, plain, s.Run.DamagedNames, program);
  if (!name) {
    Report(s, w, kNotSavedText + folder + plain);
    return {};
  }
  s.Run.DamagedNames.insert(*name);
  std::vector<std::string> written;
  for (const ApartFile& f : files) written.push_back(folder + *name + f.suffix);
  return written;
}

bool DamagedHeaderKept(const DecoderSession& s) {
  return s.Table.LastBlockFound && s.Table.LastBlock.kind == BlockKind::Header &&
         s.Table.LastBlock.status == BlockStatus::Check;
}

std::size_t DamagedDataBytes(const DecoderSession& s) {
  if (!s.Table.LastBlockFound || s.Table.LastBlock.kind != BlockKind::Data) return 0;
  const std::uint16_t length = HeaderWord(s, LayoutOf(s).fieldsAt + 2);
  return static_cast<std::size_t>(std::clamp<std::int64_t>(s.Table.LastBlock.length, 0, length));
}

bool SaveDamaged(DecoderSession& s, WindowOps& w, bool headerOnly) {
  const std::string plain = RunFileBase(w.Text(Control::Edit1));
  const std::vector<ProgramFile> files = DamagedFiles(s, !headerOnly);
  const std::string folder = DamagedPath("");
  if (const auto problem = DamagedFolderProblem(s)) {
    Report(s, w, CannotWrite(DamagedPath(plain + ".hlv"), *problem));
    Report(s, w, kNotSavedText + folder + plain);
    return false;
  }
  const std::optional<std::string> name = WriteAllOrNone(s, w, folder, plain, plain, s.Run.DamagedNames, files);
  if (!name) {
    Report(s, w, kNotSavedText + folder + plain);
    return false;
  }
  s.Run.DamagedNames.insert(*name);
  std::string written;
  s.Run.DamagedFiles.clear();
  for (const ProgramFile& f : files) {
    s.Run.DamagedFiles.push_back(folder + *name + f.extension);
    written += (written.empty() ? "" : ", ") + s.Run.DamagedFiles.back();
  }
  Report(s, w, kDamagedText + written + "; " + BreakText(s, DamagedDataBytes(s)));
  return true;
}

}  // namespace vesko
