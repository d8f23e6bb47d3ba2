// One logger per component, named by a short tag. Each message is one line on
// the console (coloured by level) and, once file output is on, the same line
// without colours appended to "<date>:<gate id>.txt" in the log folder.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/format.h"

namespace manless {

enum class LogLevel { Info, Warn, Error, Fatal };

class LoggerSync {
 public:
  // A tag shorter than 7 characters is padded with blanks; longer tags are kept.
  static std::shared_ptr<LoggerSync> NewSync(std::string_view tag, bool debug);

  LoggerSync(std::string_view tag, bool debug);
  ~LoggerSync();
  LoggerSync(const LoggerSync&) = delete;
  LoggerSync& operator=(const LoggerSync&) = delete;

  void SetDefaultStyle();
  void SetWriteFilesEnable(const std::string& path, const std::string& objectName);

  template <typename... A> void Info(A&&... a) { write(LogLevel::Info, Sprint(std::forward<A>(a)...)); }
  template <typename... A> void Warn(A&&... a) { write(LogLevel::Warn, Sprint(std::forward<A>(a)...)); }
  template <typename... A> void Error(A&&... a) { write(LogLevel::Error, Sprint(std::forward<A>(a)...)); }
  template <typename... A> [[noreturn]] void Fatal(A&&... a) {
    write(LogLevel::Fatal, Sprint(std::forward<A>(a)...));
    fatalExit();
  }
  template <typename... A> void Infof(std::string_view f, A&&... a) {
    write(LogLevel::Info, Sprintf(f, std::forward<A>(a)...));
  }
  template <typename... A> void Warnf(std::string_view f, A&&... a) {
    write(LogLevel::Warn, Sprintf(f, std::forward<A>(a)...));
  }
  template <typename... A> void Errorf(std::string_view f, A&&... a) {
    write(LogLevel::Error, Sprintf(f, std::forward<A>(a)...));
  }

  const std::string& Tag() const { return tag_; }
  bool DebugEnabled() const { return enDebug_; }
  bool WriteFileEnabled() const { return writeFileEnable_; }
  const std::string& FileName() const { return fileName_; }
  const std::string& Path() const { return path_; }

  // The line as written to the file, without the line feed (exposed for tests).
  std::string ComposeLine(LogLevel level, std::string_view message) const;

 private:
  void write(LogLevel level, const std::string& message);
  [[noreturn]] static void fatalExit();

  std::string tag_;
  bool enDebug_;
  mutable std::mutex styleMu_;
  std::vector<int> infoStyle_, warnStyle_, errorStyle_, debugStyle_, panicStyle_, fatalStyle_;
  std::atomic<bool> writeFileEnable_{false};
  std::string objectName_;
  int fd_ = -1;
  std::string fileName_;
  std::string path_;
};

using Logger = std::shared_ptr<LoggerSync>;

// Local time as "YYYY-MM-DD hh:mm:ss.mmm" (always three millisecond digits).
std::string LogTimeNow();

// Console output goes to this descriptor (standard output unless a test moves it).
void SetConsoleFd(int fd);

}  // namespace manless
