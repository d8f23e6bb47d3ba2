/*
 * Puts a gate under load from many client threads and times two light requests meanwhile.
 * MeasureUnderHostileLoad() starts slow-body, log and big-body clients, waits for them to get
 * going, then sends a ping and a state query per round on the calling thread. Clients report
 * through atomic counters, which are copied into the result only after the threads are joined. The
 * log, big-body and timed requests go through exchangeOnce(), while slow-body clients drive their
 * sockets themselves.
 */
#include "hostile_load.h"
#include "loopback_socket.h"
#include "test_files.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace manless::testing {
namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Sends `wire` on a new connection and reads the answer to its end (the
// request asks to close); nullopt when there was none within `timeout` or the
// load was stopped.
std::optional<std::string> exchangeOnce(int port, const std::string& wire, std::chrono::milliseconds timeout,
                                    const std::stop_token& stop = {}) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return std::nullopt;
  std::string answer;
  bool ended = false;
  if (SendAll(fd, wire)) {
    // The time limit starts once the request is sent. Polling in slices of 100 ms lets a stop or
    // the limit be noticed soon even when the gate stays silent.
    const auto end = SteadyClock::now() + timeout;
    char buf[64 * 1024];
    while (!stop.stop_requested() && SteadyClock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        ended = true;
        break;
      }
      answer.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  // Bytes without an end count as no answer, so a reply still trickling in at the limit is
  // dropped.
  if (!ended || answer.empty()) return std::nullopt;
  return answer;
}

std::string keyHeader(const std::string& key) { return key.empty() ? "" : "X-Api-Key: " + key + "\r\n"; }

std::string wireRequest(const std::string& method, const std::string& path, const std::string& body,
                    const std::string& key) {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + keyHeader(key) +
         (body.empty() ? "" : "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\n") +
         "\r\n" + body;
}

double msSince(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

// Waits `d` unless the load stops first; false once it has stopped.
bool paceFor(const std::stop_token& stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mu);
  // Nothing notifies this cv and the predicate stays false, so only the time or the stop token
  // ends the wait; the last check tells which it was.
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

double HostileFigures::Percentile(std::vector<double> values, double p) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  // Rounds to the nearest rank, with p as a fraction: for 0.95 of 20 values, 0.95 * 19 + 0.5 =
  // 18.55 gives index 18, the 19th smallest.
  const auto i = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(i, values.size() - 1)];
}

double HostileFigures::PingMax() const { return pingMs.empty() ? -1 : *std::max_element(pingMs.begin(), pingMs.end()); }
double HostileFigures::StateMax() const {
  return stateMs.empty() ? -1 : *std::max_element(stateMs.begin(), stateMs.end());
}

long PeakMemoryKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // From "VmHWM:   5120 kB" this gives 5120: atol skips the blanks after the six-character label
    // and stops at the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

