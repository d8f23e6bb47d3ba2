#include "intercom/intercom_module.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

namespace manless {

IntercomModule::IntercomModule(IntercomModuleArgs args, std::string path)
    : args_(std::move(args)), path_(std::move(path)) {
  if (!args_.log) args_.log = LoggerSync::NewSync("CONTROL", true);
  if (!args_.executor) args_.executor = &ProcessExecutor();
}

IntercomModule::~IntercomModule() {
  std::shared_ptr<IntercomService> impl;
  {
    std::lock_guard<std::mutex> l(mu_);
    impl = std::move(impl_);
  }
  impl.reset();
}

void IntercomModule::StartAtBoot() { StartAtBootAfter({}); }

void IntercomModule::StartAtBootAfter(std::function<void()> before) {
  if (!enabled()) return;
  {
    std::lock_guard<std::mutex> l(mu_);
    starting_ = true;
  }
  auto job = [self = shared_from_this(), before = std::move(before)](std::stop_token) {
    if (before) before();
    if (auto impl = self->load()) impl->StartAtBoot();
    {
      std::lock_guard<std::mutex> l(self->mu_);
      self->starting_ = false;
    }
    self->cv_.notify_all();
  };
  // A closed executor (the process is ending) runs nothing more: start here.
  if (!args_.executor->PostBlocking(job)) job(std::stop_token());
}

void IntercomModule::WaitStarted() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return !starting_; });
}

Result<std::string> IntercomModule::intercomEventHandler(const std::string& offerBase64) {
  if (!enabled()) return {"", Err("intercom disabled")};
  // A call that arrives while the engine starts waits for it, as it did when
  // start-up ran before the local API served.
  WaitStarted();
  auto impl = load();
  if (!impl) {
    std::lock_guard<std::mutex> l(mu_);
    return {"", Err("intercom unavailable: " + loadError_)};
  }
  return impl->intercomEventHandler(offerBase64);
}

std::string IntercomModule::CallStatus() const {
  auto impl = Loaded();
  return impl ? impl->CallStatus() : "";
}

std::shared_ptr<IntercomService> IntercomModule::Loaded() const {
  std::lock_guard<std::mutex> l(mu_);
  return impl_;
}

std::shared_ptr<IntercomService> IntercomModule::load() {
  std::lock_guard<std::mutex> l(mu_);
  if (tried_) return impl_;
  tried_ = true;
  auto fail = [&](const std::string& why) -> std::shared_ptr<IntercomService> {
    loadError_ = why;
    args_.log->Error("Failed to load the intercom module: " + why);
    return nullptr;
  };
  if (path_.empty()) return fail("the executable's folder is unknown");
  // RTLD_NOW: a symbol missing from this executable fails here, not in the
  // middle of a call. RTLD_LOCAL: the module's libraries stay out of the
  // global scope. The handle is never closed: the module's threads and
  // GStreamer's plugin registry live as long as the process.
  void* handle = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* e = dlerror();
    return fail(e ? e : path_ + ": cannot be loaded");
  }
  auto factory = reinterpret_cast<IntercomFactory>(dlsym(handle, kIntercomFactorySymbol));
  if (!factory) {
    const char* e = dlerror();
    return fail(e ? e : std::string(kIntercomFactorySymbol) + " missing");
  }
  std::string error;
  IntercomService* made = factory(args_, error);
  if (!made) return fail(path_ + ": " + (error.empty() ? "no intercom made" : error));
  impl_.reset(made);
  return impl_;
}

std::string DefaultIntercomModulePath() {
  // The running executable's real file: the package's, reached through the
  // link in the working folder, or the file a self-update put in that folder
  // in the link's place (the package links the module there too).
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return "";
  return (exe.parent_path() / kIntercomModuleFile).string();
}

}  // namespace manless
