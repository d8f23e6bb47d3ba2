// The bench page against a bench gate: its hand controls reach the bench the
// way the controller sees it (GPIO word, scanner pipe, USB folders, cloud
// answers), and a complete entry driven from the page in headless Chromium
// shows every screen and gate state, with a payment QRIS that decodes back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench_session.h"
#include "hid_keys.h"
#include "page_server.h"
#include "test_files.h"

// Each case starts a BenchSession and a PageServer, sends requests to the page's HTTP API and
// checks the effect from the other side: GPIO levels, the pipe and folders of the USB directory,
// or the fake cloud's answers. Only the Chromium case calls session->Start() and waits for the
// controller; the others play the controller's part themselves. The page works on the session it
// was built with, so it is stopped first. The free functions below run outside programs with a
// time limit and collect their output.
extern char** environ;

namespace manless::bench {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono;
using namespace std::chrono_literals;

// A compile-time path, so the web files and the browser script are found whatever directory the
// test is run from.
const fs::path kSource = MANLESS_SOURCE_DIR;

// Members are destroyed in reverse order: client, page, session, then the temporary folder they
// use. Keep tmp declared first and page after session.
class BenchPage : public ::testing::Test {
 protected:
  void SetUp() override {
    SessionOptions o;
    o.dir = fs::path(tmp.path()) / "bench";
    session = std::make_unique<BenchSession>(o);
    page = std::make_unique<PageServer>(*session, kSource / "tests/bench/web");
    // Port 0 lets the system pick a free port, so parallel test runs don't collide; the client
    // needs the number that Start returns.
    port = page->Start(0);
    ASSERT_GT(port, 0);
    client = std::make_unique<httplib::Client>("127.0.0.1", port);
    client->set_read_timeout(10s);
  }
  // Also runs after a test that has replaced page and session, and then stops the replacements.
  void TearDown() override {
    page->Stop();
    session->Stop();
  }
  httplib::Result post(const std::string& path, const json& body) {
    return client->Post(path, body.dump(), "application/json");
  }
  fs::path usb() const { return session->Process().UsbDir(); }

