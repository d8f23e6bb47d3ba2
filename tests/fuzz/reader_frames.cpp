// The card reader's byte stream: frames cut out of reads of any size, then
// taken apart as responses and deduction records.
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "payment/reader_protocol.h"

using namespace manless::paymentreader;
using manless::fuzz::Pieces;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The same bytes in reads of the sizes the input gives, and in one read.
  FrameAssembler chunked;
  std::vector<Bytes> frames;
  Pieces in(data, size);
  while (in.More()) {
    const auto piece = in.Next();
    auto out = chunked.Feed(reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
    FUZZ_CHECK(chunked.Pending() <= kMaxFrameLen + 4);
    for (auto& f : out.frames) frames.push_back(std::move(f));
  }
  Bytes whole;
  Pieces again(data, size);
  while (again.More()) {
    const auto piece = again.Next();
    whole.insert(whole.end(), piece.begin(), piece.end());
  }
  FrameAssembler oneRead;
  auto out = oneRead.Feed(whole.data(), whole.size());
  // How the line happened to cut the bytes never changes the frames.
  FUZZ_CHECK(out.frames == frames);
  FUZZ_CHECK(oneRead.Pending() == chunked.Pending());

  for (const auto& frame : frames) {
    FUZZ_CHECK(!frame.empty() && frame.front() == 0x02);
    auto [response, err] = DecodeResponse(frame);
    if (err) continue;
    (void)StatusOf(response.data);
    if (response.data.size() >= 7) (void)ParseDateTime(response.data.data());
    auto [record, recordErr] = ParseDeductRecord(response.data);
    if (!recordErr) FUZZ_CHECK(record.Raw.size() % 2 == 0);
  }
  return 0;
}
