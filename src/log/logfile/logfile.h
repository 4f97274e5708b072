#pragma once
// The log's file destination: appends to one file, notices when the file is moved or removed under
// it, and rotates it into time-stamped backups when a write would pass the size limit.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/error.h"

namespace zr::log::logfile {

struct Options {
  int64_t MaxSize = 0;         // bytes the file may reach; 0 or less: never rotate
  int MaxBackups = 0;          // backups kept; less than 1: backups are never removed
  bool CaptureStderr = false;  // point descriptor 2 at the file each time it is opened
  bool CaptureStdout = false;  // the same for descriptor 1
};

// Name of a backup: fileName + "." + ts, with + "." + index when index is above 0. ts is the UTC
// minute of the rotation as YYYYMMDD.hhmm.
struct BackupInfo {
  std::string ts;
  int index = 0;
  bool operator==(const BackupInfo&) const = default;
};

// Backups of fileName found beside it, newest first (by stamp, then by counter).
std::vector<BackupInfo> ListBackups(const std::string& fileName);

// Not safe for concurrent use: the log's line writer hands it one line at a time.
class LogFileWriter {
 public:
  LogFileWriter(const LogFileWriter&) = delete;
  LogFileWriter& operator=(const LogFileWriter&) = delete;
  ~LogFileWriter();

  // Appends bytes after the checks (path still names the open file, size limit); an error of
  // opening the file is returned and nothing is written.
  Result<std::size_t> Write(std::string_view bytes);
  // Closes the open file; the next write opens it again.
  void Close();

 private:
  friend Result<std::unique_ptr<LogFileWriter>> New(std::string, int64_t, int, bool, bool, platform::clock::Clock&);
  LogFileWriter(std::string fileName, Options opts, platform::clock::Clock& clock);
  Status check(std::size_t n);
  void rotate();

  std::string fileName_;
  int fd_ = -1;
  struct stat stat_ {};  // of the open file, taken when it was opened
  Options opts_;
  bool haveLastBackup_ = false;
  BackupInfo lastBackup_;
  platform::clock::Clock& clock_;
};

// Opens fileName at once (appending, created with mode 0640) and returns the opening error, if any.
Result<std::unique_ptr<LogFileWriter>> New(std::string fileName, int64_t maxSize, int maxBackups, bool captureStderr,
                                           bool captureStdout, platform::clock::Clock& clock = platform::clock::Real());

// "<op> <path>: <reason>" for a failed system call, reason in lower case as Go prints it.
Error SysError(std::string_view op, std::string_view path, int err);

}  // namespace zr::log::logfile