  testing::TempDir tmp;
  std::unique_ptr<BenchSession> session;
  std::unique_ptr<PageServer> page;
  std::unique_ptr<httplib::Client> client;
  int port = 0;
};

TEST_F(BenchPage, ControlsDriveTheInputsTheControllerReads) {
  testing::BenchGpio& gpio = session->Gpio();
  json pins = session->Describe()["pins"];
  // Inputs are active low: a cleared bit means active. With pin 5 and a level word of 0xDF, (0xDF
  // >> 5) & 1 is 0, so the input counts as active. Levels() is read anew on each call, so the
  // lambda sees what the last request changed.
  auto active = [&](const char* name) { return !((gpio.Levels() >> pins[name].get<int>()) & 1u); };
  EXPECT_TRUE(active("limit_down"));  // the arm starts down

  ASSERT_EQ(post("/api/loop", {{"loop", 1}, {"occupied", true}})->status, 200);
  EXPECT_TRUE(active("loop1"));
  ASSERT_EQ(post("/api/loop", {{"loop", 1}, {"occupied", false}})->status, 200);
  EXPECT_FALSE(active("loop1"));

  // With a travel time of 0 the arm is at its upper limit when the answer arrives, so both limit
  // switches can be checked without waiting.
  ASSERT_EQ(post("/api/arm", {{"to", "up"}, {"travel_ms", 0}})->status, 200);
  EXPECT_TRUE(active("limit_up"));
  EXPECT_FALSE(active("limit_down"));

  // A press is released again before the answer.
  ASSERT_EQ(post("/api/button", {{"button", "help"}, {"hold_ms", 10}})->status, 200);
  EXPECT_FALSE(active("help"));

  struct Bad {
    const char* path;
    json body;
    int status;
  };
  // Covers a loop out of range, a value of the wrong type, unknown names and an empty code. The
  // card row gets 501 and not 400: an entry gate has no reader, and that decides before the short
  // number is looked at.
  for (const auto& b : std::vector<Bad>{{"/api/loop", {{"loop", 3}, {"occupied", true}}, 400},
                                        {"/api/loop", {{"loop", "one"}}, 400},
                                        {"/api/button", {{"button", "open"}}, 400},
                                        {"/api/cloud", {{"operation", "no-such"}, {"code", 1}}, 400},
                                        {"/api/scan", {{"code", ""}}, 400},
                                        {"/api/card", {{"number", "6032"}}, 501}}) {
    auto r = post(b.path, b.body);
    ASSERT_TRUE(r) << b.path;
    EXPECT_EQ(r->status, b.status) << b.path << " " << b.body.dump() << " -> " << r->body;
    EXPECT_TRUE(json::parse(r->body).contains("error")) << r->body;
  }
  // A body that isn't JSON must also end as a 400 answer, like a bad field.
  auto notJson = client->Post("/api/loop", "loop=1", "application/x-www-form-urlencoded");
  ASSERT_TRUE(notJson);
  EXPECT_EQ(notJson->status, 400);
}

// An exit gate bench has a card reader on a pseudo-terminal: the page's tap
// reaches it (the payment itself is the card tests' business); an entry gate
// has none (its cards come from the bridge).
TEST_F(BenchPage, CardTapsReachTheExitGatesReaderOnly) {
  EXPECT_FALSE(session->Describe()["devices"]["card_reader"]["available"].get<bool>());
  // Both are stopped before the assignments below, because assigning session destroys the old
  // bench while the old page still refers to it.
  page->Stop();
  session->Stop();
  SessionOptions o;
  o.dir = fs::path(tmp.path()) / "exit";
  o.gateType = "out";
  session = std::make_unique<BenchSession>(o);
  page = std::make_unique<PageServer>(*session, kSource / "tests/bench/web");
  port = page->Start(0);
  ASSERT_GT(port, 0);
  // The new page listens on a new port, so the old client can't be reused.
  client = std::make_unique<httplib::Client>("127.0.0.1", port);

  EXPECT_TRUE(session->Describe()["devices"]["card_reader"]["available"].get<bool>());
  EXPECT_TRUE(fs::exists(session->Cloud().Properties()["payment_port"].get<std::string>()));
  // The second number has the full 16 characters and fails only for its letters; the third fails
  // only for its negative balance. Removal comes last, after the tap that is accepted.
  for (const auto& [body, status] : std::vector<std::pair<json, int>>{
           {{{"number", "6032"}}, 400},
           {{{"number", "60329840123456zz"}}, 400},
           {{{"number", "6032984012345678"}, {"balance", -1}}, 400},
           {{{"number", "6032984012345678"}, {"balance", 50000}}, 200},
           {{{"remove", true}}, 200}}) {
    auto r = post("/api/card", body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status) << body.dump() << " -> " << r->body;
  }
}

TEST_F(BenchPage, ScanWritesKeyboardReportsAndUnplugEndsTheScannerRead) {
  fs::path fifo = usb() / "1eab:0c10" / "ep01-in";
  ASSERT_TRUE(fs::is_fifo(fifo));
  // The controller's side of the pipe.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // O_NONBLOCK keeps the open from waiting for a writer. It also makes an empty pipe answer -1
  // with EAGAIN, which the checks below tell apart from the 0 of an end of file.
  ASSERT_GE(reader, 0);

  ASSERT_EQ(post("/api/scan", {{"code", "aB"}})->status, 200);
  HidScan want = HidReportsFor("aB");
  // The buffer has room for one report more than expected, so a surplus report would show up in n.
  std::string got(want.reports.size() * 8 + 8, '\0');
  ssize_t n = ::read(reader, got.data(), got.size());
  ASSERT_EQ(n, static_cast<ssize_t>(want.reports.size() * 8));
  // Reports are 8 bytes: modifier first, key code in the third byte. Bytes 0 to 7 press "a" (key
  // 4), 8 to 15 release it, and 16 to 23 press "B" (key 5 with Shift, modifier 2). The explicit
  // length 8 is needed because the literals contain zero bytes.
  EXPECT_EQ(got.substr(0, 8), std::string("\0\0\x04\0\0\0\0\0", 8));
  EXPECT_EQ(got.substr(16, 8), std::string("\x02\0\x05\0\0\0\0\0", 8));

  // Nothing more to read, but the device is still there: no end of file.
  EXPECT_EQ(::read(reader, got.data(), 8), -1);
  EXPECT_EQ(errno, EAGAIN);

  ASSERT_EQ(post("/api/device", {{"device", "scanner"}, {"attached", false}})->status, 200);
  EXPECT_FALSE(fs::exists(usb() / "1eab:0c10"));
  EXPECT_EQ(::read(reader, got.data(), 8), 0) << "an unplugged scanner reads end of file";
  ::close(reader);
  // The code itself is valid; 409 says that the scanner is not attached.
  EXPECT_EQ(post("/api/scan", {{"code", "a"}})->status, 409);

  ASSERT_EQ(post("/api/device", {{"device", "scanner"}, {"attached", true}})->status, 200);
  EXPECT_TRUE(fs::is_fifo(fifo));
  // The scan is accepted although nobody has opened the new pipe for reading yet.
  EXPECT_EQ(post("/api/scan", {{"code", "a"}})->status, 200);
}

TEST_F(BenchPage, PrinterUnplugKeepsItsJobsAndCloudCodesAreChosen) {
  fs::path printer = usb() / "0416:5011";
  // No controller runs in this test, so the job file is written by hand under the name a first
  // print job gets.
  std::ofstream(printer / "ep01-0001.bin") << "TIKET";
  ASSERT_EQ(post("/api/device", {{"device", "printer"}, {"attached", false}})->status, 200);
  EXPECT_FALSE(fs::exists(printer));
  EXPECT_FALSE(session->Describe()["devices"]["printer"]["attached"].get<bool>());
  ASSERT_EQ(post("/api/device", {{"device", "printer"}, {"attached", true}})->status, 200);
  EXPECT_TRUE(fs::exists(printer / "ep01-0001.bin"));

  ASSERT_EQ(post("/api/cloud", {{"operation", "gate-in"}, {"code", 412}})->status, 200);
  EXPECT_EQ(session->Cloud().AnswerBody(testing::FakeCloud::kGateIn)["code"], 412);
  auto state = client->Get("/api/state");
  ASSERT_TRUE(state);
  bool seen = false;
  // The parsed document needs a name of its own: looping over an element of a temporary would
  // leave the loop with a dangling reference.
  json described = json::parse(state->body);
  for (const auto& op : described["operations"])
    if (op["name"] == "gate-in") seen = op["code"] == 412;
  EXPECT_TRUE(seen) << state->body;
}

TEST_F(BenchPage, QrCodesAreServedAsSvgAndEmptyTextIsRefused) {
  auto svg = client->Get("/qr.svg?text=TICKET-0001");
  ASSERT_TRUE(svg);
  EXPECT_EQ(svg->status, 200);
  EXPECT_EQ(svg->get_header_value("Content-Type"), "image/svg+xml");
  EXPECT_NE(svg->body.find("<svg"), std::string::npos);
  // An empty text has no QR code, and the page reports that as a bad request, not as an empty
  // picture.
  EXPECT_EQ(client->Get("/qr.svg?text=")->status, 400);
  // Only the page's own files are served.
  EXPECT_EQ(client->Get("/index.html")->status, 200);
  // The path climbs out of the web folder.
  EXPECT_EQ(client->Get("/../CMakeLists.txt")->status, 404);
}

// Runs a program with a time limit; its output goes to `log`, its error
// output there too unless `errLog` is given.
int runProgram(const std::vector<std::string>& argv, const fs::path& log, seconds limit,
               const fs::path& errLog = {}) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Duplicating the already opened stdout makes both streams share one file offset. Opening the
  // same log twice would let them overwrite each other.
  if (errLog.empty())
    posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  else
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, errLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // posix_spawnp wants a null-terminated array of non-const pointers. They point into argv's
  // strings, which outlive the call.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // The p variant searches PATH, so "node" and "zbarimg" need no directory. Failure comes back as
  // the return value, not in errno.
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  auto end = steady_clock::now() + limit;
  int st = 0;
  // WNOHANG makes waitpid return 0 while the child runs, so the loop can watch the deadline. After
  // a kill, the blocking waitpid collects the child so that no zombie stays behind.
  while (::waitpid(pid, &st, WNOHANG) == 0) {
    if (steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      return -2;
    }
    std::this_thread::sleep_for(50ms);
  }
  // An exit code is returned as it is, a death by signal as 128 plus the signal number: signal 11
  // gives 139. The negative results are kept for a failed start (-1) and a time-out (-2).
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// A file that doesn't exist reads as an empty string, so failure messages can be put together even
// when a program wrote nothing.
std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string chromiumPath() {
  const char* env = std::getenv("CHROMIUM");
  return env ? env : "/usr/bin/chromium";
}

TEST_F(BenchPage, CompleteEntryDrivenFromThePageInChromium) {
  fs::path browserDir = kSource / "tests/browser";
  if (!fs::exists(chromiumPath()))
    GTEST_SKIP() << "no Chromium at " << chromiumPath() << " (scripts/install-deps.sh installs it)";
  if (!fs::exists(browserDir / "node_modules/playwright-core"))
    GTEST_SKIP() << "playwright-core is not installed in " << browserDir
                 << " (scripts/install-deps.sh runs npm ci there)";

  session->Start();
  // This client talks to the controller's own API, not to the bench page; the browser may start
  // only once the controller answers.
  httplib::Client api("127.0.0.1", session->ApiPort());
  api.set_connection_timeout(1s);
  auto end = steady_clock::now() + 30s;
  while (!api.Get("/api/v1/gate/ping") && steady_clock::now() < end) std::this_thread::sleep_for(50ms);
  // The loop also ends when its 30 seconds are over, so one more ping decides, with the
  // controller's output in the message.
  ASSERT_TRUE(api.Get("/api/v1/gate/ping")) << session->Process().Dump();

  const std::string qris = "00020101021226670016ID.CO.QRIS.WWW0118936009143000000101021000000010303UMI51440014"
                           "ID.CO.QRIS.WWW0215ID10200000000010303UMI5204549953033605405500005802ID5909BENCH GATE"
                           "6007JAKARTA61051234062070703A016304BEEF";
  fs::path shot = fs::path(tmp.path()) / "payment-qr.png";
  fs::path log = fs::path(tmp.path()) / "browser.log";
  // The script gets both addresses, the QRIS text to send and the path for the screenshot that is
  // decoded below.
  int rc = runProgram({"node", (browserDir / "entry_page.mjs").string(), "--url", page->Url(), "--display",
                       session->Display().BaseUrl(), "--qris", qris, "--shot", shot.string()},
                      log, 180s);
  ASSERT_EQ(rc, 0) << readAll(log) << "\ncontroller:\n" << session->Process().Dump();

  // What the page showed is what the gate did.
  EXPECT_EQ(session->Cloud().peer().RequestsTo(testing::FakeCloud::kGateIn).size(), 1u);
  EXPECT_TRUE(fs::exists(usb() / "0416:5011" / "ep01-0001.bin"));
  // Exact counts matter here and for the gate-in call: one entry must not ask for payment twice.
  EXPECT_EQ(session->Display().RequestsTo("/payment").size(), 1u);

  // The screenshot of the payment screen decodes back to the QRIS that was sent.
  fs::path decoded = fs::path(tmp.path()) / "zbar.txt", zbarErr = fs::path(tmp.path()) / "zbar.err";
  // The order of the -S options counts: first all symbologies go off, then QR alone comes back on.
  // --raw drops the type prefix, and errors go to their own file so they can't mix with the
  // decoded text.
  int zrc = runProgram({"zbarimg", "--quiet", "--raw", "-Sdisable", "-Sqrcode.enable", shot.string()}, decoded, 60s,
                       zbarErr);
  ASSERT_EQ(zrc, 0) << "zbarimg (zbar-tools) could not read " << shot << ": " << readAll(zbarErr);
  // zbarimg ends its output with a line break that is not part of the code.
  std::string text = readAll(decoded);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  EXPECT_EQ(text, qris);
}

}  // namespace
}  // namespace manless::bench
