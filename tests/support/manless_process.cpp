/*
 * Runs the controller executable as a child process in a private folder tree and reads back what
 * it prints. Construction creates the folders, the GPIO file and a default environment;
 * configuration, extra variables and the command must be set before Start, since the child gets
 * them when it is forked and run. Its output goes to a console file that each line query reads
 * again from the top, so an index from one query can be the starting point of the next within the
 * same run. The pid and the stored exit status tie Start, Running, WaitExit and Kill together,
 * because an ended child can be reaped only once.
 */
#include "manless_process.h"

#include "stand_ins.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace manless::testing {

namespace fs = std::filesystem;
using namespace std::chrono;

std::string StripAnsi(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // "\x1b[31mred" becomes "red". If no 'm' follows, j runs to the end and the rest of the string
    // is dropped; an ESC without '[' after it is copied like any other character.
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      size_t j = i + 2;
      while (j < s.size() && s[j] != 'm') ++j;
      i = j;
      continue;
    }
    out += s[i];
  }
  return out;
}

ReservedPort::ReservedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port at bind; getsockname then writes the chosen one back
  // into addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The error text is taken before close, which may change errno. The descriptor must be closed
    // here because the destructor does not run when a constructor throws.
    std::string why = std::strerror(errno);
    ::close(fd_);
    throw std::runtime_error("reserving a port: " + why);
  }
  port_ = ntohs(addr.sin_port);
}

ReservedPort::~ReservedPort() {
  if (fd_ >= 0) ::close(fd_);
}

ManlessProcess::ManlessProcess() {
  char tmpl[] = "/tmp/manless-bench-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (!dir) throw std::runtime_error("mkdtemp failed");
  prepare(dir);
}

ManlessProcess::ManlessProcess(const fs::path& base) : keep_(true) {
  fs::remove_all(base);
  fs::create_directories(base);
  // The path must be absolute: the child changes into its work folder, where a relative path in
  // its environment would point somewhere else.
  prepare(fs::absolute(base));
}

std::string MediaDir() {
  // The first folder that holds this one prompt wins; a folder that exists without it is passed
  // over.
  for (const fs::path& dir : {fs::path(MANLESS_MEDIA_DIR), fs::path(MANLESS_SOURCE_DIR) / "media"}) {
    if (fs::exists(dir / "v2" / "selamat_datang.mp3")) return dir.string();
  }
  return "";
}

void ManlessProcess::prepare(const fs::path& base) {
  work_ = base / "work";
  root_ = base / "root";
  usb_ = base / "usb";
  console_ = base / "console.log";
  fs::create_directories(work_ / "media");
  fs::create_directories(root_ / "dev");
  fs::create_directories(usb_);
  // All inputs inactive (pulled up, high); relay word clear.
  std::vector<char> block(4096, 0);
  // Bytes 0x34 to 0x37 form one 32-bit word with all bits set; the rest of the 4096 bytes stay
  // zero.
  for (int i = 0; i < 4; ++i) block[0x34 + i] = static_cast<char>(0xFF);
  std::ofstream(GpioFile(), std::ios::binary).write(block.data(), static_cast<std::streamsize>(block.size()));
  // The prompt set (a build output; else one generated into the project
  // folder) is shared by every run.
  fs::path media = MediaDir();
  if (!media.empty()) {
    // The empty folder made above has to go first, as a symlink cannot be created over an existing
    // path. Without a prompt set it stays as an empty media folder.
    fs::remove(work_ / "media");
    fs::create_directory_symlink(media, work_ / "media");
  }
  // These are defaults in a map keyed by name, so a test that calls SetEnv before Start replaces
  // them.
  SetEnv("MANLESS_ROOT", root_.string());
  SetEnv("MANLESS_USB_BENCH", usb_.string());
  SetEnv("MANLESS_AUDIO_DEVICE", "null");
  SetEnv("MANLESS_STUN_URL", "");
  SetEnv("MANLESS_CONNECTIVITY_URL", "http://127.0.0.1:9/generate_204");
  // In a sanitizer build a report ends the controller and lands in a file
  // that the test reads back (the console may be gone with a killed process).
  // Nothing the controller fetches at start-up leaves the machine: the OTA
  // server, the main engine and the frontend script default to a closed
  // loopback port unless a test points them at a fake.
  SetEnv("MANLESS_OTA_BASE_URL", "http://127.0.0.1:9");
  SetEnv("MANLESS_MAIN_ENGINE_URL", "http://127.0.0.1:9");
  SetEnv("MANLESS_FE_START_SCRIPT_URL", "http://127.0.0.1:9/qvx-frontend/2.0.0/start.sh");
  standIns_ = std::make_unique<StandIns>(false);
  standIns_->Apply(*this);
  // The sanitizer runtimes append a dot and the process id to this path, which is why
  // SanitizerReports looks for names starting with "sanitizer.".
  const std::string reports = (base / "sanitizer").string();
  SetEnv("ASAN_OPTIONS", "halt_on_error=1:detect_leaks=0:log_path=" + reports);
  SetEnv("UBSAN_OPTIONS", "halt_on_error=1:print_stacktrace=1:log_path=" + reports);
  SetEnv("TSAN_OPTIONS", "halt_on_error=1:second_deadlock_stack=1:log_path=" + reports);
}

