#pragma once
// The guard of the POST admin routes.
#include "http/types.h"

// True when the request may use a guarded route: an Origin header, when
// present, names the Host; then the key in "Authorization: Bearer <key>" or
// X-Admin-Key (compared in constant time), or, with no key configured, a
// loopback peer (127.0.0.0/8) whose Host header names a loopback host
// ("localhost", 127.0.0.0/8 or "[::1]", any port, ASCII case ignored).
bool check_admin_key(const http::Request& req);
// The guarded handlers' first step: raises the 401 refusal unless
// check_admin_key passes.
void require_admin_key(const http::Request& req);
