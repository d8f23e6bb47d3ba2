// Figures of the reader client on a pseudo-terminal, printed rather than
// asserted: a balance check end to end (with the reader's fixed pause and
// input clearing before each command), the time from the command reaching
// the reader to its answer being decoded, and from the answer's last byte to
// its delivery to the waiting command. Also with answers split in pieces.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "card_reader_sim.h"
#include "payment/reader.h"

using namespace std::chrono;
using manless::testing::CardReaderSim;
using manless::paymentreader::Reader;

namespace {

struct Figures {
  std::vector<double> call, request, lastByte;
};

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * double(v.size())))];
}

void print(const char* what, const std::vector<double>& v) {
  std::printf("  %-38s min %8.3f  median %8.3f  p99 %8.3f  max %8.3f ms\n", what, pct(v, 0), pct(v, 0.5),
              pct(v, 0.99), pct(v, 1.0));
}

}  // namespace

int main() {
  manless::SetConsoleFd(-1);
  const int rounds = 200;
  for (auto fault : {CardReaderSim::Fault::None, CardReaderSim::Fault::Split}) {
    CardReaderSim sim;
    auto [reader, err] = Reader::NewReader(sim.Path(), nullptr);
    if (err) {
      std::fprintf(stderr, "open: %s\n", err->c_str());
      return 1;
    }
    reader->SetLogger(manless::LoggerSync::NewSync("STI", false));
    Figures f;
    for (int i = 0; i < rounds; ++i) {
      sim.SetFault(fault);
      const auto start = steady_clock::now();
      auto [card, cerr] = reader->CheckBalance();
      const auto done = steady_clock::now();
      if (cerr) {
        std::fprintf(stderr, "check balance: %s\n", cerr->c_str());
        return 1;
      }
      auto ms = [](auto d) { return duration<double, std::milli>(d).count(); };
      f.call.push_back(ms(done - start));
      f.request.push_back(ms(done - sim.LastCommandAt()));
      f.lastByte.push_back(ms(done - sim.LastAnswerAt()));
    }
    std::printf("reader on a pseudo-terminal, %d balance checks, answers %s:\n", rounds,
                fault == CardReaderSim::Fault::None ? "whole" : "split in three pieces 30 ms apart");
    print("command call (incl. 10 ms pause + clear)", f.call);
    print("request received -> answer decoded", f.request);
    print("answer last byte -> delivered", f.lastByte);
  }
  return 0;
}
