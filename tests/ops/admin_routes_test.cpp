// GET/POST /admin/overrides and /admin/config through their handlers.
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "endpoints/overrides.h"
#include "http/error.h"
#include "ops/fake_env.h"
#include "ops/routes_admin.h"
#include "ops/service_conf.h"
#include "ops/supervisor.h"
#include "support/scratch_dir.h"
#include "text/json_writer.h"

using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Status, body and headers of one handler call, filled from either the response or a raised error.
struct Reply {
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// One request from a loopback peer to a loopback Host; a raised http::Error
// becomes its reply.
Reply call(const http::Handler& h, const std::string& body = "", std::map<std::string, std::string> headers = {}) {
  http::Request req;
  req.body = body;
  req.headers = std::move(headers);
  // emplace leaves a Host that the caller passed in place and adds the loopback Host only when
  // none is given.
  req.headers.emplace("host", "127.0.0.1:8731");
  req.remote_addr = "127.0.0.1:40000";
  http::Response res;
  Reply r;
  try {
    // No stream is passed, so a handler under test must not need one.
    h(req, &res, nullptr);
    r.status = res.status;
    r.body = res.body;
    r.headers = res.headers;
  } catch (const http::Error& e) {
    r.status = e.status;
    r.body = http::error_body(e.message, e.type, e.code);
  }
  return r;
}

// The error body these routes return for a refused request, typed invalid_request_error.
std::string error_of(const std::string& message) { return http::error_body(message, "invalid_request_error", "null"); }

// GET replies carry exactly this one header; POST replies carry none.
const std::vector<std::pair<std::string, std::string>> kNoStore = {{"Cache-Control", "no-store"}};

std::string slurp(const std::string& path) {
  std::string s;
  read_file_bytes(path, &s);
  return s;
}

// Answers false for every host and port, so the engine reads as stopped (kEngineStopped) without
// any network connection.
bool no_engine(const std::string&, int32_t) { return false; }

// Fresh files in a folder of their own, the key and the probe set for one test;
// everything put back afterwards.
struct AdminRoutes : ::testing::Test {
  // Each test gets its own folder, so files left by one test cannot leak into the next.
  const ScratchDir scratch;
  // Relative, so that paths need no escaping in the expected bodies.
  const std::string dir = scratch.path();
  // Captured when the fixture is built, before SetUp changes the globals, so TearDown can restore
  // the values other tests expect.
  std::string saved_persist = overrides_persist_path, saved_key = admin_key, saved_conf_path = service_conf_path;
  ConfMap saved_conf = service_conf;

