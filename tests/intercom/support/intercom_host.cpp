/*
 * Runs an Intercom in the test process and routes the SDP offers that arrive at a loopback
 * ApiServer to it. The constructor builds the intercom first, then the server whose handler calls
 * it, then the thread that serves; the destructor takes them down in reverse. The free functions
 * measure the same process through /proc and getrusage, so readings before and after a call can be
 * compared. RunNode starts a Node script as a child and takes its outcome from the text it prints.
 */
#include "intercom_host.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "intercom/gst_peer_connection.h"

namespace manless::testing {

IntercomHost::IntercomHost(HostOptions opts) {
  IntercomOptions io;
  io.enabled = [] { return true; };
  io.log = opts.log;
  io.micLog = LoggerSync::NewSync("MICROPHONE", false);  // console only: tests write no log files
  // The opener keeps the address of speaker_ and writes it when an output stream is opened.
  // Speaker() is therefore null until then, and points at a stream that the opener's caller owns.
  io.openStream = ToneOpener(opts.micTone, opts.micAmplitude, &speaker_);
  io.stunUrl = "";  // loopback only, as on the bench
  io.newPeer = GstPeerFactory(opts.log ? opts.log : LoggerSync::NewSync("CONTROL", true), opts.peerSilence);
  if (opts.prepareStack) io.prepareStack = EnsureGStreamer;
  io.executor = opts.executor;
  intercom_ = std::make_unique<Intercom>(opts.config, std::move(io));
  intercom_->StartAtBoot();

  server_ = NewApiServer(LoggerSync::NewSync("SERVER", false), {},
                         opts.executor ? *opts.executor : ProcessExecutor());
  // Set before the serving thread starts, so no request can arrive without a handler. It reaches
  // intercom_ through this, so the server must be stopped before the intercom goes.
  server_->onIntercomEventHandler = [this](const IntercomEventRequest& req) {
    return intercom_->intercomEventHandler(req.SdpOffer);
  };
  // Listen blocks, hence the thread. Port 0 lets the kernel pick a free port, so the constructor
  // waits up to 10 seconds for the bind before SignalingUrl reads the number.
  serving_ = std::thread([this] { (void)server_->Listen("127.0.0.1:0"); });
  server_->WaitListening(std::chrono::seconds(10));
}

IntercomHost::~IntercomHost() {
  // Stop lets Listen return so that the join can end; destroying a joinable std::thread would
  // terminate the process. The intercom goes last because a request still being served may call
  // it.
  server_->Stop();
  if (serving_.joinable()) serving_.join();
  intercom_.reset();
}

std::string IntercomHost::SignalingUrl() const {
  return "http://127.0.0.1:" + std::to_string(server_->Port()) + "/api/v1/intercom/signaling";
}

namespace {
int countDir(const char* path) {
  DIR* d = opendir(path);
  if (!d) return -1;
  int n = 0;
  // The dot test drops the "." and ".." entries, which are no threads or descriptors.
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}
}  // namespace

int ThreadCount() { return countDir("/proc/self/task"); }
int OpenFdCount() { return countDir("/proc/self/fd") - 1; }  // less the one reading it

std::string DescribeThreadsAndFds() {
  std::map<std::string, int> threads, fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "comm");
    std::string name;
    std::getline(f, name);
    ++threads[name];
  }
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    // With an error_code, a descriptor that another thread closes between listing and reading
    // gives an empty target instead of an exception.
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    // These targets carry an inode number, as in "socket:[4711]", which would make each one its
    // own key. Cutting at the bracket also puts "anon_inode:[eventfd]" and
    // "anon_inode:[eventpoll]" under "anon_inode:".
    if (target.rfind("socket:", 0) == 0) target = "socket";
    if (target.rfind("pipe:", 0) == 0) target = "pipe";
    if (target.rfind("anon_inode:", 0) == 0) target = target.substr(0, target.find('['));
    ++fds[target];
  }
  std::ostringstream out;
  out << "threads:";
  for (auto& [k, v] : threads) out << " " << k << "x" << v;
  out << "; descriptors:";
  for (auto& [k, v] : fds) out << " " << k << "x" << v;
  return out.str();
}

long ResidentKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  // stol skips the padding and stops at the unit, so "VmRSS:    5120 kB" gives 5120. Without such
  // a line the result is -1.
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // User and system time are summed by unit: 1.5 s and 0.7 s give 1 whole second plus 1200000
  // microseconds, 2.2 in all.
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string BrowserTestDir() { return std::string(MANLESS_SOURCE_DIR) + "/tests/browser"; }

std::string BrowserTestsMissing() {
  namespace fs = std::filesystem;
  if (!fs::exists("/usr/bin/chromium")) return "Chromium is not installed (/usr/bin/chromium): run scripts/install-deps.sh";
  if (system("node --version >/dev/null 2>&1") != 0) return "Node.js is not installed: run scripts/install-deps.sh";
  if (!fs::exists(BrowserTestDir() + "/node_modules/playwright-core"))
    return "tests/browser/node_modules is missing: run scripts/install-deps.sh (npm ci in tests/browser)";
  return "";
}

// Both output streams of the child go into one pipe, which is read to its end before waitpid.
// Waiting first could hang, because a child that fills the pipe blocks until someone reads.
NodeRun RunNode(const std::string& script, const std::vector<std::string>& args) {
  NodeRun r;
  int out[2];
  if (pipe(out) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    close(out[0]);
    close(out[1]);
    // _exit skips the exit handlers and stdio buffers copied from the parent. A missing folder and
    // a missing node both end as status 127.
    if (chdir(BrowserTestDir().c_str()) != 0) _exit(127);
    std::vector<std::string> all{"node", script};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings in all, which must not change from here on; execvp needs
    // the closing null.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("node", argv.data());
    _exit(127);
  }
  // While the parent holds a write end, read never reports end of file.
  close(out[1]);
  std::array<char, 4096> buf;
  ssize_t n;
  while ((n = read(out[0], buf.data(), buf.size())) > 0) r.output.append(buf.data(), static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status and gives -1.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (std::getenv("INTERCOM_VERBOSE")) std::fprintf(stderr, "%s\n", r.output.c_str());
  std::istringstream lines(r.output);
  std::string line;
  // The prefix is 7 characters long, and the last such line wins.
  while (std::getline(lines, line))
    if (line.rfind("RESULT ", 0) == 0) r.result = line.substr(7);
  return r;
}

}  // namespace manless::testing
