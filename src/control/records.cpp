#include "control/records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

#include "base/fileio.h"
#include "base/timetext.h"
#include "control/csv.h"
#include "metrics/gate.h"

namespace control {
namespace {

const csv::Record kSettlementHeader = {"TrxID",      "TicketId",   "Date",        "CardName",   "CardNumber",
                                       "AmountRate", "AmountFine", "AmountTotal", "Settlement", "CodeIdentifier"};
const csv::Record kGateOutHeader = {"GateID", "TrxID", "Settlement",  "CardType",   "CardNumber", "PlateNumber",
                                    "Date",   "QR",    "ParkingRate", "AmountFine", "AmountTotal"};

csv::Record Fields(const SettlementData& d) {
  return {d.TrxId,      d.TicketId,   d.Date,        d.PaymentCardName, d.PaymentCardNumber,
          d.AmountRate, d.AmountFine, d.AmountTotal, d.Settlement,      d.CodeIdentifier};
}

csv::Record Fields(const GateOutData& d) {
  return {d.GateId, d.TrxId, d.Settlement,  d.PaymentcardType, d.PaymentcardNumber, d.PlateNumber,
          d.Date,   d.Qr,    d.ParkingRate, d.AmountFine,      d.AmountTotal};
}

using base::CloseChecked;
using base::Folder;
using base::MkdirAll;
using base::PathError;
using base::SyncFolder;
using base::WriteAll;

// Appends one record (and the header first when the file is new) and syncs it. A failed write
// is cut back off, so the file never ends in half a row; a new file that failed is removed, so
// the next append starts it again with its header.
base::Error AppendRecord(const std::string& path, const csv::Record& header, const csv::Record& row,
                         const std::function<void()>& beforeRow = {}) {
  bool created = true;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC, 0644);
  }
  if (fd < 0) return PathError("open", path, errno);
  struct stat st {};
  (void)::fstat(fd, &st);
  // An empty file is one whose creator ended before its first write: it still needs its header.
  const bool fresh = created || st.st_size == 0;
  std::string bytes = fresh ? csv::Encode(header) : std::string();
  if (beforeRow) beforeRow();
  bytes += csv::Encode(row);
  base::Error e = WriteAll(fd, bytes, path);
  if (!e && ::fsync(fd) != 0) e = PathError("sync", path, errno);
  if (e) {
    if (created) {
      ::unlink(path.c_str());
    } else {
      (void)!::ftruncate(fd, st.st_size);
    }
    ::close(fd);
    return e;
  }
  e = CloseChecked(fd, path);
  if (!e && created) e = SyncFolder(Folder(path));
  return e;
}

}  // namespace

std::string ToText(const GateOutData& d) {
  std::string s = "{";
  csv::Record f = Fields(d);
  for (size_t i = 0; i < f.size(); ++i) s += (i ? " " : "") + f[i];
  return s + "}";
}

std::string SettlementFileName(const std::string& gateId, std::chrono::system_clock::time_point now) {
  // The gate id comes from the back office and becomes part of a path: a "/" (or a NUL, which
  // would cut the path short) could lead the file out of the settlement folder, so both become
  // "_"; ".." is flattened too, although the date glued in front already keeps it from being a
  // folder of its own.
  std::string id;
  for (char c : gateId) id += (c == '/' || c == '\0') ? '_' : c;
  for (size_t p; (p = id.find("..")) != std::string::npos;) id.replace(p, 2, "__");
  return base::LocalDateText(now) + ":" + id + ".csv";
}

base::Error SaveSettlementData(logger::LoggerSync& log, const std::string& filePath, const std::string& filename,
                               const SettlementData& data) {
  if (filename.empty() || filename.find('/') != std::string::npos || filename == "..") {
    return base::Error("invalid settlement file name: " + filename);
  }
  const bool folderWasThere = ::access(filePath.c_str(), F_OK) == 0;
  (void)MkdirAll(filePath, 0755);  // an open error below tells the rest
  const std::string path = filePath + filename;
  csv::Record row = Fields(data);
  std::string joined;
  for (size_t i = 0; i < row.size(); ++i) joined += (i ? "," : "") + row[i];
  base::Error e = AppendRecord(path, kSettlementHeader, row, [&] { log.Info("save csv file:", joined); });
  if (!e && !folderWasThere) {
    std::string folder = filePath;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    e = SyncFolder(Folder(folder));
  }
  if (!e) metrics::Gate().settlementRows.Get().Inc();
  return e;
}

LogCSVService::LogCSVService(logger::LoggerSync& log, std::string filePath)
    : log_(log), filePath_(std::move(filePath)) {}

base::Error LogCSVService::SaveData(const GateOutData& data) {
  std::lock_guard<std::mutex> lk(mu_);
  base::Error e = AppendRecord(filePath_, kGateOutHeader, Fields(data));
  return e;
}

base::Error LogCSVService::WriteData(const GateOutData& data) {
  // Rows the disk refused earlier go first, so the file keeps the order of the exits.
  base::Error e = Flush();
  if (!e) e = SaveData(data);
  if (e) {
    log_.Info("LogCSVService save data error: ", e);
    base::MutexLock lk(keptMu_);
    kept_.push_back(data);
    log_.Errorf("%d failed-transaction rows kept in memory until the disk takes them", kept_.size());
    return e;
  }
  log_.Info("LogCSVService save data success: ", data);
  return {};
}

base::Error LogCSVService::Flush() {
  base::MutexLock lk(keptMu_);
  while (!kept_.empty()) {
    if (base::Error e = SaveData(kept_.front())) return e;
    log_.Warn("failed-transaction row saved after an earlier failed write: ", kept_.front());
    kept_.erase(kept_.begin());
  }
  return {};
}