  // Points both files into the scratch folder, empties the map and the key, and swaps in the
  // offline probe.
  void SetUp() override {
    overrides_persist_path = dir + "/overrides.json";
    service_conf_path = dir + "/service.conf";
    service_conf.clear();
    admin_key = "";
    engine_probe = no_engine;
  }
  void TearDown() override {
    // The override table is shared with the handlers, so it is reset under its mutex.
    MutexLock lk(server_overrides_mutex);
    server_overrides = ordered_json::object();
    overrides_persist_path = saved_persist;
    admin_key = saved_key;
    service_conf_path = saved_conf_path;
    service_conf = saved_conf;
    engine_probe = tcp_probe;
  }
  // Writes the file, then clears and reloads the map, so service_conf holds exactly what the
  // reader makes of that text.
  void write_conf(const std::string& text) {
    std::ofstream(service_conf_path, std::ios::binary) << text;
    service_conf.clear();
    load_service_conf(service_conf_path, service_conf);
  }
};

const char* kEngineStopped =
    R"({"state":"stopped","pid":0,"exit_code":0,"log":"","external":false,"detail":"","can_control":true})";

TEST_F(AdminRoutes, OverridesPostAndGet) {
  const std::string table = R"({"temperature":{"mode":"force","value":0.7}})";
  const std::string state = R"({"overrides":{"temperature":{"mode":"force","value":0.7}},"persist_path":")" +
                            overrides_persist_path + R"(","admin_key_required":false)";
  // Both a bare table and a table wrapped in "overrides" are accepted; an extra field beside the
  // wrapper is ignored.
  for (const std::string& body : {table, R"({"overrides":)" + table + R"(,"other":1})"}) {
    // Posting "{}" first empties the live table, so each iteration starts from nothing.
    call(handle_admin_overrides_post, "{}");
    Reply r = call(handle_admin_overrides_post, body);
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_EQ(r.body, state + R"(,"saved":true})") << body;
    EXPECT_TRUE(r.headers.empty());
    // Only the table is persisted, never the wrapper, written with a 2-space indent and a final
    // newline.
    EXPECT_EQ(slurp(overrides_persist_path), ordered_json::parse(table).dump(2) + "\n");
  }
  Reply get = call(handle_admin_overrides_get);
  EXPECT_EQ(get.body, state + "}");
  EXPECT_EQ(get.headers, kNoStore);

  // Refusals leave the live table as it was.
  EXPECT_EQ(call(handle_admin_overrides_post, R"({"overrides":null})").body,
            error_of("overrides must be a JSON object"));
  // The field name is checked, so an unknown field is refused with 400 even when its shape is
  // valid.
  EXPECT_EQ(call(handle_admin_overrides_post, R"({"seed":{"mode":"force","value":1}})").body,
            error_of("unknown override field seed"));
  admin_key = "k";
  // With a key set, the malformed body still gets 401, not 400, so the key is checked before the
  // body is parsed.
  Reply refused = call(handle_admin_overrides_post, "{not json");
  EXPECT_EQ(refused.status, 401);
  // With the right header the post passes, and "{}" empties the table, as the GET below shows.
  EXPECT_EQ(call(handle_admin_overrides_post, "{}", {{"x-admin-key", "k"}}).status, 200);
  admin_key = "";
  EXPECT_EQ(call(handle_admin_overrides_get).body,
            R"({"overrides":{},"persist_path":")" + overrides_persist_path + R"(","admin_key_required":false})");

  // A missing folder is made: a fresh workspace has no data/ yet.
  overrides_persist_path = dir + "/data/overrides.json";
  EXPECT_NE(call(handle_admin_overrides_post, table).body.find(R"("saved":true)"), std::string::npos);
  EXPECT_EQ(slurp(overrides_persist_path), ordered_json::parse(table).dump(2) + "\n");

  // Not persisted: live all the same, and the reply says why.
  std::ofstream(dir + "/file") << "x";
  // This path runs through a regular file, so the folder cannot be made. The write of the .tmp
  // file beside the target fails, yet the post still answers 200 with saved false.
  overrides_persist_path = dir + "/file/overrides.json";
  Reply unsaved = call(handle_admin_overrides_post, table);
  EXPECT_EQ(unsaved.status, 200);
  EXPECT_NE(unsaved.body.find(R"("saved":false,"save_error":"cannot write )" + overrides_persist_path + R"(.tmp"})"),
            std::string::npos);
  // The table posted before the failed write is still live.
  EXPECT_NE(call(handle_admin_overrides_get).body.find("0.7"), std::string::npos);
}

TEST_F(AdminRoutes, ConfigGet) {
  // MODEL_FILE is set empty and API_PORT to 9001 in the environment. The reply shows the
  // environment's values, not the file's, and lists both keys under env_overridden. values always
  // has the same fixed key list in a fixed order, with "" for each unset key. MODEL_DIR is not in
  // that list at all. weights_ver is v2 because there is no marker and NGRAM_FILE is a path of its
  // own.
  FakeEnv env({{"MODEL_FILE", ""}, {"API_PORT", "9001"}});
  write_conf("MODEL_DIR=/m\nMODEL_FILE=$MODEL_DIR/a.bin\nNGRAM_FILE=/m/n.bin\nMAX_CONTEXT=65536\n");
  Reply r = call(handle_admin_config_get);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers, kNoStore);
  EXPECT_EQ(r.body, R"({"path":")" + service_conf_path +
                        R"(","can_control_engine":true,"platform":"windows","admin_key_required":false,)"
                        R"("values":{"MODEL_FILE":"","NGRAM_FILE":"/m/n.bin","OVERLAY_FILE":"","MTP_FILE":"",)"
                        R"("VISION_FILE":"","GGUF_FILE":"","GGUF_MTP_FILE":"","GGUF_VISION_FILE":"",)"
                        R"("TOKENIZER_DIR":"","MAX_CONTEXT":"65536","PARALLEL":"","KV_POOL_TOKENS":"",)"
                        R"("KV_PAGED":"","PREFILL_CHUNK":"","ROPE_FACTOR":"","KVSNAP_MAX_GB":"",)"
                        R"("ENGINE_HOST":"","ENGINE_PORT":"","API_HOST":"","API_PORT":"9001"},)"
                        R"("env_overridden":["MODEL_FILE","API_PORT"],"weights_ver":"v2","engine":)" +
                        kEngineStopped + "}");

  // The marker counts only byte for byte; otherwise NGRAM_FILE decides.
  struct Case {
    const char* conf;
    const char* want;
  } cases[] = {
      {"# start_win: weights=gguf\n", "gguf"},
      {"# start_win: weights=V2\nNGRAM_FILE=/m/n.bin\n", "v2"},
      {"# start_win: weights=V2\n", "v1"},
      {"MODEL_FILE=/m/a.bin\nNGRAM_FILE=$MODEL_FILE\n", "v1"},
      {"MODEL_FILE=/m/a.bin\nNGRAM_FILE=/m/b.bin\n", "v2"},
  };
  FakeEnv clean;
  for (const Case& c : cases) {
    // Uppercase "V2" is no marker. Without one, a separate NGRAM_FILE gives v2, and a missing
    // NGRAM_FILE or one equal to $MODEL_FILE gives v1.
    write_conf(c.conf);
    std::string body = call(handle_admin_config_get).body;
    EXPECT_NE(body.find(std::string(R"("weights_ver":")") + c.want + "\""), std::string::npos) << c.conf;
  }
}

