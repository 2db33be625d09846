// ToolCallParser's state machine, open to tests.
#pragma once

#include "prompt/tool_call_parser.h"

struct ToolCallParserInternal {
  // Whether the parser stopped reading: what it holds is not the form.
  static bool stopped(const ToolCallParser& parser) { return parser.state_ == ToolCallParser::State::kMalformed; }
};
