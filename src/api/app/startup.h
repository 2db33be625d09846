#pragma once
// main of tavrin-win: resolve the settings, prepare the engine link, listen,
// register the routes and serve (console) or hand over to the tray.
#include <cstdint>
#include <string>

int app_main(int argc, char** argv);

// Shows that start-up failed the way the mode needs (console: wait for a key
// in a console of our own; tray: an error box naming the log).
void report_start_failure();

// Token-cache settings from the environment.
struct TokenCacheEnv {
  uint64_t budget = 4194304;
  std::string path = "data/tcache.bin";
  int32_t save_interval_s = 10;
};
TokenCacheEnv read_token_cache_env(TokenCacheEnv current);

// "tavrin-api: N concurrent generation slot(s) (...)" from the current settings.
std::string slots_line();

// Connects the control client, reads INFO into the settings and builds the
// client pool, logging as it goes. Never fails.
void prepare_engine(bool tokenizer_ready);
