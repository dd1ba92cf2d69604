// Writes the TVNP dissector: copies the Lua template and puts the module's
// own tables where it says "-- @TABLES@": command names and result codes
// with their texts, so that the dissector names exactly what the firmware
// knows. Run at build time: tvnp_tables TEMPLATE OUTPUT.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "base/ResultCodes.h"
#include "protocol/TvnpCommands.h"

namespace {

// A Lua string literal.
std::string lua(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string tables() {
  std::ostringstream out;
  out << "local command_names = {\n";
  for (uint32_t id = 0; id <= 0xFFFF; ++id) {
    const std::string_view name = tavik::tvcid::commandName(static_cast<uint16_t>(id));
    if (!name.empty()) out << "  [" << id << "] = " << lua(std::string(name)) << ",\n";
  }
  out << "}\n\nlocal result_texts = {\n";
  auto add = [&](uint32_t code) {
    const char* text = tavik::resultTableText(code);
    if (text == nullptr) return;
    char key[16];
    std::snprintf(key, sizeof key, "0x%08X", code);
    out << "  [" << key << "] = " << lua(text) << ",\n";
  };
  add(0);
  add(0xFFFFFFFF);
  // Every specific code lies in the first 4096 above 0x80000000.
  for (uint32_t code = 0x80000000; code < 0x80001000; ++code) add(code);
  out << "}\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tvnp_tables TEMPLATE OUTPUT\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::fprintf(stderr, "tvnp_tables: cannot read %s\n", argv[1]);
    return 1;
  }
  std::ostringstream result;
  std::string line;
  bool placed = false;
  while (std::getline(in, line)) {
    if (line == "-- @TABLES@") {
      result << tables();
      placed = true;
    } else {
      result << line << "\n";
    }
  }
  if (!placed) {
    std::fprintf(stderr, "tvnp_tables: %s has no -- @TABLES@ line\n", argv[1]);
    return 1;
  }
  std::ofstream out(argv[2]);
  out << result.str();
  return out ? 0 : 1;
}