TEST_F(AdminRoutes, ConfigPostRefusalOrder) {
  FakeEnv env;
  // The cases list the checks in the order they run: the shape of values, then the weights_ver
  // type and its case-sensitive value, then each key in posted order, naming the first that fails.
  // Whole-save checks come last, the port clash and the KV pool limit of 524288 tokens. A body
  // without values, or an empty one, is not read as a values map.
  write_conf("MAX_CONTEXT=65536\n");
  const std::string before = slurp(service_conf_path);
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {R"({"values":5})", R"(expected {"values": {KEY: "value"}})"},
      {R"({"values":{"NOPE":1},"weights_ver":1})", "weights_ver must be a string"},
      {R"({"values":{"NOPE":1},"weights_ver":"V1"})", "weights_ver must be one of v1, v2, gguf"},
      {R"({"values":{},"weights_ver":""})", "weights_ver must be one of v1, v2, gguf"},
      {R"({"weights_ver":"v1"})", "unknown or unmanaged key: weights_ver"},
      {R"({"values":{"MAX_CONTEXT":131072,"NOPE":"1"}})", "value must be a string: MAX_CONTEXT"},
      {R"({"values":{"NOPE":5,"MAX_CONTEXT":131072}})", "unknown or unmanaged key: NOPE"},
      {R"({"values":{"TOKENIZER_DIR":"$HOME\n"}})", "value must not contain a line feed: TOKENIZER_DIR"},
      {R"({"values":{"API_HOST":"$HOME","MAX_CONTEXT":5}})", "value may only reference service.conf keys: API_HOST"},
      // The reader takes a marker from its first occurrence, a value's too.
      {R"({"values":{"TOKENIZER_DIR":"tok # start_win: weights=v2"},"weights_ver":"gguf"})",
       "value would change the weight layout marker: TOKENIZER_DIR"},
      {R"({"values":{"GGUF_FILE":"g # start_win: weights=v1"}})",
       "value would change the weight layout marker: GGUF_FILE"},
      {R"({"values":{"API_HOST":"h # start_win: lang=zh"}})", "value would change the tray language marker: API_HOST"},
      {R"({"values":{}})", "no keys to save"},
      {"", "no keys to save"},
      {R"({"values":{"ENGINE_PORT":"9000","API_PORT":"9000"}})", "ENGINE_PORT and API_PORT must differ"},
      {R"({"values":{"MAX_CONTEXT":"600000"}})", "effective KV pool 600000 tokens exceeds the 512K (524288) limit"},
  };
  for (const Case& c : cases) {
    Reply r = call(handle_admin_config_post, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, error_of(c.message)) << c.body;
  }
  // The key comes before the body is read.
  admin_key = "k";
  EXPECT_EQ(call(handle_admin_config_post, "{bad").status, 401);
  // No refusal writes the file or leaves a .bak beside it.
  EXPECT_EQ(slurp(service_conf_path), before);
  EXPECT_FALSE(fs::exists(service_conf_path + ".bak"));
}

