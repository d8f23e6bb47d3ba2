// The controller's side of the intercom module: what happens when it cannot
// be loaded, with the feature off, and the module's factory itself.
#include "intercom/intercom_module.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <opus.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "intercom/intercom.h"
#include "test_files.h"

extern "C" manless::IntercomService* manless_intercom_create(const manless::IntercomModuleArgs& args,
                                                             std::string& error);

namespace manless::testing {
namespace {

using namespace std::chrono_literals;

// The file of the shared library holding `symbol`.
std::string libraryOf(const void* symbol) {
  Dl_info info{};
  if (!dladdr(symbol, &info) || !info.dli_fname) return "";
  return info.dli_fname;
}

class IntercomModuleLoad : public ::testing::Test {
 protected:
  IntercomModuleLoad() : logs_("CONTROL") {}
  ~IntercomModuleLoad() override { executor_.Close(); }

  std::shared_ptr<IntercomModule> make(std::string path) {
    IntercomModuleArgs args;
    args.enabled = [this] { return enabled_.load(); };
    args.log = logs_.log();
    args.executor = &executor_;
    return std::make_shared<IntercomModule>(std::move(args), std::move(path));
  }

  // ERROR lines about the module.
  std::vector<std::string> loadErrors() const {
    std::vector<std::string> out;
    for (const auto& l : logs_.Lines())
      if (l.find("[ERROR] [CONTROL]: Failed to load the intercom module: ") != std::string::npos) out.push_back(l);
    return out;
  }

  std::atomic<bool> enabled_{true};
  TempDir dir_;
  LogCapture logs_;
  Executor executor_;
};

// A module that cannot be loaded is reported once at ERROR with the loader's
// reason; the gate goes on, and offers are answered with that reason.
TEST_F(IntercomModuleLoad, AnUnloadableModuleIsLoggedOnceAndOffersAreRefusedWithTheReason) {
  const std::string notElf = dir_.path() + "/not_elf.so";
  std::ofstream(notElf) << "not a shared object";
  struct Case {
    const char* name;
    std::string path;
    std::string reason;  // part of the logged line
  } cases[] = {
      {"missing", dir_.path() + "/manless_intercom.so", "cannot open shared object file: No such file or directory"},
      {"not a shared object", notElf, "not_elf.so: "},
      {"no factory", libraryOf(reinterpret_cast<const void*>(&opus_get_version_string)),
       "undefined symbol: manless_intercom_create"},
      // This test program does not export the foundation the module takes
      // from its executable: with RTLD_NOW that fails at load, not in a call.
      {"executable without the foundation", MANLESS_INTERCOM_MODULE, "undefined symbol: _ZN7manless"},
      {"folder unknown", "", "the executable's folder is unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs("CONTROL");
    IntercomModuleArgs args;
    args.enabled = [] { return true; };
    args.log = logs.log();
    args.executor = &executor_;
    auto ic = std::make_shared<IntercomModule>(std::move(args), c.path);
    ic->StartAtBoot();
    ic->WaitStarted();
    auto [answer, err] = ic->intercomEventHandler("b2ZmZXI=");
    EXPECT_TRUE(answer.empty());
    ASSERT_TRUE(err);
    EXPECT_EQ(err->rfind("intercom unavailable: ", 0), 0u) << *err;
    EXPECT_NE(err->find(c.reason), std::string::npos) << *err;
    // Tried once: the next offer is refused without another attempt.
    EXPECT_TRUE(ic->intercomEventHandler("b2ZmZXI=").err);
    int lines = 0;
    for (const auto& l : logs.Lines()) {
      if (l.find("[ERROR] [CONTROL]: Failed to load the intercom module: ") == std::string::npos) continue;
      ++lines;
      EXPECT_NE(l.find(c.reason), std::string::npos) << l;
    }
    EXPECT_EQ(lines, 1);
    EXPECT_EQ(ic->Loaded(), nullptr);
    EXPECT_EQ(ic->CallStatus(), "");
  }
}

TEST_F(IntercomModuleLoad, WithTheFeatureOffNothingIsLoadedAndOffersAreRefused) {
  enabled_ = false;
  auto ic = make(dir_.path() + "/manless_intercom.so");
  ic->StartAtBoot();
  ic->WaitStarted();
  EXPECT_EQ(ic->intercomEventHandler("b2ZmZXI=").err, "intercom disabled");
  EXPECT_TRUE(loadErrors().empty());
  EXPECT_EQ(ic->Loaded(), nullptr);
}

// Offers that arrive while start-up loads the module wait for it and share
// its one attempt.
TEST_F(IntercomModuleLoad, OffersDuringStartUpShareItsOneAttempt) {
  auto ic = make(dir_.path() + "/manless_intercom.so");
  std::vector<std::thread> callers;
  std::vector<Error> errors(4);
  ic->StartAtBoot();
  for (size_t i = 0; i < errors.size(); ++i)
    callers.emplace_back([&, i] { errors[i] = ic->intercomEventHandler("b2ZmZXI=").err; });
  for (auto& t : callers) t.join();
  for (const auto& e : errors) {
    ASSERT_TRUE(e);
    EXPECT_EQ(e->rfind("intercom unavailable: ", 0), 0u) << *e;
  }
  EXPECT_EQ(loadErrors().size(), 1u);
}

// The module's factory makes an intercom only for an executable built with
// the same boundary headers.
TEST(IntercomFactory, MakesAnIntercomOnlyForTheSameBoundary) {
  LogCapture logs("CONTROL");
  IntercomModuleArgs args;
  args.enabled = [] { return false; };  // nothing opened
  args.log = logs.log();
  std::string error;
  std::unique_ptr<IntercomService> ic(manless_intercom_create(args, error));
  ASSERT_NE(ic, nullptr) << error;
  EXPECT_NE(dynamic_cast<Intercom*>(ic.get()), nullptr);
  EXPECT_EQ(ic->intercomEventHandler("b2ZmZXI=").err, "intercom disabled");

  args.abi = "0123456789abcdef";
  error.clear();
  EXPECT_EQ(manless_intercom_create(args, error), nullptr);
  EXPECT_EQ(error, std::string("built for another executable (interface ") + kIntercomAbi +
                       ", the executable's 0123456789abcdef)");
}

}  // namespace
}  // namespace manless::testing
