// Serves the local API on 127.0.0.1:<port> (first argument, default 18080)
// with its console logger silenced, until it is killed. Used to measure ping
// throughput and latency with wrk.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "foundation/logger.h"
#include "server/api_server.h"

int main(int argc, char** argv) {
  std::string port = argc > 1 ? argv[1] : "18080";
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull >= 0) manless::SetConsoleFd(devnull);
  auto server = manless::NewApiServer();
  std::printf("listening on 127.0.0.1:%s\n", port.c_str());
  std::fflush(stdout);
  if (auto err = server->Listen("127.0.0.1:" + port)) {
    std::fprintf(stderr, "%s\n", err->c_str());
    return 1;
  }
  return 0;
}