// The reader drops a line whose value expands past 1 MiB; such a value is
// refused before anything is written, and one of exactly 1 MiB is kept.
TEST_F(AdminRoutes, ConfigValueLongerThanTheReaderKeeps) {
  FakeEnv env;
  // With M for kConfValueMaxBytes, MODEL_DIR holds M/2+1 bytes. "$MODEL_DIR/$MODEL_DIR" therefore
  // expands to M+3 bytes, and "${MODEL_DIR}" followed by M/2 x's expands to M+1, each one past the
  // limit.
  const std::string half(kConfValueMaxBytes / 2 + 1, 'm');
  write_conf("MODEL_DIR=" + half + "\nTOKENIZER_DIR=/t\n");
  const std::string before = slurp(service_conf_path);
  struct Case {
    std::string value;
    bool refused;
  } cases[] = {
      {std::string(kConfValueMaxBytes + 1, 'x'), true},
      {"$MODEL_DIR/$MODEL_DIR", true},
      {"${MODEL_DIR}" + std::string(kConfValueMaxBytes / 2, 'x'), true},
      {std::string(kConfValueMaxBytes, 'x'), false},
  };
  for (const Case& c : cases) {
    Reply r = call(handle_admin_config_post, ordered_json({{"values", {{"TOKENIZER_DIR", c.value}}}}).dump());
    if (c.refused) {
      EXPECT_EQ(r.status, 400) << c.value.size();
      EXPECT_EQ(r.body, error_of("value is too long: TOKENIZER_DIR"));
      EXPECT_EQ(slurp(service_conf_path), before);
      EXPECT_FALSE(fs::exists(service_conf_path + ".bak"));
    } else {
      EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
      // A value of exactly M bytes is saved and reaches the reloaded map unchanged.
      EXPECT_EQ(service_conf["TOKENIZER_DIR"], c.value);
    }
  }
}

// A save is read back as the reload reads it: when the reader would drop a
// line, the first such key is refused and nothing is written. References
// that chain through other posted keys, or through lines kept in the file,
// count with their new values.
TEST_F(AdminRoutes, ConfigSaveThatTheReaderWouldCut) {
  FakeEnv env;
  // k400 is 409600 bytes, k600 614400 and k200 204800. A chain doubles its size at each step:
  // 400K, 800K, 1600K refuses NGRAM_FILE, while 200K, 400K, 800K fits. In "first in file order",
  // 600K doubles to 1200K, so MODEL_FILE is named even though NGRAM_FILE is also over. A file line
  // "$MODEL_FILE$MODEL_FILE" is refused once MODEL_FILE is posted at 600K.
  const std::string k400(400 * 1024, 'g'), k600(600 * 1024, 'm'), k200(200 * 1024, 'g');
  struct Case {
    const char* name;
    std::string file;
    ordered_json values;
    const char* refused;  // the key named in the 400; "" saves
  } cases[] = {
      {"chain of posted keys",
       "TOKENIZER_DIR=/t\n",
       {{"GGUF_FILE", k400}, {"MODEL_FILE", "$GGUF_FILE$GGUF_FILE"}, {"NGRAM_FILE", "$MODEL_FILE$MODEL_FILE"}},
       "NGRAM_FILE"},
      {"chain in braces",
       "TOKENIZER_DIR=/t\n",
       {{"GGUF_FILE", k400}, {"MODEL_FILE", "${GGUF_FILE}${GGUF_FILE}"}, {"NGRAM_FILE", "${MODEL_FILE}${MODEL_FILE}"}},
       "NGRAM_FILE"},
      {"chain over a long file line",
       "MODEL_DIR=" + k400 + "\n",
       {{"MODEL_FILE", "$MODEL_DIR$MODEL_DIR"}, {"NGRAM_FILE", "$MODEL_FILE$MODEL_FILE"}},
       "NGRAM_FILE"},
      {"kept file line meets a posted value",
       "MODEL_FILE=/m.bin\nNGRAM_FILE=\"$MODEL_FILE$MODEL_FILE\"\n",
       {{"MODEL_FILE", k600}},
       "NGRAM_FILE"},
      {"first in file order",
       "TOKENIZER_DIR=/t\n",
       {{"GGUF_FILE", k600}, {"MODEL_FILE", "$GGUF_FILE$GGUF_FILE"}, {"NGRAM_FILE", "$MODEL_FILE"}},
       "MODEL_FILE"},
      {"chain that fits",
       "TOKENIZER_DIR=/t\n",
       {{"GGUF_FILE", k200}, {"MODEL_FILE", "$GGUF_FILE$GGUF_FILE"}, {"NGRAM_FILE", "${MODEL_FILE}$MODEL_FILE"}},
       ""},
      // A line the file already loses is not the save's doing; a posted
      // value that the reader would lose still is.
      {"line dropped before the save",
       "MODEL_DIR=" + k600 + "\nMTP_FILE=$MODEL_DIR$MODEL_DIR\n",
       {{"TOKENIZER_DIR", "/t2"}},
       ""},
      {"posted value dropped before the save",
       "MODEL_DIR=" + k600 + "\nMTP_FILE=\"${MTP_FILE-$MODEL_DIR$MODEL_DIR}\"\n",
       {{"MTP_FILE", "$MODEL_DIR$MODEL_DIR"}},
       "MTP_FILE"},
  };
  for (const Case& c : cases) {
    write_conf(c.file);
    // Clears any backup from the previous case, so the check below sees only this case's writes.
    fs::remove(service_conf_path + ".bak");
    const std::string before = slurp(service_conf_path);
    Reply r = call(handle_admin_config_post, ordered_json({{"values", c.values}}).dump());
    if (*c.refused) {
      EXPECT_EQ(r.status, 400) << c.name;
      EXPECT_EQ(r.body, error_of(std::string("value is too long: ") + c.refused)) << c.name;
      // Compared with == inside EXPECT_TRUE, so a failure does not print megabytes of file text.
      EXPECT_TRUE(slurp(service_conf_path) == before) << c.name;
      EXPECT_FALSE(fs::exists(service_conf_path + ".bak")) << c.name;
      continue;
    }
    EXPECT_EQ(r.status, 200) << c.name << r.body.substr(0, 200);
    ConfMap reread;
    load_service_conf(service_conf_path, reread);
    // The saved file reloads to the very map the handler kept, and every posted key is present in
    // it.
    EXPECT_TRUE(reread == service_conf) << c.name;
    for (const auto& [key, value] : c.values.items()) {
      EXPECT_EQ(reread.count(key), 1u) << c.name << " " << key;
    }
    if (c.values.contains("NGRAM_FILE")) {
      // Only "chain that fits" posts NGRAM_FILE and saves: 4 × 204800 = 819200 bytes after two
      // doublings.
      EXPECT_EQ(reread["NGRAM_FILE"].size(), 4 * k200.size()) << c.name;
    }
  }
}

