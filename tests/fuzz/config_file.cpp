// config.yaml as a technician may have edited it.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/config.h"
#include "foundation/logger.h"
#include "fuzz_support.h"

namespace {

std::string folder;

void writeFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  // An empty input still creates the file, with no bytes in it.
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  manless::fuzz::QuietLogs();
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/manless-fuzz-config.XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  folder = tmpl;
  // atexit takes a plain function, so the lambda captures nothing and uses the global folder. The
  // files go first because rmdir removes only an empty directory.
  std::atexit([] {
    std::remove((folder + "/config.yaml").c_str());
    std::remove((folder + "/again.yaml").c_str());
    rmdir(folder.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = folder + "/config.yaml";
  writeFile(path, data, size);
  const auto config = manless::NewConfig(path);
  if (!config) return 0;
  // What the gate writes back it reads as the same settings.
  const std::string again = folder + "/again.yaml";
  // A set error means nothing was saved to compare.
  if (manless::UpdateConfig(*config, again)) return 0;
  const auto reread = manless::NewConfig(again);
  FUZZ_CHECK(reread && *reread == *config);
  return 0;
}
