// Stand-in for the tray application until it exists: serves on the calling
// thread, so a tray-mode start still answers HTTP.
#include "app/tray.h"

int run_tray(http::Server& server, const TrayContext&) {
  server.run();
  return 1;
}
