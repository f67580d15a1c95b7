#include "sim/dashboard/server.h"

#include <httplib.h>

#include <optional>

#include "logger/task.h"
#include "sim/dashboard/icon_svg.h"

namespace sim::dashboard {

using namespace std::chrono_literals;

Server::Server(EventHub& hub, ActionHandler onAction, SoundSource sound)
    : hub_(hub), onAction_(std::move(onAction)), sound_(std::move(sound)), http_(std::make_unique<httplib::Server>()) {
  // A page that stops reading is dropped by the hub; a write to it gives up after this long.
  http_->set_write_timeout(2, 0);
  http_->set_read_timeout(5, 0);
  // Each open page holds one worker for its stream.
  http_->new_task_queue = [] { return new httplib::ThreadPool(16); };
  http_->Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(PageHtml(), "text/html; charset=utf-8");
  });
  http_->Get("/events", [this](const httplib::Request&, httplib::Response& res) {
    auto sub = hub_.Subscribe();
    res.set_header("Cache-Control", "no-cache");
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [sub](size_t, httplib::DataSink& sink) {
          std::string out;
          switch (sub->Take(out, 1s)) {
            case Subscriber::Next::Closed: return false;
            // A comment line now and then finds a page that went away.
            case Subscriber::Next::Timeout: out = ": keep-alive\n\n"; break;
            case Subscriber::Next::Events: break;
          }
          return sink.write(out.data(), out.size());
        },
        [sub](bool) { sub->Close(); });
  });
  // The alert screens' pictograms, drawn here (the site has no artwork of its own).
  http_->Get(R"(/icon/([A-Za-z0-9_.-]+))", [](const httplib::Request& req, httplib::Response& res) {
    const std::string svg = IconSvg(req.matches[1]);
    if (svg.empty()) {
      res.status = 404;
      return;
    }
    res.set_header("Cache-Control", "max-age=3600");
    res.set_content(svg, "image/svg+xml");
  });
  // "/sound?gate=in&first=F&frames=N": numbers only, the gate checked by the source.
  http_->Get("/sound", [this](const httplib::Request& req, httplib::Response& res) {
    auto number = [&](const char* key) -> std::optional<std::uint64_t> {
      const std::string v = req.get_param_value(key);
      if (v.empty() || v.size() > 12 || v.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
      return std::stoull(v);
    };
    auto first = number("first"), frames = number("frames");
    if (!sound_ || !first || !frames) {
      res.status = 400;
      res.set_content("a sound is asked for by gate, first and frames\n", "text/plain");
      return;
    }
    auto wav = sound_(req.get_param_value("gate"), *first, *frames);
    if (wav.err) {
      res.status = 404;
      res.set_content(wav.err.Text() + "\n", "text/plain");
      return;
    }
    res.set_content(std::move(wav.value), "audio/wav");
  });
  http_->Post("/action", [this](const httplib::Request& req, httplib::Response& res) {
    auto action = nlohmann::json::parse(req.body, nullptr, false);
    if (action.is_discarded() || !action.is_object() || !action.contains("do") || !action["do"].is_string()) {
      res.status = 400;
      res.set_content(R"({"ok":false,"error":"an action is a JSON object with a \"do\" text"})", "application/json");
      return;
    }
    nlohmann::json answer;
    try {
      answer = onAction_(action);
    } catch (const std::exception& e) {
      // A fault of the site's own is said, not turned into an empty answer.
      answer = {{"ok", false}, {"error", std::string("the site failed to carry out the action: ") + e.what()}};
    }
    // A refused or failed action is still an answer (ok false, and why); only a gate that is busy
    // with another driver is a conflict.
    res.status = answer.value("busy", false) ? 409 : 200;
    res.set_content(answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
  });
}

Server::~Server() {
  Stop();
}

base::Error Server::Start(int port) {
  // bind_to_any_port returns the port it chose, while bind_to_port only tells whether it worked,
  // so the asked port is carried over.
  int p = port == 0 ? http_->bind_to_any_port("127.0.0.1") : (http_->bind_to_port("127.0.0.1", port) ? port : -1);
  if (p < 0) return base::Error("the dashboard cannot listen on 127.0.0.1:" + std::to_string(port));
  port_ = p;
  // Binding came first, so a port in use is reported by Start itself and Url() already names the
  // real port.
  task_ = logger::Spawn("dashboard-http", [this] { http_->listen_after_bind(); });
  return {};
}

void Server::Stop() {
  // Closing the hub first wakes the workers waiting in Take, so their streams end and the join
  // below need not wait for open pages.
  hub_.Close();
  // False before a successful Start and after the join, so the destructor may call Stop again.
  if (task_.joinable()) {
    http_->stop();
    task_.join();
  }
}

std::string Server::Url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

}  // namespace sim::dashboard
