/*
 * Runs embedgen, prints its collected messages to stderr, returns its code.
 */
#include <cstdio>
#include <string>

#include "embed_render.h"

int main(int argc, char** argv) {
  std::string messages;
  int rc = embedgen_main(argc, argv, &messages);
  std::fputs(messages.c_str(), stderr);
  return rc;
}
