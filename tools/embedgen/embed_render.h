#pragma once
// File-name rules and the exact text of the generated asset include.
#include <string>
#include <vector>

struct AssetFile {
  std::string url;
  std::string name;
  std::string symbol;
  std::string mime;
  std::string data;
};

std::string url_for_file(const std::string& name);
std::string symbol_for_file(const std::string& name);
std::string mime_for_file(const std::string& name);
// Names that cannot be written unescaped into the include.
bool name_is_embeddable(const std::string& name);
// Sorts by url and renders the include.
std::string render_include(std::vector<AssetFile> files);

// The whole tool; messages go to `err`. Returns the exit code.
int embedgen_main(int argc, char** argv, std::string* err);
