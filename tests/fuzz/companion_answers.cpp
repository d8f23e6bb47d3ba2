// The companion's answers on its local socket.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "maintenance/uds_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Malformed text is decoded and described as well, so DescribeUdsResponse must cope with
  // whatever the decoder returns.
  const auto answer = manless::DecodeUdsResponse(text);
  (void)manless::DescribeUdsResponse(answer);
  return 0;
}