TEST_F(AdminRoutes, ConfigValueRefusals) {
  FakeEnv env;
  struct Case {
    const char* value;
    const char* refusal;  // "" passes
  } cases[] = {
      {"`id`", "value must not contain '`', '\"' or '$(': TOKENIZER_DIR"},
      {"a\"b", "value must not contain '`', '\"' or '$(': TOKENIZER_DIR"},
      {"$(x)", "value must not contain '`', '\"' or '$(': TOKENIZER_DIR"},
      {"$HOME", "value may only reference service.conf keys: TOKENIZER_DIR"},
      {"${PATH}", "value may only reference service.conf keys: TOKENIZER_DIR"},
      {"${ $TAVRIN_API_ADMIN_KEY", "value may only reference service.conf keys: TOKENIZER_DIR"},
      {"$MODEL_DIR/w.bin", ""},
      {"${MODEL_DIR}/x", ""},
      {"cost $ 5", ""},
      {"${", ""},
      {"a$", ""},
  };
  // Backticks, double quotes and "$(" are refused outright. A $NAME or ${NAME} must name a
  // service.conf key. A "$" not followed by a name, as in "cost $ 5", "${" or "a$", passes as
  // plain text.
  for (const Case& c : cases) {
    ordered_json body = {{"values", {{"TOKENIZER_DIR", c.value}}}};
    Reply r = call(handle_admin_config_post, body.dump());
    if (*c.refusal) {
      EXPECT_EQ(r.status, 400) << c.value;
      EXPECT_EQ(r.body, error_of(c.refusal)) << c.value;
    } else {
      EXPECT_EQ(r.status, 200) << c.value << r.body;
    }
  }
}