std::string ManlessProcess::SanitizerReports() const {
  std::string out;
  std::error_code ec;
  // With the error code, a folder that cannot be opened gives an empty loop instead of an
  // exception.
  for (const auto& e : fs::directory_iterator(work_.parent_path(), ec)) {
    if (e.path().filename().string().rfind("sanitizer.", 0) != 0) continue;
    std::ifstream in(e.path());
    out += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // GCC's combined -fsanitize=address,undefined leaves UBSan's log_path unused:
  // its reports go to standard error, which is the console file.
  out += ConsoleSanitizerReport(Lines());
  return out;
}

std::string ConsoleSanitizerReport(const std::vector<std::string>& lines) {
  static constexpr std::string_view kMarks[] = {
      ": runtime error: ", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
      "ERROR: ThreadSanitizer", "SUMMARY: UndefinedBehaviorSanitizer"};
  std::string out;
  // lines.size() stands for "nothing found": it keeps the search going, and it leaves the copying
  // loop below empty when no mark turns up.
  size_t first = lines.size();
  for (size_t i = 0; i < lines.size() && first == lines.size(); ++i) {
    for (auto mark : kMarks) {
      if (lines[i].find(mark) != std::string::npos) {
        first = i;
        break;
      }
    }
  }
  // The report and what the process printed after it (its stack).
  for (size_t i = first; i < lines.size(); ++i) out += lines[i] + "\n";
  return out;
}

ManlessProcess::~ManlessProcess() {
  // The child is ended first so that its output is complete, and the reports are read before the
  // folder holding them is removed.
  Kill();
  const std::string reports = SanitizerReports();
  if (!reports.empty()) ADD_FAILURE() << "sanitizer report from the controller:\n" << reports;
  std::error_code ec;
  // The variable only has to exist to keep the folder; its value is not looked at.
  if (!keep_ && !std::getenv("MANLESS_KEEP_BENCH")) fs::remove_all(work_.parent_path(), ec);
}

void ManlessProcess::WriteConfig(const BenchConfig& c) {
  std::ofstream out(work_ / "config.yaml");
  out << "base_url: " << c.baseUrl << "\n"
      << "user_name: " << c.userName << "\n"
      << "password: " << c.password << "\n"
      << "timeout: " << c.timeout << "\n"
      << "renew_rate: " << c.renewRate << "\n"
      << "location: " << c.location << "\n"
      << "gate: \"" << c.gate << "\"\n";
  // Optional keys are left out altogether when empty, so the controller sees a missing key and not
  // an empty value.
  if (!c.apiKey.empty()) out << "api_key: \"" << c.apiKey << "\"\n";
  if (!c.apiListen.empty()) out << "api_listen: \"" << c.apiListen << "\"\n";
}

void ManlessProcess::Start() {
  // O_TRUNC empties the console on each Start, so line indices from an earlier run no longer
  // apply.
  int fd = ::open(console_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open console log");
  // argv points into these strings, so the list must be complete before the pointers are taken: a
  // later push_back could move the strings.
  std::vector<std::string> words = prefix_;
  words.push_back(binary_);
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, STDIN_FILENO);
    // _exit skips the exit handlers and buffered output that the child inherited from the test.
    // Status 126 means the work folder could not be entered, 127 that the program could not be
    // run.
    if (::chdir(work_.c_str()) != 0) _exit(126);
    // Unsetting comes before setting, so a name given to both UnsetEnv and SetEnv ends up set.
    for (auto& name : unset_) ::unsetenv(name.c_str());
    for (auto& [k, v] : env_) ::setenv(k.c_str(), v.c_str(), 1);
    // Die with the test run.
    ::execvp(argv[0], argv.data());
    _exit(127);
  }
  ::close(fd);
  // A status left from an earlier run would make Running report the new child as ended.
  status_.reset();
}

bool ManlessProcess::Running() {
  if (pid_ <= 0 || status_) return false;
  int st = 0;
  // WNOHANG returns 0 at once while the child lives. When it has ended, this call reaps it, so the
  // status must be kept for later callers.
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // A normal exit keeps its own code; death by a signal becomes 128 plus the signal number, so
    // SIGKILL (9) gives 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

std::optional<int> ManlessProcess::WaitExit(milliseconds timeout) {
  auto end = steady_clock::now() + timeout;
  while (Running()) {
    if (steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(10));
  }
  // Filled in by Running when it saw the end; still empty if the process was never started.
  return status_;
}

void ManlessProcess::Kill() {
  // Asking Running first avoids signalling a pid that was already reaped and may belong to another
  // process by now. The blocking waitpid then leaves no zombie behind.
  if (Running()) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
    status_ = 128 + SIGKILL;
  }
}

// A last line without its newline is returned too, so a caller can see a line the child is still
// writing.
std::vector<std::string> ManlessProcess::Lines() const {
  std::ifstream in(console_);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) out.push_back(StripAnsi(line));
  return out;
}

int ManlessProcess::FindLine(const std::string& text, int from) const {
  auto lines = Lines();
  // A negative start counts as 0, and one past the end finds nothing and gives -1.
  for (size_t i = static_cast<size_t>(std::max(from, 0)); i < lines.size(); ++i)
    if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
  return -1;
}

int ManlessProcess::WaitForLine(const std::string& text, milliseconds timeout, int from) const {
  auto end = steady_clock::now() + timeout;
  for (;;) {
    int i = FindLine(text, from);
    // The search runs before the time is checked, so even a zero time-out looks once.
    if (i >= 0 || steady_clock::now() >= end) return i;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

std::string ManlessProcess::Dump() const {
  std::ostringstream ss;
  for (auto& l : Lines()) ss << l << "\n";
  return ss.str();
}

}  // namespace manless::testing
