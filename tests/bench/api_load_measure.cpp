// Figures of the local API under hostile load, printed (never asserted):
// slow-body clients (announced length, chunked, "Expect: 100-continue"),
// log requests against a journalctl stand-in that does not end (stopped
// after 10 s) or prints 60 MB (cut at 1 MB), and clients sending the largest
// bodies the routes take, all at once; meanwhile ping and a gate-state query
// are timed every 100 ms and the gate's peak resident memory is read.
// Goals: ping within 0.5 s, peak memory below 64 MB.
//
//   manless_api_load [--seconds N] [--key KEY]
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_wiring.h"
#include "fake_cloud.h"
#include "fake_display.h"
#include "hostile_load.h"
#include "manless_process.h"
#include "stand_ins.h"
#include "test_files.h"

using namespace manless::testing;
using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

void print(const char* what, const std::vector<double>& v, int failures) {
  if (v.empty()) {
    std::printf("  %-12s no answer (%d failed)\n", what, failures);
    return;
  }
  std::printf("  %-12s median %7.2f ms   p99 %7.2f ms   max %7.2f ms   (n=%zu, %d without answer in 5 s)\n", what,
              HostileFigures::Percentile(v, 0.5), HostileFigures::Percentile(v, 0.99),
              HostileFigures::Percentile(v, 1.0), v.size(), failures);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 12;
  HostileLoadOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else if (a == "--key" && i + 1 < argc) {
      options.apiKey = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--seconds N] [--key KEY]\n", argv[0]);
      return 2;
    }
  }
  FakeDisplay display;
  ReservedPort api;
  FakeCloud cloud(FakeGateItem{}, BenchTargets(display, api.Port()));
  ManlessProcess proc;
  std::filesystem::create_directories(proc.UsbDir() / "0416:5011");
  std::filesystem::create_directories(proc.UsbDir() / "1eab:0c10");
  ::mkfifo((proc.UsbDir() / "1eab:0c10" / "ep01-in").c_str(), 0600);
  BenchConfig config = BenchConfigFor(cloud);
  config.apiKey = options.apiKey;
  proc.WriteConfig(config);
  proc.Start();
  if (proc.WaitForLine("Web server listen on", 30s) < 0 || !WaitUntil([&] {
        httplib::Client c("127.0.0.1", api.Port());
        return static_cast<bool>(c.Get("/api/v1/gate/ping"));
      }, 30s)) {
    std::fprintf(stderr, "the gate did not serve\n%s", proc.Dump().c_str());
    return 1;
  }
  std::printf("local API under hostile load: %d slow-body clients, %d log requests, %d clients sending the "
              "largest bodies, %d s per phase\n",
              options.slowBodies, options.logRequests, options.bigBodies, seconds);
  std::printf("peak resident memory when the API first answers: %ld kB\n", PeakMemoryKb(proc.Pid()));
  // The intercom module loads once the API serves: the figure before any load
  // is taken when its audio engine runs.
  const bool intercom = proc.WaitForLine("Audio Engine Speaker Loop Started", 30s) >= 0;
  std::printf("peak resident memory %s, before any load: %ld kB\n",
              intercom ? "with the intercom loaded" : "(no intercom within 30 s)", PeakMemoryKb(proc.Pid()));
  struct Phase {
    const char* name;
    bool hold;
    size_t flood;
  };
  const Phase phases[] = {{"journalctl that does not end", true, 0}, {"journalctl printing 60 MB", false, 60u << 20}};
  for (const Phase& phase : phases) {
    proc.SystemCommands().HoldJournal(phase.hold);
    proc.SystemCommands().SetJournalFlood(phase.flood);
    const HostileFigures fig = MeasureUnderHostileLoad(api.Port(), proc.Pid(), seconds * 1000ms, options);
    std::printf("%s:\n", phase.name);
    print("ping", fig.pingMs, fig.pingFailures);
    print("gate state", fig.stateMs, fig.stateFailures);
    std::printf("  peak resident memory (VmHWM) %ld kB (%.1f MB)\n", fig.peakKb, fig.peakKb / 1024.0);
    std::printf("  slow bodies cut off %d, log answers %d (busy %d, cut %d), largest bodies answered %d\n",
                fig.slowCutOff, fig.logAnswers, fig.logBusy, fig.logCut, fig.bigAnswers);
  }
  if (!proc.Running()) {
    std::fprintf(stderr, "the gate ended\n%s", proc.Dump().c_str());
    return 1;
  }
  proc.Kill();
  return 0;
}
