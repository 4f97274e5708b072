/*
 * Writes log bytes to a file, rotating it into backups named fileName.YYYYMMDD.HHMM with an
 * optional ".N" counter. Before every write, check reopens the file if it was moved, removed or
 * replaced. It closes and rotates the file when the pending bytes would pass MaxSize, and opens
 * files through OpenGuarded. rotate lists existing backups, deletes the oldest past MaxBackups,
 * and renames the file to the next free name. It remembers the last backup name so later rotations
 * in the same minute get a higher counter. New opens the file at once, so an open error is
 * returned from New.
 */
#include "log/logfile/logfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <limits>

#include "platform/files/files.h"

namespace zr::log::logfile {

namespace {

bool AllDigits(std::string_view s) {
  // Empty input is false, so a missing part of a suffix is rejected.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads the part after fileName + ".": 8 digits, a dot, 4 digits and optionally a dot and a
// decimal counter. False for anything else, a counter out of range included.
bool ParseSuffix(std::string_view rest, BackupInfo& out) {
  // For example "20210304.0506" gives ts "20210304.0506" and index 0, and "20210304.0506.2" gives
  // index 2.
  if (rest.size() < 13 || rest[8] != '.' || !AllDigits(rest.substr(0, 8)) || !AllDigits(rest.substr(9, 4))) {
    return false;
  }
  out.ts = std::string(rest.substr(0, 13));
  out.index = 0;
  if (rest.size() == 13) return true;
  std::string_view counter = rest.substr(13);
  // A trailing dot with no digits leaves an empty counter, which AllDigits rejects.
  if (counter[0] != '.' || !AllDigits(counter.substr(1))) return false;
  counter.remove_prefix(1);
  // from_chars fails on a counter too large for int, which rejects the name.
  auto [end, ec] = std::from_chars(counter.data(), counter.data() + counter.size(), out.index);
  return ec == std::errc() && end == counter.data() + counter.size();
}

std::string BackupName(const std::string& fileName, const BackupInfo& b) {
  std::string name = fileName + "." + b.ts;
  // Index 0 adds no counter, so the first backup in a given minute carries only the stamp.
  if (b.index > 0) name += "." + std::to_string(b.index);
  return name;
}

std::string Stamp(platform::clock::Time t) {
  // UTC, to the minute. Rotations within the same minute share this stamp, and the index tells
  // them apart.
  std::time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d.%H%M", &tm);
  return buf;
}

}  // namespace

Error SysError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  // Lowercases the first letter, so "No such file or directory" reads "no such file or directory".
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += reason;
  return Error(std::move(text));
}

std::vector<BackupInfo> ListBackups(const std::string& fileName) {
  std::string dir = ".";
  std::string base = fileName;
  if (auto slash = fileName.rfind('/'); slash != std::string::npos) {
    // "/x.log" lists "/", and a name without a slash lists ".". If the directory can't be opened,
    // the result is empty.
    dir = slash == 0 ? "/" : fileName.substr(0, slash);
    base = fileName.substr(slash + 1);
  }
  std::vector<BackupInfo> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  const std::string prefix = base + ".";
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(prefix)) continue;
    BackupInfo b;
    if (ParseSuffix(name.substr(prefix.size()), b)) out.push_back(std::move(b));
  }
  ::closedir(d);
  // Newest first. Stamps have fixed-width digits, so string order is time order, and ties fall
  // back to the higher index first.
  std::sort(out.begin(), out.end(), [](const BackupInfo& a, const BackupInfo& b) {
    if (a.ts != b.ts) return a.ts > b.ts;
    return a.index > b.index;
  });
  return out;
}

LogFileWriter::LogFileWriter(std::string fileName, Options opts, platform::clock::Clock& clock)
    : fileName_(std::move(fileName)), opts_(opts), clock_(clock) {}

LogFileWriter::~LogFileWriter() { Close(); }

void LogFileWriter::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void LogFileWriter::rotate() {
  std::vector<BackupInfo> backups;
  bool listed = false;
  if (opts_.MaxBackups >= 1) {
    backups = ListBackups(fileName_);
    listed = true;
    // Make room so that the backup about to be made brings the count to MaxBackups.
    for (std::size_t i = static_cast<std::size_t>(opts_.MaxBackups) - 1; i < backups.size(); ++i) {
      ::unlink(BackupName(fileName_, backups[i]).c_str());
    }
  }
  const std::string stamp = Stamp(clock_.Now());
  // Existing backups are read from disk only once. After that the last name is tracked in memory.
  if (!haveLastBackup_) {
    if (!listed) backups = ListBackups(fileName_);
    lastBackup_ = backups.empty() ? BackupInfo{} : backups.front();
    haveLastBackup_ = true;
  }
  if (lastBackup_.ts == stamp) {
    // Same minute: the counter goes up but stops at the int maximum.
    if (lastBackup_.index < std::numeric_limits<int>::max()) ++lastBackup_.index;
  } else {
    lastBackup_ = BackupInfo{stamp, 0};
  }
  // A failed rename leaves the file in place: the next open appends to it and the next write
  // tries the rotation again.
  ::rename(fileName_.c_str(), BackupName(fileName_, lastBackup_).c_str());
}

Status LogFileWriter::check(std::size_t n) {
  if (fd_ >= 0) {
    struct stat st {};
    // Device and inode are compared with those of the opened file.
    if (::stat(fileName_.c_str(), &st) != 0 || st.st_dev != stat_.st_dev || st.st_ino != stat_.st_ino) {
      Close();  // moved, removed or replaced under us
    } else if (opts_.MaxSize > 0 && static_cast<int64_t>(st.st_size) + static_cast<int64_t>(n) > opts_.MaxSize) {
      Close();
      rotate();
    }
  }
  if (fd_ < 0) {
    // In a log directory other users may write, what they planted there is refused.
    const platform::files::Opened o = platform::files::OpenGuarded(fileName_, O_WRONLY | O_APPEND | O_CREAT, 0640);
    if (!o.refused.empty()) return Err("open " + fileName_ + ": " + o.refused);
    if (o.fd < 0) return Err(SysError("open", fileName_, o.err));
    const int fd = o.fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      return Err(SysError("stat", fileName_, err));
    }
    fd_ = fd;
    stat_ = st;
    // Applied to every newly opened file, including after a rotation.
    if (opts_.CaptureStderr) ::dup2(fd_, STDERR_FILENO);
    if (opts_.CaptureStdout) ::dup2(fd_, STDOUT_FILENO);
  }
  return {};
}

Result<std::size_t> LogFileWriter::Write(std::string_view bytes) {
  // check may reopen or rotate the file before any byte is written.
  if (auto st = check(bytes.size()); !st) return Err(st.error());
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t k = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (k < 0) {
      // Interrupted writes are retried, and short writes loop until every byte is written.
      if (errno == EINTR) continue;
      return Err(SysError("write", fileName_, errno));
    }
    done += static_cast<std::size_t>(k);
  }
  return done;
}

Result<std::unique_ptr<LogFileWriter>> New(std::string fileName, int64_t maxSize, int maxBackups, bool captureStderr,
                                           bool captureStdout, platform::clock::Clock& clock) {
  std::unique_ptr<LogFileWriter> w(
      new LogFileWriter(std::move(fileName), Options{maxSize, maxBackups, captureStderr, captureStdout}, clock));
  // Opens the file now, so New returns the open error.
  if (auto st = w->check(0); !st) return Err(st.error());
  return w;
}

}  // namespace zr::log::logfile
