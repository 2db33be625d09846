/*
 * Launches the engine executable as a supervised child process. read_settings turns the
 * configuration map into EngineSettings, check_files confirms the executable, weights and kernel
 * databases are present, export_environment writes the variables the child inherits, and
 * engine_arguments builds its command line. engine_start does all of this under supervisor_mutex:
 * it spawns the child with an output pipe, hands the pipe and a fresh log file to a detached pump
 * thread, then records the child in the supervisor state and starts the detached monitor thread.
 * If either thread cannot be created, the child is killed and reaped before returning false.
 */
#include "ops/engine_start.h"

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "image/image_input.h"
#include "ops/conf_keys.h"
#include "ops/engine_monitor.h"
#include "ops/rope.h"
#include "ops/supervisor.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace {

// Set to "1" at every start, in this order.
const char* const kEngineFlagVars[14] = {
    "TAVRIN_QSA_KV_BF16",  "TAVRIN_QSA_WMMA",
    "TAVRIN_QSA_WMMA_BTV", "TAVRIN_MOE_LT",
    "TAVRIN_MOE_LT_BF16",  "TAVRIN_GR_BF16",
    "TAVRIN_GDN_STREAM",   "TAVRIN_GDN_WAVE",
    "TAVRIN_NOWARMUP",     "TAVRIN_GEMM_WMMA",
    "TAVRIN_GDN_FUSED",    "TAVRIN_INDEX_FUSED2",
    "TAVRIN_PP_MOE_OUT",   "TAVRIN_INDEX_STREAM_SELECT",
};

constexpr char kSep = platform::kPathSep;

// A weight file's value, else its fallback file in `model_dir` ("" for none).
std::string weight_path(const ConfMap& conf, const char* key, const std::string& model_dir) {
  // The key table's own text is the fallback file name. When it is empty, the fallback handed to
  // conf_text is empty too, so an unset key with no table file gives "" rather than a bare
  // model_dir plus separator. For example, MODEL_DIR "D:\m" with table text "x.bin" falls back to
  // "D:\m\x.bin".
  const std::string file = conf_key(key).text;
  return conf_text(conf, key, file.empty() ? file : model_dir + kSep + file);
}

// Any status error counts as "not a file". Anything that exists and is not a directory passes, not
// only regular files.
bool is_file(const std::string& path) {
  std::error_code ec;
  auto st = std::filesystem::status(platform::narrow_path(path), ec);
  return !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st);
}

// The error_code overload returns false on any error instead of throwing.
bool is_dir(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(platform::narrow_path(path), ec);
}

// Unsetting rather than writing 0 makes the engine see the variable as absent. `value` is ignored
// when `set` is false.
void set_or_unset(const char* name, bool set, int32_t value) {
  if (set) platform::env_set(name, std::to_string(value));
  else platform::env_unset(name);
}

// Moved into the pump thread by value; from then on the thread alone closes both the pipe and the
// file.
struct PumpJob {
  platform::PipeHandle pipe;
  std::FILE* file = nullptr;
};

// Copies the engine's output into the log until every writer has closed the
// pipe; without a file the output is read and dropped.
void engine_log_pump(PumpJob job) {
  std::vector<char> buf(65536);
  while (true) {
    // A zero or negative read ends the loop, so end of output and a read error are treated alike.
    long n = platform::pipe_read(job.pipe, buf.data(), buf.size());
    if (n <= 0) break;
    if (job.file) {
      std::fwrite(buf.data(), 1, static_cast<size_t>(n), job.file);
      // Flushing after each chunk keeps the log current while the engine is still running.
      std::fflush(job.file);
    }
  }
  if (job.file) std::fclose(job.file);
  platform::pipe_close(&job.pipe);
}

// Ends a child that was started but cannot be supervised.
void kill_and_reap(platform::ProcessHandle* proc) {
  // The wait comes before the reap, so the handle is only released once the child has actually
  // ended.
  platform::terminate(*proc, 1);
  platform::wait_ended(*proc);
  platform::reap(proc);
}

struct EngineSettings {
  std::string model, ngram, mtp, vision, overlay, host;
  int32_t port, max_context, mtp_gamma, kvsnap_max_gb, rckpt_max, kv_paged, kv_pool_tokens, parallel, max_images,
      prefill_chunk, rope_original_ctx;
  std::string rope_factor, rope_beta_fast, rope_beta_slow, rope_attn_scale;
};

