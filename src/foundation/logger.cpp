/*
 * Formats log messages and writes each one first to the logger's own file, if that is on, and then
 * in colour to a console shared by the whole process. The level methods end in write, which has
 * ComposeLine build the plain line used for both outputs. SetWriteFilesEnable picks the file once,
 * from the date of the call, and write keeps appending to it after midnight. Console lines are
 * serialised by one process-wide mutex, while each logger guards its styles with its own.
 */
#include "foundation/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "foundation/timeutil.h"

namespace manless {
namespace {

// The process-wide console writer: each console line whole, under one mutex.
std::mutex& consoleMutex() {
  static std::mutex mu;
  return mu;
}
std::atomic<int> consoleFd{STDOUT_FILENO};

void consoleWrite(const std::string& text) {
  std::lock_guard<std::mutex> lock(consoleMutex());
  const char* p = text.data();
  size_t left = text.size();
  // Read once per line, so a change through SetConsoleFd cannot split a line between two
  // descriptors.
  int fd = consoleFd.load();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // output failures are ignored
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string styleCodes(const std::vector<int>& codes) {
  std::string s;
  for (size_t i = 0; i < codes.size(); ++i) {
    if (i) s += ';';
    s += std::to_string(codes[i]);
  }
  return s;
}

const char* levelPart(LogLevel l) {
  switch (l) {
    case LogLevel::Info: return "[INFO ] ";
    case LogLevel::Warn: return "[WARN ] ";
    case LogLevel::Error: return "[ERROR] ";
    case LogLevel::Fatal: return "[FATAL] ";
  }
  return "";
}

}  // namespace

void SetConsoleFd(int fd) { consoleFd.store(fd); }

std::string LogTimeNow() { return FormatLocalTime(std::chrono::system_clock::now(), true); }

std::shared_ptr<LoggerSync> LoggerSync::NewSync(std::string_view tag, bool debug) {
  return std::make_shared<LoggerSync>(tag, debug);
}

LoggerSync::LoggerSync(std::string_view tag, bool debug) : enDebug_(debug) {
  std::string t(tag);
  // "api" gets four blanks and becomes "[api    ]", which lines up the messages of components with
  // short tags.
  if (t.size() < 7) t.append(7 - t.size(), ' ');
  tag_ = "[" + t + "]";
}

LoggerSync::~LoggerSync() {
  if (fd_ >= 0) ::close(fd_);
}

void LoggerSync::SetDefaultStyle() {
  std::lock_guard<std::mutex> lock(styleMu_);
  infoStyle_.push_back(37);
  warnStyle_.push_back(33);
  errorStyle_.push_back(31);
  debugStyle_.insert(debugStyle_.end(), {3, 2});
  panicStyle_.insert(panicStyle_.end(), {1, 30, 45});
  fatalStyle_.insert(fatalStyle_.end(), {1, 30, 41});
}

void LoggerSync::SetWriteFilesEnable(const std::string& path, const std::string& objectName) {
  objectName_ = objectName;
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) {
    consoleWrite("Error creating directory: " + ec.message() + "\n");
  }
  path_ = path;
  fileName_ = Sprintf("%s:%s.txt", FormatLocalDate(std::chrono::system_clock::now()), objectName_);
  std::string full = path_ + "/" + fileName_;
  struct stat st;
  // Truncation is reached only when stat finds no file, so a restart on the same day keeps the
  // earlier lines and appends to them.
  if (::stat(full.c_str(), &st) != 0) {
    int fd = ::open(full.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      consoleWrite(std::string("Error creating file: ") + std::strerror(errno) + "\n");
      return;
    }
    ::close(fd);
  }
  int fd = ::open(full.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    consoleWrite(std::string("Error opening file: ") + std::strerror(errno) + "\n");
  } else {
    fd_ = fd;
  }
  // Set after fd_, which is a plain int: a thread that reads true from this atomic flag also sees
  // the descriptor stored before it.
  writeFileEnable_ = true;
}

std::string LoggerSync::ComposeLine(LogLevel level, std::string_view message) const {
  std::string line;
  line.reserve(48 + tag_.size() + message.size());
  line += '[';
  line += LogTimeNow();
  line += "] ";
  line += levelPart(level);
  line += tag_;
  line += ": ";
  line += message;
  return line;
}

void LoggerSync::write(LogLevel level, const std::string& message) {
  std::string line = ComposeLine(level, message);
  // Both tests are needed, because the flag is also set when opening the file for appending failed
  // and fd_ is still -1.
  if (writeFileEnable_ && fd_ >= 0) {
    // One append write per line keeps lines of many threads and loggers whole.
    std::string fileLine = line + "\n";
    (void)!::write(fd_, fileLine.data(), fileLine.size());
  }
  std::string codes;
  {
    // The style lock is released before consoleWrite takes the console mutex, so the two are never
    // held together and a slow console does not block SetDefaultStyle.
    std::lock_guard<std::mutex> lock(styleMu_);
    switch (level) {
      case LogLevel::Info: codes = styleCodes(infoStyle_); break;
      case LogLevel::Warn: codes = styleCodes(warnStyle_); break;
      case LogLevel::Error: codes = styleCodes(errorStyle_); break;
      case LogLevel::Fatal: codes = styleCodes(fatalStyle_); break;
    }
  }
  consoleWrite("\x1b[" + codes + "m" + line + "\x1b[0m\n");
}

// _Exit runs no destructors or exit handlers, so other threads cannot meet half-destroyed globals.
// The fatal line is not lost, since write has already passed it to the system unbuffered.
void LoggerSync::fatalExit() { std::_Exit(1); }

}  // namespace manless
