/*
 * Turns HTTP requests from the bench page into calls on one BenchSession and sends the results
 * back as JSON, SVG or an event stream. The constructor registers the routes, Start binds a
 * loopback port and runs the listener on its own thread, and Stop ends both. Handlers run on the
 * server's worker threads and share the session, while each event stream keeps its own position in
 * the session's log.
 */
#include "page_server.h"

#include <nlohmann/json.hpp>

#include "qr_svg.h"

namespace manless::bench {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

void reply(httplib::Response& res, const ControlResult& r) {
  res.status = r.status;
  // An empty error string is what selects the ok body; the status is sent as given and does not
  // affect that choice.
  json body = r.error.empty() ? json{{"ok", true}} : json{{"error", r.error}};
  res.set_content(body.dump(), "application/json");
}

void badRequest(httplib::Response& res, const std::string& why) {
  reply(res, ControlResult::Fail(400, why));
}

}  // namespace

// The session is held by reference, so it must outlive this server.
PageServer::PageServer(BenchSession& session, std::filesystem::path webDir)
    : session_(session), webDir_(std::move(webDir)) {
  // Each open page holds one worker on its event stream.
  server_.new_task_queue = [] { return new httplib::ThreadPool(16); };
  routes();
}

PageServer::~PageServer() { Stop(); }

int PageServer::Start(int port) {
  if (port > 0 && server_.bind_to_port("127.0.0.1", port)) {
    port_ = port;
  } else {
    port_ = server_.bind_to_any_port("127.0.0.1");
  }
  if (port_ <= 0) return -1;
  // The port is already bound here, so the thread only accepts connections. The wait below matters
  // because httplib's stop() has no effect on a server that is not yet running.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port_;
}

void PageServer::Stop() {
  // Event streams notice within their one-second wait and end.
  stopping_ = true;
  // The flag is set before this so that open streams can finish; the join then waits for the
  // listener. A second call, as from the destructor, finds nothing to join.
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

void PageServer::routes() {
  // The page's own files only; nothing else of the disk is reachable.
  server_.set_mount_point("/", webDir_.string());
  server_.set_file_extension_and_mimetype_mapping("js", "text/javascript");

  server_.Get("/api/state", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(session_.Describe().dump(), "application/json");
  });

  server_.Get("/events", [this](const httplib::Request& req, httplib::Response& res) {
    int64_t after = 0;
    std::string last = req.get_header_value("Last-Event-ID");
    if (!last.empty()) {
      try {
        // A value that is not a number leaves the position at 0, which replays the log from its
        // start.
        after = std::stoll(last);
      } catch (...) {
      }
    }
    res.set_header("Cache-Control", "no-cache");
    res.set_header("X-Accel-Buffering", "no");
    // The provider is called repeatedly until it returns false. Its mutable copy of the position
    // carries over between calls, so one client's progress never moves another's.
    res.set_chunked_content_provider("text/event-stream", [this, after](size_t, httplib::DataSink& sink) mutable {
      EventLog& log = session_.Events();
      auto events = log.After(after, 1s);
      std::string out;
      for (const auto& e : events) {
        // The sequence number doubles as the SSE id: a browser that reconnects after event 41
        // sends 41 back and resumes behind it.
        after = e["seq"].get<int64_t>();
        out += "id: " + std::to_string(after) + "\ndata: " + e.dump() + "\n\n";
      }
      if (out.empty()) out = ": idle\n\n";  // finds closed connections
      if (!sink.write(out.data(), out.size())) return false;
      // A closed log ends the stream only after a round that brought no events, so the remaining
      // ones are delivered first; stopping does not wait for that.
      if (stopping_ || (log.Closed() && events.empty())) {
        sink.done();
        return false;
      }
      return true;
    });
  });

  server_.Get("/qr.svg", [](const httplib::Request& req, httplib::Response& res) {
    std::string error;
    std::string svg = QrSvg(req.get_param_value("text"), &error);
    if (svg.empty()) return badRequest(res, error);
    res.set_header("Cache-Control", "max-age=3600");
    res.set_content(svg, "image/svg+xml");
  });

  auto control = [this](const std::string& path, std::function<ControlResult(const json&)> fn) {
    server_.Post(path, [fn = std::move(fn)](const httplib::Request& req, httplib::Response& res) {
      // With exceptions off, malformed JSON yields a discarded value, which fails the object
      // check. An empty body counts as {}, so a control with required fields answers 400 through
      // the catch below.
      json body = json::parse(req.body.empty() ? std::string("{}") : req.body, nullptr, false);
      if (!body.is_object()) return badRequest(res, "the body must be a JSON object");
      try {
        reply(res, fn(body));
      } catch (const json::exception& e) {
        badRequest(res, std::string("bad field: ") + e.what());
      }
    });
  };
  control("/api/loop", [this](const json& b) {
    return session_.SetLoop(b.at("loop").get<int>(), b.at("occupied").get<bool>());
  });
  control("/api/button", [this](const json& b) {
    return session_.PressButton(b.at("button").get<std::string>(), b.value("hold_ms", 300));
  });
  control("/api/limit", [this](const json& b) {
    return session_.SetLimit(b.at("switch").get<std::string>(), b.at("made").get<bool>());
  });
  control("/api/arm", [this](const json& b) {
    return session_.MoveArm(b.at("to").get<std::string>(), b.value("travel_ms", 1200));
  });
  control("/api/scan", [this](const json& b) { return session_.Scan(b.at("code").get<std::string>()); });
  control("/api/card", [this](const json& b) { return session_.TapCard(b); });
  control("/api/device", [this](const json& b) {
    return session_.SetDevice(b.at("device").get<std::string>(), b.at("attached").get<bool>());
  });
  control("/api/cloud", [this](const json& b) {
    return session_.SetCloudCode(b.at("operation").get<std::string>(), b.at("code").get<int64_t>());
  });
}

}  // namespace manless::bench
