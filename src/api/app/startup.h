#pragma once
// main of tavrin-win: resolve the settings, prepare the engine link, listen,
// register the routes and serve (console) or hand over to the tray.
#include <cstdint>
#include <string>

int app_main(int argc, char** argv);

// Shows that start-up failed the way the mode needs (console: wait for a key
// in a console of our own; tray: an error box naming the log).
void report_start_failure();

// Loads the process-wide tokenizer from tokenizer_dir, else (unless
// --tokenizer was given) from workspace_root/data/tokenizer, logging the
// fallback or the warning; sets tokenizer_loaded.
void load_tokenizer(bool tokenizer_given);

// "tavrin-api: N concurrent generation slot(s) (...)" from the current settings.
std::string slots_line();

// Connects the control client, reads INFO into the settings and builds the
// client pool, logging as it goes. Never fails.
void prepare_engine(bool tokenizer_ready);
