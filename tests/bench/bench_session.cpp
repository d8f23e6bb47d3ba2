/*
 * Sets up a simulated gate around a controller process, lets callers act on it by hand, and
 * records what happens as events. The constructor prepares the cloud, GPIO, USB folders and
 * configuration, and Start() then launches the process and the observer thread. Hand controls
 * change GPIO inputs, the scanner pipe, device folders, the card or cloud answers. The
 * controller's reactions come back through request observers on the cloud and display, and through
 * polling of GPIO, the console file and print jobs; both routes end in events_. scanMu_ guards the
 * scanner pipe and device moves, hookMu_ the card hook.
 */
#include "bench_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "bench_wiring.h"
#include "escpos_text.h"
#include "hid_keys.h"

namespace manless::bench {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono;
using namespace std::chrono_literals;
using testing::FakeCloud;

namespace {

// Operations whose result code the page can choose, by the names it uses.
const std::vector<std::pair<std::string, const char*>>& operations() {
  // Built once on the first call and kept for the life of the program, so callers may hold the
  // returned reference. The names are the ones SetCloudCode() accepts and Describe() lists.
  static const std::vector<std::pair<std::string, const char*>> ops = {
      {"check-lpr-in", FakeCloud::kCheckLprIn},     {"gate-in", FakeCloud::kGateIn},
      {"check-lpr-out", FakeCloud::kCheckLprOut},   {"parking-rates", FakeCloud::kCheckParkingRates},
      {"gate-out", FakeCloud::kGateOut},            {"generate-qris", FakeCloud::kGenerateQris},
      {"qris-status", FakeCloud::kCheckXenditStatus}, {"ask-help", FakeCloud::kAskHelp},
  };
  return ops;
}

// Property values are decimal texts; USB folders use four hex digits.
std::string usbFolder(const json& props, const char* vid, const char* pid) {
  // A missing property counts as "0", and a text that is not a number ends in the catch, so a bad
  // id gives 0000 in the folder name instead of an exception.
  auto num = [&](const char* key) {
    try {
      return std::stoi(props.value(key, std::string("0")));
    } catch (...) {
      return 0;
    }
  };
  // Decimal "1046" and "20497" become "0416:5011". The masks keep each half at four digits, so
  // nine characters and the terminator fit the buffer.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04x:%04x", num(vid) & 0xFFFF, num(pid) & 0xFFFF);
  return buf;
}

// Returns the raw bytes, with no newline translation; a file that cannot be opened gives an empty
// string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A console line "[time] [LEVEL] TAG: message" taken apart.
json consoleFields(const std::string& line) {
  // The whole line is always kept. Level, tag and text are added together at the end, so a line of
  // another shape yields only this field.
  json j = {{"line", line}};
  auto l1 = line.find("] [");
  if (l1 == std::string::npos) return j;
  auto l2 = line.find("] ", l1 + 3);
  if (l2 == std::string::npos) return j;
  // With "[12:00:01] [INFO ] [UI     ]: ready", l1 is 9 and l2 is 17; the level is cut from
  // position 12 as "INFO " and then loses its padding.
  std::string level = line.substr(l1 + 3, l2 - l1 - 3);
  while (!level.empty() && level.back() == ' ') level.pop_back();
  // The search starts behind the level and takes the first ": ", so a later one stays part of the
  // message.
  auto colon = line.find(": ", l2 + 2);
  if (colon == std::string::npos) return j;
  // The tag is printed as "[UI     ]".
  std::string tag = line.substr(l2 + 2, colon - l2 - 2);
  // Brackets are dropped only as a pair; a tag printed without them passes unchanged. The padding
  // inside them goes next, so "[UI     ]" ends as "UI".
  if (tag.size() >= 2 && tag.front() == '[' && tag.back() == ']') tag = tag.substr(1, tag.size() - 2);
  while (!tag.empty() && tag.back() == ' ') tag.pop_back();
  j["level"] = level;
  j["tag"] = tag;
  j["text"] = line.substr(colon + 2);
  return j;
}

}  // namespace

// Relies on the member order in the class: options_ is filled before proc_ takes its folder, and
// apiReservation_ holds a port before apiPort_ copies it. The body then prepares what the
// controller will find, without starting it.
BenchSession::BenchSession(SessionOptions options)
    : options_(std::move(options)), proc_(options_.dir), apiPort_(apiReservation_.Port()) {
  testing::FakeGateItem item;
  item.type = options_.gateType;
  if (options_.gateType == "out") item.name = "Gate Keluar 1";
  cloud_ = std::make_unique<FakeCloud>(item, testing::BenchTargets(display_, apiPort_));
  // The plate check recognises the car and asks for a card or the ticket.
  cloud_->SetCode(FakeCloud::kCheckLprIn, 111);
  cloud_->SetCode(FakeCloud::kCheckLprOut, 111);

  gpio_ = std::make_unique<testing::BenchGpio>(proc_.Root().string());
  // pin() looks the number up in the cloud's properties, so the cloud has to exist before this
  // call.
  gpio_->SetInput(pin("pinout_limit_down"), true);  // the arm is down

  json props = cloud_->Properties();
  printer_ = {"printer", usbFolder(props, "printer_vid", "printer_pid")};
  scanner_ = {"scanner", usbFolder(props, "qr_vid", "qr_pid")};
  try {
    // A text that is not a number leaves the endpoint at its default of 1.
    scannerEndpoint_ = std::stoi(props.value("qr_endpoint", std::string("1")));
  } catch (...) {
  }
  fs::create_directories(devicePath(printer_));
  // Going through SetDevice() also creates and opens the scanner's pipe, so it is in place before
  // the controller starts. The printer needs only its folder.
  SetDevice("scanner", true);

  // An exit gate takes prepaid cards on its reader: the page's "tap card"
  // puts a card with the given number and balance on the simulated reader,
  // where it stays until the next tap (or {"remove": true}).
  if (options_.gateType == "out") {
    cardReader_ = std::make_unique<testing::CardReaderSim>();
    cloud_->SetProperty("payment_port", cardReader_->Path());
    // All checks come before SetCard(), so a refused request leaves the reader as it was. Fields
    // left out of the request keep the defaults of the simulator's card.
    SetCardHook([this](const json& b) {
      if (b.value("remove", false)) {
        cardReader_->SetCard(std::nullopt);
        return ControlResult::Ok();
      }
      testing::CardReaderSim::Card card;
      const std::string number = b.value("number", std::string());
      if (!number.empty()) {
        const bool hex16 = number.size() == 16 && std::all_of(number.begin(), number.end(), [](char ch) {
          return std::isxdigit(static_cast<unsigned char>(ch)) != 0;
        });
        if (!hex16) return ControlResult::Fail(400, "a card number is 16 hexadecimal digits");
        card.number = number;
      }
      if (b.contains("balance")) {
        const json& balance = b["balance"];
        // The type test must come first: 12.5 would otherwise be cut to 12, and a text would
        // throw. The upper bound is the largest 32-bit value, 4294967295; one more would wrap to 0
        // in the cast below.
        if (!balance.is_number_integer() || balance.get<int64_t>() < 0 || balance.get<int64_t>() > 0xffffffffLL)
          return ControlResult::Fail(400, "the balance is a whole number of rupiah");
        card.balance = static_cast<uint32_t>(balance.get<int64_t>());
      }
      cardReader_->SetCard(card);
      return ControlResult::Ok();
    });
  }

  // The prefix words are passed on only together with an explicit binary; with an empty one, proc_
  // keeps its own command.
  if (!options_.binary.empty()) proc_.SetCommand(options_.binary, options_.execPrefix);
  proc_.WriteConfig(testing::BenchConfigFor(*cloud_));

  cloud_->peer().SetObserver([this](const testing::RecordedRequest& r, const testing::Reply& reply) {
    if (r.path == FakeCloud::kGateLog) return;  // health records every few seconds
    json fields = {{"method", r.method}, {"path", r.path}, {"status", reply.status}};
    json form = json::object();
    for (const auto& [k, v] : r.Form()) form[k] = v;
    if (r.Header("content-type").find("x-www-form-urlencoded") != std::string::npos) fields["form"] = form;
    // Parsing without exceptions gives a discarded value for a reply that is not JSON; the event
    // is then logged without a code.
    json answer = json::parse(reply.body, nullptr, false);
    if (answer.is_object() && answer.contains("code")) fields["code"] = answer["code"];
    events_.Add("cloud", std::move(fields));
  });
  display_.SetObserver([this](const testing::RecordedRequest& r, const testing::Reply&) {
    json fields = {{"path", r.path}, {"line", testing::FakeDisplay::Render(r)}};
    if (r.path == "/indicator") {
      json form = json::object();
      for (const auto& [k, v] : r.Form()) form[k] = v;
      fields["body"] = form;
    } else {
      json body = json::parse(r.body, nullptr, false);
      // A body that is not valid JSON is logged as its raw text, so the event still shows what was
      // sent.
      fields["body"] = body.is_discarded() ? json(r.body) : body;
    }
    events_.Add("display", std::move(fields));
  });
}

BenchSession::~BenchSession() { Stop(); }

void BenchSession::Start() {
  proc_.Start();
  started_ = true;
  // Set before the observer thread exists: a controller that dies before the first look is then
  // still reported as a change from running to ended.
  wasRunning_ = true;
  events_.Add("process", {{"running", true}, {"pid", proc_.Pid()}});
  observer_ = std::jthread([this](std::stop_token st) { observe(st); });
}

// The observer is joined before the kill, so a deliberate stop does not appear as "controller
// ended". Request observers stay until the process is killed, and the event log closes last
// because the earlier steps can still add to it. The destructor calls this again after an explicit
// Stop(); the joinable and descriptor checks skip what is already done.
void BenchSession::Stop() {
  if (observer_.joinable()) {
    observer_.request_stop();
    observer_.join();
  }
  proc_.Kill();
  cloud_->peer().SetObserver(nullptr);
  display_.SetObserver(nullptr);
  {
    // A Scan() on another thread may be writing to this descriptor; the lock lets it finish before
    // the close.
    std::lock_guard<std::mutex> l(scanMu_);
    if (scannerFd_ >= 0) ::close(scannerFd_);
    scannerFd_ = -1;
  }
  events_.Close();
}

// Looks the property up on each call. A missing or non-numeric one gives -1, which observeGpio()
// shows as inactive.
int BenchSession::pin(const std::string& property) const {
  try {
    return std::stoi(cloud_->Properties().value(property, std::string("-1")));
  } catch (...) {
    return -1;
  }
}

fs::path BenchSession::devicePath(const Device& d) const { return proc_.UsbDir() / d.folder; }
// Lies beside the USB folder, not inside it, so pulled devices are out of reach of observePrints()
// and can be moved by a plain rename.
fs::path BenchSession::unpluggedPath(const Device& d) const {
  return proc_.UsbDir().parent_path() / "unplugged" / d.folder;
}
// The folder itself is the plugged-in state; no separate flag has to be kept in step with it.
bool BenchSession::deviceAttached(const Device& d) const { return fs::is_directory(devicePath(d)); }

json BenchSession::Describe() {
  json ops = json::array();
  for (const auto& [name, path] : operations()) {
    json body = cloud_->AnswerBody(path);
    // Read from the answer the cloud would give now, so it reflects earlier SetCloudCode() calls.
    // The code is null when the answer is no JSON object or carries none.
    ops.push_back({{"name", name}, {"path", path}, {"code", body.is_object() ? body.value("code", json()) : json()}});
  }
  auto g = cloud_->Gate();
  bool cardHook;
  {
    std::lock_guard<std::mutex> l(hookMu_);
    // Only whether a hook is set is needed, so the lock is released before the description is
    // built. At an exit gate the constructor has already set one.
    cardHook = static_cast<bool>(cardHook_);
  }
  return {
      {"gate", {{"type", g.type}, {"name", g.name}, {"id", g.gateId}, {"location", g.locationName}}},
      {"pins",
       {{"loop1", pin("pinout_loop1")},
        {"loop2", pin("pinout_loop2")},
        {"limit_up", pin("pinout_limit_up")},
        {"limit_down", pin("pinout_limit_down")},
        {"ticket", pin("pinout_ticket")},
        {"help", pin("pinout_emergency")},
        {"relay1", pin("pinout_relay1")},
        {"relay2", pin("pinout_relay2")},
        {"lamp", pin("pinout_relay4")}}},
      {"devices",
       {{"printer", {{"usb", printer_.folder}, {"attached", deviceAttached(printer_)}}},
        {"scanner", {{"usb", scanner_.folder}, {"attached", deviceAttached(scanner_)}}},
        {"card_reader", {{"available", cardHook}}}}},
      {"operations", ops},
      {"urls",
       {{"cloud", cloud_->BaseUrl()},
        {"display", display_.BaseUrl()},
        {"api", "http://127.0.0.1:" + std::to_string(apiPort_)}}},
      {"folder", proc_.WorkDir().parent_path().string()},
  };
}

// --- Observer -----------------------------------------------------------------

void BenchSession::observe(std::stop_token st) {
  int tick = 0;
  std::mutex m;
  std::condition_variable_any cv;
  while (!st.stop_requested()) {
    observeGpio();
    // True on ticks 0, 5, 10 and so on: GPIO is sampled about every 10 ms, while files, print jobs
    // and the process state are looked at about every 50 ms.
    if (tick % 5 == 0) {
      observeConsole();
      observePrints();
      bool running = proc_.Running();
      if (running != wasRunning_) {
        wasRunning_ = running;
        json f = {{"running", running}};
        if (!running) f["line"] = "controller ended";
        events_.Add("process", f);
      }
    }
    ++tick;
    // GPIO is a shared memory word: sampling it is the only way to see it.
    // 10 ms catches every relay pulse of the gate (hundreds of ms).
    std::unique_lock<std::mutex> l(m);
    // The predicate never holds, so the wait ends on the timeout or at once on a stop request,
    // which keeps Stop() from waiting out the interval. The mutex is local and guards no data; the
    // wait merely requires one.
    cv.wait_for(l, st, 10ms, [] { return false; });
  }
  // One last pass picks up output written since the last fifth tick, before Stop() kills the
  // process.
  observeConsole();
  observePrints();
}

void BenchSession::observeGpio() {
  uint32_t levels = gpio_->Levels(), outputs = gpio_->Outputs();
  // Unchanged words add no event, but the first sample is always reported so the timeline starts
  // with a known state.
  if (gpioSeen_ && levels == lastLevels_ && outputs == lastOutputs_) return;
  // Inputs are active low: with pin 17 at 0 in the word, loop 1 counts as occupied. The range
  // check also covers the -1 of an unknown pin, since shifting by a negative number or by 32 and
  // more is undefined.
  auto active = [&](const char* prop) {
    int p = pin(prop);
    return p >= 0 && p < 32 && !((levels >> p) & 1u);
  };
  // Outputs count as on when high, the opposite of the inputs. The word is a parameter so that the
  // previous and the current outputs can be compared.
  auto high = [&](uint32_t word, const char* prop) {
    int p = pin(prop);
    return p >= 0 && p < 32 && ((word >> p) & 1u);
  };
  // A pulse is counted when the relay falls back.
  if (gpioSeen_ && high(lastOutputs_, "pinout_relay1") && !high(outputs, "pinout_relay1")) ++pulses1_;
  if (gpioSeen_ && high(lastOutputs_, "pinout_relay2") && !high(outputs, "pinout_relay2")) ++pulses2_;
  // The remembered state is replaced only after the pulse checks, which need the previous output
  // word. On the first sample there is none, so nothing is counted.
  gpioSeen_ = true;
  lastLevels_ = levels;
  lastOutputs_ = outputs;
  events_.Add("gpio", {{"inputs",
                        {{"loop1", active("pinout_loop1")},
                         {"loop2", active("pinout_loop2")},
                         {"limit_up", active("pinout_limit_up")},
                         {"limit_down", active("pinout_limit_down")},
                         {"ticket", active("pinout_ticket")},
                         {"help", active("pinout_emergency")}}},
                       {"outputs",
                        {{"relay1", high(outputs, "pinout_relay1")},
                         {"relay2", high(outputs, "pinout_relay2")},
                         {"lamp", high(outputs, "pinout_relay4")}}},
                       {"pulses", {{"relay1", pulses1_}, {"relay2", pulses2_}}}});
}

// Reads only what was added since the last call: with consoleOffset_ at 420 and a file of 500
// bytes, the last 80 are fetched.
void BenchSession::observeConsole() {
  std::ifstream in(proc_.ConsoleFile(), std::ios::binary);
  if (!in) return;
  in.seekg(0, std::ios::end);
  auto size = static_cast<std::uintmax_t>(in.tellg());
  if (size < consoleOffset_) consoleOffset_ = 0;  // a new run truncated it
  if (size == consoleOffset_) return;
  in.seekg(static_cast<std::streamoff>(consoleOffset_));
  std::string chunk(size - consoleOffset_, '\0');
  in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  consoleOffset_ = size;
  consolePartial_ += chunk;
  size_t nl;
  // Only complete lines are taken. From "abc\nde" the line "abc" is handled, and "de" waits in
  // consolePartial_ for its newline.
  while ((nl = consolePartial_.find('\n')) != std::string::npos) {
    // Colour codes are removed first, as they could break up the separators consoleFields()
    // searches for.
    std::string line = testing::StripAnsi(consolePartial_.substr(0, nl));
    consolePartial_.erase(0, nl + 1);
    json f = consoleFields(line);
    std::string text = f.value("text", std::string());
    // "Playing " is eight characters, so the rest is the file name. The prompt event comes in
    // addition to the console event and is added first; the text is copied out before f is moved
    // away.
    if (text.rfind("Playing ", 0) == 0) events_.Add("prompt", {{"file", text.substr(8)}});
    events_.Add("console", std::move(f));
  }
}

void BenchSession::observePrints() {
  std::error_code ec;
  // The error-code forms matter because SetDevice() can move a folder away during the walk: the
  // pass then ends without an exception, and the next one starts afresh.
  for (auto it = fs::recursive_directory_iterator(proc_.UsbDir(), ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    std::string name = p.filename().string();
    // Jobs are linked into place whole; hidden files are jobs still being written.
    if (name.empty() || name[0] == '.' || p.extension() != ".bin") continue;
    // The set remembers full paths. Each pass walks the whole tree again, and a printer plugged
    // back in returns with its old jobs under the same paths, so neither reports a job twice.
    if (!printed_.insert(p.string()).second) continue;
    std::string bytes = readFile(p);
    Paper paper = DecodeEscPos(bytes);
    events_.Add("print", {{"device", p.parent_path().filename().string()},
                          {"file", name},
                          {"size", bytes.size()},
                          {"paper", PaperJson(paper)},
                          {"text", PaperText(paper)}});
  }
}

// --- Hand controls ------------------------------------------------------------

ControlResult BenchSession::SetLoop(int loop, bool occupied) {
  if (loop != 1 && loop != 2) return ControlResult::Fail(400, "loop must be 1 or 2");
  gpio_->SetInput(pin(loop == 1 ? "pinout_loop1" : "pinout_loop2"), occupied);
  Note("loop " + std::to_string(loop) + (occupied ? " occupied" : " free"));
  return ControlResult::Ok();
}

// Blocks the calling thread while the button is held. The hold is limited to 0 to 10000 ms: 25000
// is held for 10 s, and a negative value releases at once.
ControlResult BenchSession::PressButton(const std::string& button, int holdMs) {
  const char* prop = button == "ticket" ? "pinout_ticket" : button == "help" ? "pinout_emergency" : nullptr;
  if (!prop) return ControlResult::Fail(400, "button must be \"ticket\" or \"help\"");
  Note(button + " button pressed");
  gpio_->SetInput(pin(prop), true);
  std::this_thread::sleep_for(milliseconds(std::clamp(holdMs, 0, 10000)));
  gpio_->SetInput(pin(prop), false);
  return ControlResult::Ok();
}

// Sets one switch and leaves the other alone, so states a moving arm would not produce, such as
// both made, can be set up too.
ControlResult BenchSession::SetLimit(const std::string& which, bool made) {
  const char* prop = which == "up" ? "pinout_limit_up" : which == "down" ? "pinout_limit_down" : nullptr;
  if (!prop) return ControlResult::Fail(400, "switch must be \"up\" or \"down\"");
  gpio_->SetInput(pin(prop), made);
  Note(std::string(which == "up" ? "upper" : "lower") + " limit switch " + (made ? "made" : "open"));
  return ControlResult::Ok();
}

ControlResult BenchSession::MoveArm(const std::string& to, int travelMs) {
  if (to != "up" && to != "down") return ControlResult::Fail(400, "the arm moves \"up\" or \"down\"");
  // The starting side is inferred from the target, not read from the switches. On the way from one
  // end to the other both switches are open, as on a real arm in motion.
  std::string from = to == "up" ? "down" : "up";
  Note(to == "up" ? "the arm lifts" : "the arm comes down");
  gpio_->SetInput(pin(from == "up" ? "pinout_limit_up" : "pinout_limit_down"), false);
  std::this_thread::sleep_for(milliseconds(std::clamp(travelMs, 0, 10000)));
  gpio_->SetInput(pin(to == "up" ? "pinout_limit_up" : "pinout_limit_down"), true);
  Note(to == "up" ? "the arm is up" : "the arm is down");
  return ControlResult::Ok();
}

// Does nothing when the pipe is already open. On failure scannerFd_ stays at -1, which Scan()
// reports with the system's error text.
void BenchSession::openScannerPipe() {
  if (scannerFd_ >= 0) return;
  // The endpoint number is padded to two digits: 1 gives "ep01-in", 12 gives "ep12-in".
  fs::path fifo = devicePath(scanner_) / (std::string("ep") + (scannerEndpoint_ < 10 ? "0" : "") +
                                          std::to_string(scannerEndpoint_) + "-in");
  // A pipe left in the folder is used again, as after unplugging and plugging back in.
  if (!fs::exists(fifo) && ::mkfifo(fifo.c_str(), 0600) != 0) return;
  // Read-write keeps the pipe open without a reader and never blocks; the
  // controller sees end of file only when the bench closes it (unplugged).
  scannerFd_ = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
}

ControlResult BenchSession::Scan(const std::string& code) {
  if (code.empty()) return ControlResult::Fail(400, "nothing to scan");
  HidScan scan = HidReportsFor(code);
  if (!scan.error.empty()) return ControlResult::Fail(400, scan.error);
  // Held through the check, the opening and the whole write: SetDevice() cannot close the pipe in
  // between, and the reports of two scans cannot mix.
  std::lock_guard<std::mutex> l(scanMu_);
  if (!deviceAttached(scanner_)) return ControlResult::Fail(409, "the QR scanner is unplugged");
  openScannerPipe();
  if (scannerFd_ < 0) return ControlResult::Fail(409, std::string("scanner pipe: ") + std::strerror(errno));
  std::string bytes;
  for (const auto& r : scan.reports) bytes.append(reinterpret_cast<const char*>(r.data()), r.size());
  size_t done = 0;
  // A write may take only part of the bytes, so the loop goes on from where it stopped. The pipe
  // does not block: when the controller is not reading and it is full, the scan fails with 409
  // instead of waiting with the lock held.
  while (done < bytes.size()) {
    ssize_t n = ::write(scannerFd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) return ControlResult::Fail(409, std::string("scanner pipe full: ") + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  events_.Add("scan", {{"code", code}, {"reports", scan.reports.size()}});
  return ControlResult::Ok();
}

ControlResult BenchSession::TapCard(const json& card) {
  std::function<ControlResult(const json&)> hook;
  {
    std::lock_guard<std::mutex> l(hookMu_);
    // The hook is copied under the lock and called outside it, so a slow hook holds up neither
    // Describe() nor SetCardHook().
    hook = cardHook_;
  }
  if (!hook)
    return ControlResult::Fail(501, "card reader not available at an entry gate: its cards come through the bridge");
  Note("card tapped");
  return hook(card);
}

// An empty function takes the reader away again: TapCard() then answers 501 and Describe() shows
// it as unavailable.
void BenchSession::SetCardHook(std::function<ControlResult(const json&)> hook) {
  std::lock_guard<std::mutex> l(hookMu_);
  cardHook_ = std::move(hook);
}

ControlResult BenchSession::SetDevice(const std::string& device, bool attached) {
  if (device != "printer" && device != "scanner") return ControlResult::Fail(400, "device must be printer or scanner");
  const Device& d = device == "printer" ? printer_ : scanner_;
  // The same lock as in Scan(), so a device is not moved in the middle of a scan. Asking for the
  // state a device already has moves nothing, but is still logged.
  std::lock_guard<std::mutex> l(scanMu_);
  fs::path live = devicePath(d), aside = unpluggedPath(d);
  std::error_code ec;
  if (attached && !fs::is_directory(live)) {
    // Plugged back in with what it held (earlier print jobs keep their numbers).
    if (fs::is_directory(aside)) fs::rename(aside, live, ec);
    else fs::create_directories(live, ec);
  } else if (!attached && fs::is_directory(live)) {
    if (&d == &scanner_ && scannerFd_ >= 0) {
      // The controller's read now ends: the scanner is gone.
      ::close(scannerFd_);
      scannerFd_ = -1;
    }
    fs::create_directories(aside.parent_path(), ec);
    // A directory cannot be renamed onto one that is not empty, so an older set-aside copy has to
    // go first.
    fs::remove_all(aside, ec);
    fs::rename(live, aside, ec);
  }
  if (ec) return ControlResult::Fail(500, device + ": " + ec.message());
  // Has to follow the move above, since the pipe lies inside the device folder. It does nothing if
  // the scanner was already attached with its pipe open.
  if (&d == &scanner_ && attached) openScannerPipe();
  events_.Add("device", {{"device", device}, {"usb", d.folder}, {"attached", attached}});
  return ControlResult::Ok();
}

// An unknown name gives an empty path, which SetCloudCode() turns into a 400 before touching the
// cloud.
std::string BenchSession::operationPath(const std::string& operation) const {
  for (const auto& [name, path] : operations())
    if (name == operation) return path;
  return "";
}

ControlResult BenchSession::SetCloudCode(const std::string& operation, int64_t code) {
  std::string path = operationPath(operation);
  if (path.empty()) return ControlResult::Fail(400, "unknown cloud operation \"" + operation + "\"");
  cloud_->SetCode(path, code);
  events_.Add("cloud-answer", {{"operation", operation}, {"path", path}, {"code", code}});
  return ControlResult::Ok();
}

}  // namespace manless::bench