EngineSettings read_settings(const ConfMap& conf) {
  EngineSettings s;
  const std::string model_dir = conf_text(conf, "MODEL_DIR");
  s.model = weight_path(conf, "MODEL_FILE", model_dir);
  // NGRAM_FILE falls back to the model path itself; engine_arguments then leaves it off the
  // command line through same_file.
  s.ngram = conf_text(conf, "NGRAM_FILE", s.model);
  s.mtp = weight_path(conf, "MTP_FILE", model_dir);
  s.vision = weight_path(conf, "VISION_FILE", model_dir);
  s.overlay = weight_path(conf, "OVERLAY_FILE", model_dir);
  s.host = conf_text(conf, "ENGINE_HOST");
  s.port = conf_int(conf, "ENGINE_PORT");
  s.max_context = conf_int(conf, "MAX_CONTEXT");
  s.mtp_gamma = conf_int(conf, "MTP_GAMMA");
  s.kvsnap_max_gb = conf_int(conf, "KVSNAP_MAX_GB");
  s.rckpt_max = conf_int(conf, "RCKPT_MAX");
  s.kv_paged = conf_int(conf, "KV_PAGED");
  s.kv_pool_tokens = conf_int(conf, "KV_POOL_TOKENS");
  s.parallel = conf_int(conf, "PARALLEL");
  s.max_images = conf_int(conf, "MAX_IMAGES");
  s.prefill_chunk = conf_int(conf, "PREFILL_CHUNK");
  s.rope_original_ctx = conf_int(conf, "ROPE_ORIGINAL_CTX");
  s.rope_factor = conf_text(conf, "ROPE_FACTOR");
  s.rope_beta_fast = conf_text(conf, "ROPE_BETA_FAST");
  s.rope_beta_slow = conf_text(conf, "ROPE_BETA_SLOW");
  s.rope_attn_scale = conf_text(conf, "ROPE_ATTN_SCALE");
  return s;
}

// The first missing file's error, "" when everything is in place. A missing
// overlay is dropped instead.
std::string check_files(const std::string& build, const std::string& exe, EngineSettings* s) {
  // Checks run in this order, so the executable is reported before any weight file. The model and
  // n-gram files are always required; MTP and vision files only when a path is set.
  if (!is_file(exe)) return "missing " + exe;
  if (!is_file(s->model)) return "model not found: " + s->model;
  if (!is_file(s->ngram)) return "n-gram table not found: " + s->ngram;
  if (!s->mtp.empty() && !is_file(s->mtp)) return "MTP weights not found: " + s->mtp;
  if (!s->vision.empty() && !is_file(s->vision)) return "vision tower not found: " + s->vision;
  // A missing overlay is not an error: clearing it keeps it off the command line.
  if (!s->overlay.empty() && !is_file(s->overlay)) s->overlay.clear();
  // `build` already ends with a separator, so both paths become build\rocblas\library and
  // build\hipblaslt\library.
  if (!is_dir(build + "rocblas" + kSep + "library") || !is_dir(build + "hipblaslt" + kSep + "library"))
    return "missing rocBLAS/hipBLASLt kernel db (build\\*\\library)";
  return "";
}

// The engine inherits these; the changes stay whatever happens next.
void export_environment(const EngineSettings& s) {
  // These flags are set to "1" on every start, whatever the configuration says.
  for (const char* name : kEngineFlagVars) platform::env_set(name, "1");
  // KVSNAP_MAX_GB doubles as the switch: 0 turns snapshots off, yet the size variable is still
  // exported as "0".
  platform::env_set("TAVRIN_KVSNAP", s.kvsnap_max_gb != 0 ? "1" : "0");
  platform::env_set("TAVRIN_KVSNAP_MAX_GB", std::to_string(s.kvsnap_max_gb));
  platform::env_set("TAVRIN_RCKPT_MAX", std::to_string(s.rckpt_max));
  set_or_unset("TAVRIN_SPEC_GAMMA", s.mtp_gamma != 0, s.mtp_gamma);
  // Any nonzero KV_PAGED is passed on as 1, not as the configured number.
  set_or_unset("TAVRIN_KV_PAGED", s.kv_paged != 0, 1);
  // The pool size goes out only while paging is on and the size is nonzero. Unsetting it otherwise
  // clears a value that an earlier start in this process exported.
  set_or_unset("TAVRIN_KV_POOL_TOKENS", s.kv_paged != 0 && s.kv_pool_tokens != 0, s.kv_pool_tokens);
  platform::env_set("TAVRIN_PARALLEL", std::to_string(s.parallel));
  platform::env_set(kMaxImagesEnv, std::to_string(s.max_images));  // also read live by max_images()
  platform::env_set(kRopeFactorEnv, s.rope_factor);
  platform::env_set(kRopeOriginalCtxEnv, std::to_string(s.rope_original_ctx));
  platform::env_set(kRopeBetaFastEnv, s.rope_beta_fast);
  platform::env_set(kRopeBetaSlowEnv, s.rope_beta_slow);
  platform::env_set(kRopeAttnScaleEnv, s.rope_attn_scale);
  set_or_unset("TAVRIN_PREFILL_CHUNK", s.prefill_chunk != 0, s.prefill_chunk);
}