TEST_F(AdminRoutes, ConfigPostSaves) {
  // PARALLEL is set but empty in the environment, and the save still lists it under
  // env_overridden.
  FakeEnv env(Vars{{"PARALLEL", ""}});
  write_conf("# start_win: weights=v1\nMODEL_DIR=/m\nMAX_CONTEXT=65536\n");
  const std::string before = slurp(service_conf_path);
  Reply r = call(handle_admin_config_post, R"({"values":{"MAX_CONTEXT":"131072","PARALLEL":"1"}})");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.headers.empty());
  EXPECT_EQ(r.body, std::string(R"({"saved":true,"applied":"next_start","env_overridden":["PARALLEL"],"engine":)") +
                        kEngineStopped + "}");
  // The backup holds the file exactly as it was before this save.
  EXPECT_EQ(slurp(service_conf_path + ".bak"), before);
  EXPECT_NE(call(handle_admin_config_get).body.find(R"("MAX_CONTEXT":"131072")"), std::string::npos);

  // Layouts drop the weight files they do not use and force their own.
  struct Case {
    const char* body;
    const char* want_lines;  // the file after the save, past the untouched lines
  } cases[] = {
      {R"({"values":{"MODEL_FILE":"$MODEL_DIR/a.bin","GGUF_FILE":"/g.gguf"},"weights_ver":"v2"})",
       "# start_win: weights=v2\nMODEL_DIR=/m\nMAX_CONTEXT=\"${MAX_CONTEXT:-131072}\"\nPARALLEL=\"${PARALLEL:-1}\"\n"
       "MODEL_FILE=\"${MODEL_FILE:-$MODEL_DIR/a.bin}\"\nOVERLAY_FILE=\"${OVERLAY_FILE-}\"\n"},
      {R"({"values":{"NGRAM_FILE":"/other.bin","OVERLAY_FILE":"/o.bin"},"weights_ver":"v1"})",
       "# start_win: weights=v1\nMODEL_DIR=/m\nMAX_CONTEXT=\"${MAX_CONTEXT:-131072}\"\nPARALLEL=\"${PARALLEL:-1}\"\n"
       "MODEL_FILE=\"${MODEL_FILE:-$MODEL_DIR/a.bin}\"\nOVERLAY_FILE=\"${OVERLAY_FILE-/o.bin}\"\n"
       "NGRAM_FILE=\"${NGRAM_FILE:-$MODEL_FILE}\"\n"},
      {R"({"values":{"MODEL_FILE":"/x.bin"},"weights_ver":"gguf"})",
       "# start_win: weights=gguf\nMODEL_DIR=/m\nMAX_CONTEXT=\"${MAX_CONTEXT:-131072}\"\nPARALLEL=\"${PARALLEL:-1}\"\n"
       "MODEL_FILE=\"${MODEL_FILE:-$MODEL_DIR/a.bin}\"\nOVERLAY_FILE=\"${OVERLAY_FILE-/o.bin}\"\n"
       "NGRAM_FILE=\"${NGRAM_FILE:-$MODEL_FILE}\"\n"},
      // A marker's text in a value after the marker line: the layout reads as saved.
      {R"({"values":{"TOKENIZER_DIR":"t # start_win: weights=v2"},"weights_ver":"gguf"})",
       "# start_win: weights=gguf\nMODEL_DIR=/m\nMAX_CONTEXT=\"${MAX_CONTEXT:-131072}\"\nPARALLEL=\"${PARALLEL:-1}\"\n"
       "MODEL_FILE=\"${MODEL_FILE:-$MODEL_DIR/a.bin}\"\nOVERLAY_FILE=\"${OVERLAY_FILE-/o.bin}\"\n"
       "NGRAM_FILE=\"${NGRAM_FILE:-$MODEL_FILE}\"\nTOKENIZER_DIR=\"${TOKENIZER_DIR:-t # start_win: weights=v2}\"\n"},
  };
  // Posted keys are written as "${KEY:-value}", so a set environment value wins at start-up.
  // OVERLAY_FILE uses "${KEY-value}", which only an unset variable replaces. v2 drops GGUF_FILE
  // and adds OVERLAY_FILE. v1 writes NGRAM_FILE as $MODEL_FILE whatever was posted. gguf leaves
  // MODEL_FILE's earlier line as it was. Untouched lines keep their place.
  for (const Case& c : cases) {
    EXPECT_EQ(call(handle_admin_config_post, c.body).status, 200) << c.body;
    EXPECT_EQ(slurp(service_conf_path), c.want_lines) << c.body;
  }
  // v1 keeps NGRAM_FILE equal to the model file once the map is reloaded.
  EXPECT_NE(call(handle_admin_config_get).body.find(R"("NGRAM_FILE":"/m/a.bin")"), std::string::npos);

  // A file that cannot be written: 500, and the map stays as it was.
  const ConfMap loaded = service_conf;
  // The old service.conf is a file, so a path below it cannot be written: the handler answers 500
  // naming the path, and the map is not updated.
  service_conf_path = dir + "/service.conf/inner.conf";
  Reply failed = call(handle_admin_config_post, R"({"values":{"MAX_CONTEXT":"4096"}})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, error_of("cannot write " + service_conf_path));
  EXPECT_EQ(service_conf, loaded);
}

}  // namespace
