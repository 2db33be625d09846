#pragma once
// Strict reading of a "GEN" line and its image frame headers, as the stand-in
// engine checks what the client sends. Every departure from the exact form is
// a violation; the fields read so far are still returned.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/protocol.h"

namespace fake {

struct GenCheck {
  bool id_ok = false;  // the id could be read (a reply is possible)
  EngineRequest req;   // fields as read; `images` stays empty
  int64_t vimg = 0;    // frames announced by "VIMG"
  std::vector<std::string> violations;
};

// `line` is the received line without its "\n".
GenCheck check_gen_line(std::string_view line);

// Checks one 16-byte frame header against the grid it belongs to (null when
// there is none). Returns the payload length to read, or -1 when the header
// is unusable (the stream cannot be followed any further).
int64_t check_frame_header(const unsigned char* h, const ImageGrid* grid, std::vector<std::string>* violations);

// The request's fields as a JSON object (for records and script rules).
nlohmann::ordered_json gen_fields_json(const GenCheck& g);

}  // namespace fake
