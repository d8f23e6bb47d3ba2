// The bench page: a small HTTP server on loopback that serves the page's
// files (tests/bench/web), streams the bench's events as server-sent events
// and takes the page's hand controls.
//
//   GET  /                 the page (index.html, app.js, style.css)
//   GET  /api/state        the gate as BenchSession::Describe() tells it
//   GET  /events           text/event-stream of every event from the start
//                          (or after Last-Event-ID), "id: seq", "data: json"
//   GET  /qr.svg?text=...  a QR code (libqrencode) drawn as SVG
//   POST /api/loop    {"loop":1|2,"occupied":bool}
//   POST /api/button  {"button":"ticket"|"help","hold_ms":300}
//   POST /api/limit   {"switch":"up"|"down","made":bool}
//   POST /api/arm     {"to":"up"|"down","travel_ms":1200}
//   POST /api/scan    {"code":"..."}
//   POST /api/card    {...}  501 until a card-reader simulator is wired
//   POST /api/device  {"device":"printer"|"scanner","attached":bool}
//   POST /api/cloud   {"operation":"check-lpr-in",...,"code":111}
// Controls answer {"ok":true} or {"error":"..."} with 400, 409 or 501.
#pragma once

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "bench_session.h"

namespace manless::bench {

class PageServer {
 public:
  // Serves `session` with the files of `webDir`.
  PageServer(BenchSession& session, std::filesystem::path webDir);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Listens on 127.0.0.1:port; port 0, or a port that is taken, picks a free
  // one. Returns the port, or -1 when nothing could be bound.
  int Start(int port);
  void Stop();
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void routes();

  BenchSession& session_;
  std::filesystem::path webDir_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
  std::atomic<bool> stopping_{false};
};

}  // namespace manless::bench