std::vector<std::string> engine_arguments(const EngineSettings& s) {
  std::vector<std::string> args{s.model};
  if (!s.overlay.empty()) args.push_back(s.overlay);
  if (!same_file(s.ngram, s.model)) args.push_back(s.ngram);
  if (!s.mtp.empty()) args.push_back(s.mtp);
  args.insert(args.end(), {"--serve", "--host", s.host, "--port", std::to_string(s.port), "--maxctx",
                           std::to_string(s.max_context)});
  if (!s.vision.empty()) args.insert(args.end(), {"--vision-tower", s.vision});
  return args;
}

// <base>/logs/engine-api-<local time stamp>.log, never an existing file's
// name; the folder is made if missing.
std::string new_log_path(const std::string& base) {
  // The result of make_dir is not checked. If the folder cannot be made, the later log open fails
  // and engine_start prints only a warning.
  platform::make_dir(base + kSep + "logs");
  platform::LocalTime t = platform::local_time_now();
  char stamp[32];
  // Fourteen digits with a dash after the eighth; 32 bytes holds this with room to spare.
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return unused_log_path(base + kSep + "logs" + kSep + "engine-api-" + stamp);
}

}  // namespace

std::string unused_log_path(const std::string& stem) {
  std::string path = stem + ".log";
  // n starts at 2, so the bare stem.log is tried first and no "-1" suffix is ever produced.
  for (int n = 2;; ++n) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(platform::narrow_path(path), ec))) return path;
    path = stem + "-" + std::to_string(n) + ".log";
  }
}

// Equal strings short-circuit the identity lookup; the identity check catches different spellings
// of the same file.
bool same_file(const std::string& a, const std::string& b) { return a == b || platform::same_file_identity(a, b); }

bool engine_start(const std::string& base, const ConfMap& conf, std::string* err) {
  // Holding the lock across the whole start means two concurrent starts cannot both pass the state
  // check below.
  MutexLock lock(supervisor_mutex);
  // Only starting and running block a start; stopped or exited states allow a new one.
  if (supervisor_status.state == EngineState::starting || supervisor_status.state == EngineState::running) {
    *err = "engine already running";
    return false;
  }
  EngineSettings settings = read_settings(conf);
  const std::string build = base + kSep + "build" + kSep;
  const std::string exe = build + "tavrin-engine-win" + platform::kExeSuffix;
  if (std::string missing = check_files(build, exe, &settings); !missing.empty()) {
    *err = missing;
    return false;
  }
  // Exported before spawning so the child inherits it. These changes persist in this process even
  // if the spawn below fails.
  export_environment(settings);
  // No environment of its own: the engine inherits this process's, as set above.
  const platform::SpawnRequest req{
      .exe = exe, .args = engine_arguments(settings), .env = {}, .cwd = base, .inherit_env = true};
  // The name is chosen before the spawn, but the file is only opened once the spawn has succeeded.
  const std::string log_path = new_log_path(base);

  platform::ProcessHandle proc;
  PumpJob pump;
  if (!platform::spawn(req, &proc, &pump.pipe, err)) return false;

  // A log that cannot be opened does not stop the start. The pump still reads the pipe, so the
  // engine is not left blocked on a full pipe.
  pump.file = platform::open_private_write(log_path);
  if (!pump.file) std::fprintf(stderr, "tavrin-api: warning: cannot write engine log %s\n", log_path.c_str());
  try {
    std::thread(engine_log_pump, pump).detach();
  } catch (const std::system_error&) {
    // The thread was never created, so the pump did not take ownership; the pipe and file must be
    // closed here.
    if (pump.file) std::fclose(pump.file);
    platform::pipe_close(&pump.pipe);
    kill_and_reap(&proc);
    *err = "cannot create thread";
    return false;
  }

  // Kept so a failure to start the monitor can restore the status as it was before this call.
  const EngineStatus before = supervisor_status;
  engine_process = proc;
  probe_host = settings.host;
  probe_port = settings.port;
  // Starting from a fresh EngineStatus clears the exit code and detail left by the previous run.
  supervisor_status = EngineStatus{};
  supervisor_status.state = EngineState::starting;
  supervisor_status.pid = platform::process_id(proc);
  supervisor_status.log = log_path;
  // Cleared so a stop request aimed at an earlier run cannot make this run's end read as
  // "stopped".
  stop_requested = false;
  try {
    // The monitor takes supervisor_mutex before reading engine_process. Because this function
    // holds the lock until it returns, the monitor always sees the process and probe fields set
    // above.
    std::thread(engine_start_monitor).detach();
  } catch (const std::system_error&) {
    // Reaping through engine_process clears it, so no process is left recorded for a run that
    // never got a monitor.
    kill_and_reap(&engine_process);
    supervisor_status = before;
    *err = "cannot create thread";
    return false;
  }
  std::fprintf(stderr, "tavrin-api: engine starting (pid %lu), log: %s\n",
               static_cast<unsigned long>(supervisor_status.pid), log_path.c_str());
  return true;
}
