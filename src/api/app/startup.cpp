/*
 * Runs the API process start-up in a fixed sequence, then serves. app_main reads the options,
 * locates and loads service.conf, copies the resolved values into the process-wide settings, and
 * in tray mode takes the single-instance lock and redirects output to a log file. It then
 * validates the RoPE settings, loads the overrides, the tokenizer and the token cache, queries the
 * engine, builds the client pool, listens and registers routes. The order matters: workspace_root
 * must be set before the tokenizer fallback, and the tokenizer must be loaded before the token
 * cache and the checkpoint ids. Failures are written to stderr and end in report_start_failure.
 */
#include "app/startup.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/options.h"
#include "app/routes.h"
#include "app/tray.h"
#include "config/settings.h"
#include "endpoints/overrides.h"
#include "engine/generation.h"
#include "engine/protocol.h"
#include "engine/settings.h"
#include "engine/token_cache.h"
#include "http/server.h"
#include "image/image_input.h"
#include "ops/conf_keys.h"
#include "ops/rope.h"
#include "ops/service_conf.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/instance_lock.h"
#include "platform/message_box.h"
#include "platform/net.h"
#include "platform/parse_int.h"
#include "platform/paths.h"
#include "static_gen.inc"
#include "tokenizer/tokenizer.h"

namespace {

// Shown in a message box when tray-mode start fails; it points at the log files that open_api_log
// writes.
const char kStartFailedText[] =
    "Tavrin failed to start. See logs\\api-win-*.log for details.\n"
    "Tavrin \xe5\x90\xaf\xe5\x8a\xa8\xe5\xa4\xb1\xe8\xb4\xa5\xef\xbc\x8c\xe8\xaf\xa6\xe6\x83\x85\xe8\xa7\x81 "
    "logs\\api-win-*.log";

// Shown when another process already holds the instance lock.
const char kAlreadyRunningText[] =
    "Tavrin is already running (check the tray icon in the taskbar corner, possibly under the ^ overflow).\n"
    "Tavrin \xe5\xb7\xb2\xe7\xbb\x8f\xe5\x9c\xa8\xe8\xbf\x90\xe8\xa1\x8c\xe4\xba\x86\xef\xbc\x88\xe7\x9c\x8b"
    "\xe4\xbb\xbb\xe5\x8a\xa1\xe6\xa0\x8f\xe5\x8f\xb3\xe4\xb8\x8b\xe8\xa7\x92\xe7\x9a\x84\xe6\x89\x98\xe7"
    "\x9b\x98\xe5\x9b\xbe\xe6\xa0\x87\xef\xbc\x8c\xe5\x8f\xaf\xe8\x83\xbd\xe8\x97\x8f\xe5\x9c\xa8 ^ \xe5\xb1"
    "\x95\xe5\xbc\x80\xe5\x8c\xba\xe9\x87\x8c\xef\xbc\x89\xe3\x80\x82";

// Readable means opening the file for binary reading succeeds; the handle is closed at once.
bool file_readable(const std::string& path) {
  FILE* f = platform::open_file(path, "rb");
  if (!f) return false;
  std::fclose(f);
  return true;
}

// Tray mode: every later line goes, unbuffered, to logs/api-win-<stamp>.log.
void open_api_log() {
  platform::make_dir("logs");
  platform::LocalTime t = platform::local_time_now();
  char stamp[32];
  // The format gives a 15-character YYYYMMDD-HHMMSS stamp, so log names sort by start time.
  std::snprintf(stamp, sizeof(stamp), "%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  std::string rel = std::string("logs") + platform::kPathSep + "api-win-" + stamp + ".log";
  // Made absolute from the current folder at this point, which is after any change of folder in
  // step 4.
  api_log_path = platform::current_dir() + platform::kPathSep + rel;
  // "wb" creates or empties the file; both streams are then reopened in append mode, so each write
  // goes to the end and neither stream overwrites the other.
  if (FILE* f = platform::open_file(rel, "wb")) std::fclose(f);
  // Unbuffered output puts every line in the file at once and keeps stdout and stderr lines in the
  // order they were written.
  if (std::freopen(rel.c_str(), "ab", stdout)) std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (std::freopen(rel.c_str(), "ab", stderr)) std::setvbuf(stderr, nullptr, _IONBF, 0);
}

bool rope_ok(const RopeSettings& r) {
  // v == v is false only for NaN, and v - v == 0.0 is false for infinities, because inf - inf is
  // NaN.
  auto finite = [](double v) { return v == v && v - v == 0.0; };
  // The rules are: factor at least 1, attention_factor not negative, original_ctx positive, and
  // beta_fast at least beta_slow, which must be above 0.
  return finite(r.factor) && r.factor >= 1.0 && finite(r.attention_factor) && r.attention_factor >= 0.0 &&
         r.original_ctx > 0 && finite(r.beta_fast) && finite(r.beta_slow) && r.beta_fast >= r.beta_slow &&
         r.beta_slow > 0.0;
}

}  // namespace

void load_tokenizer(bool tokenizer_given) {
  std::string err;
  tokenizer_loaded = tokenizer.load(tokenizer_dir, &err);
  // The bundled fallback is tried only when the directory came from the configuration or the
  // default; an explicit --tokenizer path that fails is reported, not replaced.
  if (!tokenizer_loaded && !tokenizer_given) {
    // Starts over from a fresh Tokenizer so nothing from the failed load carries into the second
    // attempt.
    tokenizer = Tokenizer();
    const std::string fallback = workspace_root + "/data/tokenizer";
    std::string err2;
    if (tokenizer.load(fallback, &err2)) {
      std::fprintf(stderr, "tavrin-api: tokenizer: %s unavailable (%s); using bundled %s\n", tokenizer_dir.c_str(),
                   err.c_str(), fallback.c_str());
      tokenizer_loaded = true;
    }
  }
  // Encode buffers are reserved only for a loaded tokenizer.
  if (tokenizer_loaded) reserve_encode_buffers();
  if (!tokenizer_loaded) {
    std::fprintf(stderr,
                 "tavrin-api: WARNING: tokenizer not loaded: %s\n"
                 "tavrin-api: console/config/engine endpoints work; inference returns 503\n",
                 err.c_str());
  }
}

void report_start_failure() {
  if (console_mode) {
    platform::console_pause_if_own();
    return;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  platform::show_message_box(kStartFailedText, platform::kMbIconError);
}

std::string slots_line() {
  char buf[160];
  std::snprintf(buf, sizeof(buf),
                "tavrin-api: %d concurrent generation slot%s (per-slot context %d, shared KV pool %d)\n", slot_limit,
                slot_limit >= 2 ? "s" : "", context_len, kv_pool_tokens > 0 ? kv_pool_tokens : context_len);
  return buf;
}

void prepare_engine(bool tokenizer_ready) {
  // Checkpoint ids.
  ckpt_token_ids = make_ckpt_token_ids(
      [&](const std::string& name) -> int32_t { return tokenizer_ready ? tokenizer.added_token_id(name) : -1; });
  if (!ckpt_token_ids.empty()) {
    std::string ids;
    for (size_t i = 0; i < ckpt_token_ids.size(); ++i) {
      if (i) ids += ',';
      ids += std::to_string(ckpt_token_ids[i]);
    }
    std::fprintf(stderr, "tavrin-api: ckpt tokens: %s\n", ids.c_str());
  }

  // Engine information over the control connection (left open for later use).
  control_client.first_reply_timeout_s = 5.0;
  control_client.next_reply_timeout_s = 5.0;
  std::string err;
  // A failed connection or INFO request does not stop start-up; the values configured earlier stay
  // in use.
  if (!control_client.connect(engine_addr, &err, 0.3)) {
    std::fprintf(stderr, "tavrin-api: engine connect failed: %s\n", err.c_str());
  } else {
    std::string reply;
    if (!control_client.info(&reply, &err)) {
      std::fprintf(stderr, "tavrin-api: engine INFO unavailable (%s); continuing with ctx=%d\n", err.c_str(),
                   context_len);
    } else {
      InfoValues v = parse_info_reply(reply);
      // Each INFO field overrides its setting only when the reply contains it.
      if (v.context_len) context_len = *v.context_len;
      if (v.slots) slot_limit = *v.slots;
      if (v.kv_pool) kv_pool_tokens = *v.kv_pool;
      std::fprintf(stderr, "tavrin-api: engine INFO: %s\n", reply.c_str());
    }
  }

  // Client pool: one per slot, each connecting on its first generation.
  {
    MutexLock lock(slot_mutex);
    // The pool holds slot_limit clients, all free at first; the list is filled under slot_mutex,
    // and a slot_limit of 0 or less leaves it empty.
    for (int32_t i = 0; i < slot_limit; ++i) {
      engine_clients.push_back(std::make_unique<EngineClient>());
      free_engine_clients.push_back(engine_clients.back().get());
    }
  }
  std::fputs(slots_line().c_str(), stderr);
}

int app_main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // "tavrin-win" stands in for the program name when argc is 0.
  const std::string argv0 = argc > 0 ? argv[0] : "tavrin-win";

  // 1. Console mode and its console.
  console_mode = prescan_console(args);
  // Attached first so that every error printed later reaches the console.
  if (console_mode) platform::console_attach();

  // 2. Sockets.
  if (!platform::net_init()) {
    std::fputs("WSAStartup failed\n", stderr);
    report_start_failure();
    return 1;
  }

  // 3. Options.
  StartOptions o;  // the defaults of config/settings.h, engine/settings.h and tokenizer/tokenizer.h
  o.console_mode = console_mode;
  if (!parse_options(args, o)) {
    std::fputs(usage_line(argv0).c_str(), stderr);
    report_start_failure();
    // Exit code 2 marks a command-line error, 1 a start-up failure.
    return 2;
  }
  model_name = o.model_name;
  overrides_persist_path = o.overrides_persist_path;
  service_conf_option = o.service_conf_option;

  // 4. service.conf.
  ConfLocation loc = locate_service_conf(o.service_conf_option, platform::env_get("TAVRIN_SERVICE_CONF"),
                                         platform::self_exe_path(), file_readable);
  service_conf_path = loc.path;
  workspace_root = workspace_root_of(loc.path);
  // After this change, relative paths used later, such as logs and the overrides file, resolve
  // from the configuration's folder.
  if (loc.change_dir) platform::change_dir(workspace_root);
  ConfMap conf;
  load_service_conf(service_conf_path, conf);
  {
    // The shared copy is published under its mutex; the tray's config_snapshot reads it under the
    // same mutex.
    MutexLock lock(service_conf_mutex);
    service_conf = conf;
  }

  // 5. Lookups for what the command line left open, then the image limit.
  resolve_from_conf(o, conf);
  tokenizer_dir = o.tokenizer_dir;
  engine_addr = o.engine_addr;
  listen_addr = o.listen_addr;
  context_len = o.context_len;
  // The value is exported only when the variable is not already set, so later readers of
  // kMaxImagesEnv see one value.
  if (auto n = max_images_export(conf)) platform::env_set(kMaxImagesEnv, *n);

  // 6-7. Tray mode: one instance, and its log file.
  if (!console_mode) {
    // Only tray mode takes the lock, so console instances can run side by side; taking it before
    // open_api_log means a refused second instance never creates a log file.
    if (platform::take_instance_lock() == platform::InstanceLock::kHeldElsewhere) {
      platform::show_message_box(kAlreadyRunningText, platform::kMbIconWarning);
      return 1;
    }
    open_api_log();
  }

  // 8. RoPE/YaRN settings.
  {
    std::string err;
    bool loaded = load_rope_env(rope_settings, err);
    if (!loaded || !rope_ok(rope_settings)) {
      // A configuration that loads but fails rope_ok has no error text, so a generic message is
      // used.
      std::string msg = err.empty() ? std::string("invalid YaRN configuration") : err;
      std::fprintf(stderr, "tavrin-api: %s\n", msg.c_str());
      report_start_failure();
      return 2;
    }
  }

  // 9. Environment settings.
  if (auto v = platform::env_get("TAVRIN_API_ADMIN_KEY")) admin_key = *v;
  // Reads the token-cache settings before step 12 loads the cache file.
  token_cache_settings_from_env(token_cache);

  // 10. Overrides file.
  load_overrides_file(overrides_persist_path);

  // 11. Tokenizer.
  load_tokenizer(o.tokenizer_given);

  // 12. Token-cache file (needs the tokenizer's vocabulary size).
  token_cache.load(tokenizer);

  // 13-15. Checkpoint ids, engine information, client pool.
  prepare_engine(tokenizer_loaded);

  // 16. Listening socket.
  http::Server server;
  {
    std::string err;
    // A listen failure ends start-up with exit code 1 after any engine clients have already been
    // created.
    if (!server.listen(listen_addr, &err)) {
      std::fprintf(stderr, "tavrin-api: listen: %s\n", err.c_str());
      report_start_failure();
      return 1;
    }
  }
  std::fprintf(stderr, "tavrin-api: listening on :%d model=%s ctx=%d slots=%d\n", server.port(), model_name.c_str(),
               context_len, slot_limit);
  std::fprintf(stderr, "tavrin-api: console: http://127.0.0.1:%d/\n", server.port());

  // 17. Routes.
  register_routes(server, kStaticAssets);

  // 18. Serving.
  if (console_mode) {
    server.run();
    return 1;  // the loop ends only when accepting fails
  }
  TrayContext ctx;
  ctx.port = server.port();
  // The tray gets the host from listen_addr but the port from the bound server.
  size_t colon = listen_addr.rfind(':');
  ctx.host = colon == std::string::npos ? listen_addr : listen_addr.substr(0, colon);
  ctx.api_log_path = api_log_path;
  ctx.config_snapshot = [] {
    MutexLock lk(service_conf_mutex);
    // Copies the map while holding the lock, so the tray works on a snapshot that later
    // configuration writes cannot change.
    return std::map<std::string, std::string>(service_conf);
  };
  // engine_host and engine_port are read each time the tray asks, not once at start.
  ctx.engine_address = [] { return std::make_pair(engine_host(), static_cast<int>(engine_port())); };
  return run_tray(server, ctx);
}