HostileFigures MeasureUnderHostileLoad(int port, pid_t pid, std::chrono::milliseconds duration,
                                       const HostileLoadOptions& options) {
  HostileFigures fig;
  std::atomic<int> slowCutOff{0}, logAnswers{0}, logBusy{0}, logCut{0}, bigAnswers{0};
  // Clients that have sent their first request (or its head).
  std::atomic<int> underWay{0};
  std::vector<std::jthread> clients;
  const std::string key = options.apiKey;

  // Slow bodies: announced length, chunked, and a client that waits for "100
  // Continue"; each sends a byte every 200 ms, far too slow to finish.
  for (int i = 0; i < options.slowBodies; ++i) {
    clients.emplace_back([&, i](std::stop_token stop) {
      const std::string base = "POST /api/v1/gate/set_state HTTP/1.1\r\nHost: 127.0.0.1\r\n" + keyHeader(key) +
                               "Content-Type: application/json\r\n";
      // 3e80 is hexadecimal for 16000, so all three heads promise the same amount. At one byte
      // every 200 ms that would take 3200 s.
      const std::string heads[] = {
          base + "Content-Length: 16000\r\n\r\n",
          base + "Transfer-Encoding: chunked\r\n\r\n3e80\r\n",
          base + "Expect: 100-continue\r\nContent-Length: 16000\r\n\r\n",
      };
      const std::string& head = heads[i % 3];
      bool counted = false;
      while (!stop.stop_requested()) {
        const int fd = ConnectLoopback(port);
        if (fd < 0) {
          if (!paceFor(stop, 100ms)) break;
          continue;
        }
        bool open = SendAll(fd, head);
        // Counted once per client, not per connection: otherwise underWay could run past
        // clientCount, and the wait below tests for equality.
        if (open && !counted) {
          counted = true;
          ++underWay;
        }
        while (open && paceFor(stop, 200ms)) {
          char c;
          // Peeks, so the bytes stay for the read below. With nothing received yet n is negative,
          // and the client goes on to its next byte.
          const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
          // An answer other than "100 Continue", or the end: cut off.
          if (n == 0 || (n > 0 && i % 3 != 2)) break;
          if (n > 0) {
            char buf[256];
            const ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (got <= 0 || std::string(buf, static_cast<size_t>(got)).find("100 Continue") == std::string::npos) break;
          }
          open = ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
        }
        ::close(fd);
        // A connection dropped because the load is ending was not cut off by the gate.
        if (!stop.stop_requested()) ++slowCutOff;
      }
    });
  }

  // Log requests for the whole journal, each after the last one's answer.
  for (int i = 0; i < options.logRequests; ++i) {
    clients.emplace_back([&](std::stop_token stop) {
      const std::string wire =
          wireRequest("GET", "/api/v1/gate/logger",
                  R"({"date_since":"2025-01-01","hour_since":"00:00","date_until":"2025-01-02",)"
                  R"("hour_until":"00:00","tag":"all"})",
                  key);
      ++underWay;  // its requests follow one another from here on
      while (!stop.stop_requested()) {
        auto answer = exchangeOnce(port, wire, 30s, stop);
        // Time-outs are not counted; logBusy and logCut count some of the answers in logAnswers.
        if (answer) {
          ++logAnswers;
          if (answer->find("busy: ") != std::string::npos) ++logBusy;
          if (answer->find("[log cut") != std::string::npos) ++logCut;
        }
        if (!paceFor(stop, 50ms)) break;
      }
    });
  }

  // The largest bodies the API takes: the signalling offer, and the
  // property update (for another location, so it changes nothing).
  for (int i = 0; i < options.bigBodies; ++i) {
    clients.emplace_back([&, i](std::stop_token stop) {
      std::string wire;
      if (i % 2 == 0) {
        // The JSON around the filler takes 10 characters, so the body is exactly 65536 bytes.
        const std::string body = R"({"sdp":")" + std::string(64 * 1024 - 10, 'A') + R"("})";
        wire = wireRequest("POST", "/api/v1/intercom/signaling", body, key);
      } else {
        std::string body = R"({"type":"gate","location_id":-1,"data":{"gate_id":"none"}})";
        // Blanks after a JSON value are legal, so padding to 16384 bytes leaves its meaning
        // unchanged.
        body += std::string(16 * 1024 - body.size(), ' ');
        wire = wireRequest("POST", "/api/v1/gate/update-property", body, key);
      }
      ++underWay;
      while (!stop.stop_requested()) {
        if (exchangeOnce(port, wire, 10s, stop)) ++bigAnswers;
      }
    });
  }

  // The clients are under way before the first measurement.
  const int clientCount = options.slowBodies + options.logRequests + options.bigBodies;
  (void)WaitUntil([&] { return underWay.load() == clientCount; }, 10s);
  // The wait's result is ignored, so measuring goes ahead even if some client did not get started.
  const std::string ping = wireRequest("GET", "/api/v1/gate/ping", "", "");
  const std::string state = wireRequest("GET", "/api/v1/gate/get_gate_state", "", key);
  const auto end = SteadyClock::now() + duration;
  while (SteadyClock::now() < end) {
    // Taken before both exchanges so that rounds start 100 ms apart: if they take 30 ms the sleep
    // is about 70 ms, and if they take longer the next round starts at once.
    const auto next = SteadyClock::now() + 100ms;
    auto start = SteadyClock::now();
    auto answer = exchangeOnce(port, ping, 5s);
    // Only a 200 yields a time; another status counts as a failure, just like silence.
    if (answer && answer->rfind("HTTP/1.1 200", 0) == 0) {
      fig.pingMs.push_back(msSince(start));
    } else {
      ++fig.pingFailures;
    }
    start = SteadyClock::now();
    answer = exchangeOnce(port, state, 5s);
    if (answer && answer->rfind("HTTP/1.1 200", 0) == 0) {
      fig.stateMs.push_back(msSince(start));
    } else {
      ++fig.stateFailures;
    }
    std::this_thread::sleep_until(next);
  }
  // The kernel's peak covers the process's whole life, so it includes memory used before this
  // load.
  fig.peakKb = PeakMemoryKb(pid);
  // All clients are asked to stop first so that they wind down together. clear() then joins them,
  // after which no thread refers to this function's locals and the counters are final.
  for (auto& c : clients) c.request_stop();
  clients.clear();
  fig.slowCutOff = slowCutOff;
  fig.logAnswers = logAnswers;
  fig.logBusy = logBusy;
  fig.logCut = logCut;
  fig.bigAnswers = bigAnswers;
  return fig;
}

}  // namespace manless::testing
