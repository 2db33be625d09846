// The poller thread: engine status and speed off the window thread, handed
// back through a posted status message.
#include "app/tray/speed.h"
#include "app/tray/tray_state.h"
#include "ops/conf_keys.h"
#include "platform/net.h"

std::string fetch_snap(const std::string& host, int32_t port) {
  uint32_t addr = 0;
  // Names are not resolved; an address that does not parse is not tried.
  if (!platform::parse_ipv4(engine_connect_host(host), &addr) || port < 0 || port > 65535) return {};
  platform::socket_t s = platform::tcp_socket();
  if (s == platform::kInvalidSocket) return {};
  platform::set_timeouts(s, 500, 500);
  std::string reply;
  if (platform::connect_ipv4(s, addr, static_cast<uint16_t>(port)) == 0 && platform::send_some(s, "SNAP\n", 5) == 5) {
    char buf[255];
    long n = platform::recv_some(s, buf, sizeof buf);
    if (n > 0) reply.assign(buf, static_cast<size_t>(n));
  }
  platform::close_socket(s);
  return reply;
}

void tray_request_poll(Tray& t) {
  {
    std::lock_guard<std::mutex> lk(t.mutex);
    if (t.poll_requested || t.quitting) return;
    t.poll_requested = true;
  }
  t.cv.notify_one();
}

void tray_poll_once(Tray& t) {
  auto [host, port] = t.context.engine_address();
  EngineStatus status = t.engine.status(host, port);
  std::u16string speed;
  if (status.state == EngineState::running) {
    auto [snap_host, snap_port] = t.context.engine_address();
    const std::string reply = fetch_snap(snap_host, snap_port);
    // The clock after the reply: a snapshot younger than the round trip is
    // not from the future.
    if (auto snap = parse_snap(reply, t.now_ms())) speed = speed_text(*snap, t.english);
  }
  std::lock_guard<std::mutex> lk(t.mutex);
  t.posted_status = std::move(status);
  t.posted_speed = std::move(speed);
  t.poll_requested = false;
  t.update_pending = true;
  t.shell->post_status();  // a non-blocking enqueue, never the update itself
}

void tray_poll_thread(Tray& t) {
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(t.mutex);
      t.cv.wait(lk, [&t] { return t.poll_requested || t.quitting; });
      if (t.quitting) return;
    }
    tray_poll_once(t);
  }
}
