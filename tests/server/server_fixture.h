// A local API server on 127.0.0.1 (free port) in the test process, its log
// file in a temporary folder, and a client to call it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "foundation/logger.h"
#include "server/api_server.h"

namespace manless::testing {

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/manless-server-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Keep the console quiet; the lines are read back from the log file.
    devnull_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    SetConsoleFd(devnull_);
    log_ = LoggerSync::NewSync("SERVER", false);
    log_->SetWriteFilesEnable(dir_.string(), "test");
    server_ = NewApiServer(log_);
  }

  void TearDown() override {
    StopServer();
    SetConsoleFd(STDOUT_FILENO);
    if (devnull_ >= 0) ::close(devnull_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Slots are stored before this, as the controller does.
  void Start() {
    thread_ = std::thread([this] { listenErr_ = server_->Listen("127.0.0.1:0"); });
    ASSERT_TRUE(server_->WaitListening(std::chrono::seconds(5)));
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->Port());
    client_->set_read_timeout(10, 0);
  }

  void StopServer() {
    if (thread_.joinable()) {
      server_->Stop();
      thread_.join();
    }
  }

  // Sends one request as written (the client library would add a Content-Type
  // of its own) and returns the status code of the answer, or -1.
  int SendRaw(const std::string& wire) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server_->Port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(wire.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // "HTTP/1.1 200 OK"
    if (answer.size() < 12 || answer.compare(0, 5, "HTTP/") != 0) return -1;
    return std::atoi(answer.c_str() + 9);
  }

  static std::string RawPost(const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  // contentType: nullopt sends the client library's default.
  httplib::Result Send(const std::string& method, const std::string& path, const std::string& body = "",
                       std::optional<std::string> contentType = "application/json") {
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.body = body;
    if (contentType) req.set_header("Content-Type", *contentType);
    return client_->send(req);
  }

  static nlohmann::json Json(const httplib::Result& res) {
    EXPECT_TRUE(res);
    if (!res) return nullptr;
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    return nlohmann::json::parse(res->body, nullptr, false);
  }

  std::string LogText() const {
    std::ifstream in(dir_ / log_->FileName());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // level: "INFO", "WARN" or "ERROR".
  bool Logged(const std::string& level, const std::string& text) const {
    std::string lvl = level;
    lvl.resize(5, ' ');
    return LogText().find("[" + lvl + "] [SERVER ]: " + text + "\n") != std::string::npos;
  }

  std::filesystem::path dir_;
  int devnull_ = -1;
  Logger log_;
  std::shared_ptr<ApiServer> server_;
  std::thread thread_;
  Error listenErr_;
  std::unique_ptr<httplib::Client> client_;
};

}  // namespace manless::testing
