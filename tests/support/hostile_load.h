// Hostile load on the local API of a running gate, for the benchmark that
// prints its figures and the integration test that bounds them loosely:
//
//   - slow-body clients: a whole request head, then the body a byte at a
//     time (announced length, chunked, and "Expect: 100-continue" in turn),
//     connecting again whenever the gate cuts one off;
//   - log requests for the whole journal, one after another on each client
//     (the test makes journalctl slow or huge through its stand-in);
//   - clients sending bodies of the largest size a route takes, one after
//     another.
//
// Meanwhile a ping (answered without a hand-over) and a gate-state query (one
// of the workers) are timed every 100 ms, each on a new connection, and the
// gate's peak resident memory is read at the end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace manless::testing {

struct HostileLoadOptions {
  int slowBodies = 8;
  int logRequests = 8;
  int bigBodies = 4;
  std::string apiKey;  // sent with every request when set
};

struct HostileFigures {
  std::vector<double> pingMs;   // each answered ping
  std::vector<double> stateMs;  // each answered gate-state query
  int pingFailures = 0;         // no answer within 5 s
  int stateFailures = 0;
  long peakKb = -1;  // VmHWM of the gate at the end
  int slowCutOff = 0;
  int logAnswers = 0;
  int logBusy = 0;
  int logCut = 0;  // answers that carried the cut note
  int bigAnswers = 0;

  double PingMax() const;
  double StateMax() const;
  static double Percentile(std::vector<double> values, double p);
};

// Runs the load against the gate on 127.0.0.1:`port` (process `pid`) for
// `duration`, timing ping and gate state throughout.
HostileFigures MeasureUnderHostileLoad(int port, pid_t pid, std::chrono::milliseconds duration,
                                       const HostileLoadOptions& options = {});

// A process's peak resident memory (VmHWM) in kB, or -1.
long PeakMemoryKb(pid_t pid);

}  // namespace manless::testing
