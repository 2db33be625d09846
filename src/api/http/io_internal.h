// Settings of the event-stream writer open to tests.
#pragma once

namespace http {

// The interval of the batched client check (kClientCheckIntervalMs).
void set_client_check_interval_for_test(int ms);

}  // namespace http
