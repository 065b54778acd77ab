// Adapters of the HTTP commands: the loopback fetch, JSON GET, general
// request and download.
#include <memory>

#include "commands/dispatcher.hpp"
#include "net/fetch.hpp"
#include "net/requests.hpp"

namespace brivok {
namespace {

Reply text_reply(const Result<std::string>& r) { return r.ok() ? Reply::text(*r) : Reply::error(r.error()); }

const bool reg_fetch = bind_task("backend_fetch", [](const Args& a, const Context& c) {
  const json* channel = a.raw("onEvent");
  if (!channel)
    throw ArgError("invalid args `onEvent` for command `backend_fetch`: command backend_fetch missing required key onEvent");
  net::FetchRequest req;
  req.url = a.text("url");
  req.method = a.opt_text("method");
  req.headers = a.opt_text_map("headers");
  req.body = a.opt_text("body");
  req.timeout_secs = a.opt_u64("timeoutSecs");
  // The page may ask for the body's bytes on its byte stream instead of chunk messages.
  const json* pipe = a.raw("bodyPipe");
  const bool want_pipe = pipe && pipe->is_boolean() && pipe->get<bool>();
  std::shared_ptr<AppHandle> app = c.call.app;
  json ch = *channel;
  // The body goes no faster than the page takes it: at most
  // kFetchInFlightBytes of messages wait in the window's queues.
  auto budget = std::make_shared<net::InFlightBytes>(net::kFetchInFlightBytes);
  auto sink = [app, ch, budget](const std::string& message) {
    if (!app || !app->channel_open(ch)) return false;
    const size_t n = message.size();
    if (!budget->acquire(n, [&] { return app->channel_open(ch); })) return false;
    app->channel_send_acked(ch, message, [budget, n] { budget->release(n); });
    return true;
  };
  net::BodyPipeOpener opener;
  if (want_pipe && app)
    opener = [app, ch] { return app->channel_open(ch) ? app->open_body_pipe(ch) : -1; };
  auto r = net::backend_fetch(req, sink, std::move(opener));
  return r.ok() ? Reply::value(*r) : Reply::error(r.error());
});

const bool reg_get_json = bind_pool("http_get_json", [](const Args& a, const Context&) -> BlockingBody {
  std::string url = a.text("url");
  return [url] { return text_reply(net::http_get_json(url)); };
});

const bool reg_proxy = bind_pool("http_proxy_request", [](const Args& a, const Context&) -> BlockingBody {
  std::string url = a.text("url");
  auto method = a.opt_text("method");
  auto headers = a.opt_text_map("headers");
  auto body = a.opt_text("body");
  auto timeout = a.opt_u64("timeoutSecs");
  return [=] { return text_reply(net::http_proxy_request(url, method, headers, body, timeout)); };
});

const bool reg_download = bind_task("download_file", [](const Args& a, const Context&) {
  std::string url = a.text("url");
  std::string filename = a.path("filename");
  return text_reply(net::download_file(url, filename));
});

}  // namespace
}  // namespace brivok
