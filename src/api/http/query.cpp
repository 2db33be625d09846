/*
 * Decodes URL query strings into a name-to-value map, reading '+' as a space before
 * percent-decoding each name and value.
 */
#include "http/query.h"

#include "http/io.h"

namespace http {

std::string url_decode(const std::string& s) {
  // A literal '+' is a space; "%2B" still decodes to '+'.
  std::string spaced = s;
  for (char& c : spaced)
    if (c == '+') c = ' ';
  return percent_decode(spaced);
}

// For "a=1&b&&a=2+3" the result is {a: "2 3", b: ""}: the empty piece between the two '&' is
// skipped, and the second a overwrites the first.
std::map<std::string, std::string> parse_query(const std::string& query) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (true) {
    size_t amp = query.find('&', pos);
    std::string piece = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      if (eq == std::string::npos) out[url_decode(piece)] = "";
      else out[url_decode(piece.substr(0, eq))] = url_decode(piece.substr(eq + 1));
    }
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out;
}

}  // namespace http
