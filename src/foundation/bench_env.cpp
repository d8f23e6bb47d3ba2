/*
 * Joins a root and an absolute path: "/bench/" and "/dev/x" give "/bench/dev/x".
 */
#include "foundation/bench_env.h"

namespace manless {

std::string BenchEnv::RootedPath(std::string_view root, std::string_view absolutePath) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  return std::string(root) + std::string(absolutePath);
}

}  // namespace manless
