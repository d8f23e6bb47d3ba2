// The real executable's local API under hostile load, and its opt-in
// operator key. Bounds here are loose (the benchmark manless_api_load prints
// the figures): a fault, not a slow machine, breaks them.
#include <functional>

#include "bench_fixture.h"
#include "hostile_load.h"
#include "stand_ins.h"

namespace manless::testing {
namespace {

using nlohmann::json;

class ApiUnderLoad : public BenchGate {};

TEST_F(ApiUnderLoad, PingAnswersAndMemoryStaysBoundedWhileClientsHogTheApi) {
  Start();
  ASSERT_TRUE(WaitApi());
  struct Phase {
    const char* name;
    std::function<void()> journal;
  };
  const Phase phases[] = {
      {"journalctl that does not end", [&] { proc->SystemCommands().HoldJournal(true); }},
      {"60 MB journal",
       [&] {
         proc->SystemCommands().HoldJournal(false);
         proc->SystemCommands().SetJournalFlood(60 * 1024 * 1024);
       }},
  };
  for (const Phase& phase : phases) {
    SCOPED_TRACE(phase.name);
    phase.journal();
    const HostileFigures fig = MeasureUnderHostileLoad(apiPort, proc->Pid(), 4s);
    ASSERT_FALSE(fig.pingMs.empty());
    EXPECT_EQ(fig.pingFailures, 0);
    EXPECT_LT(fig.PingMax(), 3000.0);
    EXPECT_EQ(fig.stateFailures, 0);
    EXPECT_LT(fig.StateMax(), 3000.0);
    ASSERT_GT(fig.peakKb, 0);
    EXPECT_LT(fig.peakKb, 128 * 1024) << "peak resident memory in kB";
    EXPECT_GT(fig.bigAnswers, 0);
    // Two log requests run at a time; the others are told so at once.
    EXPECT_GT(fig.logBusy, 0);
    ASSERT_TRUE(proc->Running());
  }
  // The long journal was answered cut, with its note, and logged.
  EXPECT_GE(WaitLine("log answer cut at 1048576 bytes", 5s), 0);
  // The gate still takes commands.
  auto res = Post("/api/v1/gate/set_lock_state", R"({"state":"unlock"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body)["status"], true) << res->body;
}

TEST_F(ApiUnderLoad, OpenApiIsReportedOnceAtStart) {
  Start();
  ASSERT_TRUE(WaitApi());
  const std::string warning = "local API is open: no api_key in config.yaml";
  const int first = WaitLine(warning, 5s);
  ASSERT_GE(first, 0);
  EXPECT_EQ(proc->FindLine(warning, first + 1), -1);
  auto res = Post("/api/v1/gate/set_lock_state", R"({"state":"unlock"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(ApiUnderLoad, WithAKeyOnlyCallersThatSendItCommandTheGate) {
  const std::string key = "bench-operator-key-7d1e";
  config.apiKey = key;
  config.apiListen = "127.0.0.1";
  Start();
  ASSERT_TRUE(WaitApi());
  EXPECT_EQ(proc->FindLine("local API is open"), -1);
  EXPECT_GE(proc->FindLine("Web server listen on 127.0.0.1:" + std::to_string(apiPort)), 0) << proc->Dump();

  httplib::Client client("127.0.0.1", apiPort);
  client.set_read_timeout(10s);
  struct Case {
    std::string name;
    httplib::Headers headers;
    int status;
  };
  const Case cases[] = {
      {"none", {}, 401},
      {"wrong", {{"X-Api-Key", "bench-operator-key"}}, 401},
      {"right", {{"X-Api-Key", key}}, 200},
      {"bearer", {{"Authorization", "Bearer " + key}}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lock = client.Post("/api/v1/gate/set_lock_state", c.headers, R"({"state":"unlock"})", "application/json");
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->status, c.status) << lock->body;
    auto state = client.Get("/api/v1/gate/get_gate_state", c.headers);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, c.status) << state->body;
    // Ping and version stay open to monitors.
    auto ping = client.Get("/api/v1/gate/ping");
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->status, 200);
  }
  EXPECT_GE(WaitLine("request refused: missing or wrong API key: POST /api/v1/gate/set_lock_state", 5s), 0);
  // The key is a secret: no log line holds it.
  for (const std::string& line : proc->Lines()) EXPECT_EQ(line.find(key), std::string::npos) << line;
}

}  // namespace
}  // namespace manless::testing