std::size_t LogCSVService::Kept() const {
  base::MutexLock lk(keptMu_);
  return kept_.size();
}

base::Error LogCSVService::RemoveLastData() {
  return removeLast(nullptr);
}

base::Error LogCSVService::RemoveLastData(const GateOutData& expected) {
  {
    // A row the disk refused never reached the file: taking it back is dropping it here.
    base::MutexLock lk(keptMu_);
    if (!kept_.empty() && kept_.back() == expected) {
      kept_.pop_back();
      return {};
    }
  }
  return removeLast(&expected);
}

namespace {

// A row as the file holds it: writing may drop a "\r" that no reader gives back.
csv::Record AsStored(const GateOutData& d) {
  return csv::ReadAll(csv::Encode(Fields(d))).value.at(0);
}

}  // namespace

bool LogCSVService::Holds(const GateOutData& row) {
  {
    base::MutexLock lk(keptMu_);
    for (const auto& k : kept_)
      if (k == row) return true;
  }
  std::lock_guard<std::mutex> lk(mu_);
  auto read = base::ReadFileBounded(filePath_, kMaxRecordFileBytes);
  if (read.err) return false;
  auto records = csv::ReadAll(read.value);
  if (records.err) return false;
  const csv::Record want = AsStored(row);
  for (size_t i = 1; i < records.value.size(); ++i)
    if (records.value[i] == want) return true;
  return false;
}

base::Error LogCSVService::RemoveData(const GateOutData& row) {
  {
    base::MutexLock lk(keptMu_);
    std::erase(kept_, row);
  }
  std::lock_guard<std::mutex> lk(mu_);
  struct stat st {};
  if (::stat(filePath_.c_str(), &st) != 0) return {};  // never written: nothing to take out
  auto read = base::ReadFileBounded(filePath_, kMaxRecordFileBytes);
  if (read.err) return read.err;
  auto records = csv::ReadAll(read.value);
  if (records.err) return records.err;
  const csv::Record want = AsStored(row);
  std::vector<csv::Record> kept;
  for (size_t i = 0; i < records.value.size(); ++i)
    if (i == 0 || records.value[i] != want) kept.push_back(std::move(records.value[i]));  // the header stays
  if (kept.size() == records.value.size()) return {};
  return replace(kept, st.st_mode, st.st_uid, st.st_gid);
}

base::Error LogCSVService::removeLast(const GateOutData* expected) {
  std::lock_guard<std::mutex> lk(mu_);
  struct stat st {};
  if (::stat(filePath_.c_str(), &st) != 0) return PathError("open", filePath_, errno);
  auto read = base::ReadFileBounded(filePath_, kMaxRecordFileBytes);
  if (read.err) return read.err;
  const std::string& text = read.value;
  auto records = csv::ReadAll(text);
  if (records.err) return records.err;
  if (records.value.size() < 2) return base::Error(kErrNoRecords);
  if (expected && records.value.back() != AsStored(*expected)) {
    log_.Error("LogCSVService remove last data: the last row is not this exit's row: ", *expected);
    return base::Error("the last row is not the expected row");
  }
  records.value.pop_back();
  return replace(records.value, st.st_mode, st.st_uid, st.st_gid);
}

// The new content goes to a temporary file in the same folder which then replaces the old one by
// a rename: a crash at any point leaves either the old file or the new one, never a half of it.
base::Error LogCSVService::replace(const std::vector<csv::Record>& records, unsigned mode, unsigned uid, unsigned gid) {
  std::string out;
  for (const auto& r : records) out += csv::Encode(r);

  const std::string tmp = filePath_ + ".tmp";
  int tfd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (tfd < 0) return PathError("open", tmp, errno);
  // The file is shared with service 2: keep the access it had, as an in-place rewrite would.
  (void)::fchmod(tfd, mode & 07777);
  if (::geteuid() == 0) (void)!::fchown(tfd, uid, gid);
  base::Error e = WriteAll(tfd, out, tmp);
  if (!e && ::fsync(tfd) != 0) e = PathError("sync", tmp, errno);
  if (base::Error c = CloseChecked(tfd, tmp); !e) e = c;
  if (!e && ::rename(tmp.c_str(), filePath_.c_str()) != 0) e = PathError("rename", tmp, errno);
  if (e) {
    ::unlink(tmp.c_str());
    return e;
  }
  return SyncFolder(Folder(filePath_));
}

base::Error SaveFileCsv(logger::LoggerSync& log, const std::vector<std::uint8_t>& stdout, const std::string& output) {
  const std::string folder = Folder(output);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    if (base::Error e = MkdirAll(folder, 0755)) {
      log.Error("Error creating directory: ", e);
      return e;
    }
    log.Info("Directory created: ", folder);
  }
  int fd = ::open(output.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    base::Error e = PathError("open", output, errno);
    log.Error("Error creating file: ", e);
    return e;
  }
  base::Error e = WriteAll(fd, std::string(stdout.begin(), stdout.end()), output);
  if (e) {
    ::close(fd);
    log.Error("Error writing to file: ", e);
    return e;
  }
  log.Info("Output saved to ", output);
  return CloseChecked(fd, output);
}

bool SettlementOnRecord(const std::string& filePath, const std::vector<std::string>& filenames,
                        const std::string& settlement) {
  for (const auto& name : filenames) {
    std::ifstream in(filePath + name, std::ios::binary);
    if (!in) continue;
    std::string text;
    char buf[65536];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
      text.append(buf, static_cast<size_t>(in.gcount()));
      if (text.size() > kMaxRecordFileBytes) break;
    }
    auto records = csv::ReadAll(text);
    if (records.err) continue;
    for (const auto& r : records.value)
      if (r.size() > 8 && r[8] == settlement) return true;
  }
  return false;
}

}  // namespace control
