#include "tool/cli/args.h"

#include <cstring>
#include <string_view>

namespace kolm::tool {

namespace {

constexpr std::string_view kSecretFlags[] = {"--password", "--api-key", "--supabase-key"};

}  // namespace

Result<ParsedArgs> ParseArgs(const std::vector<std::string>& args, const std::vector<FlagSpec>& specs) {
  ParsedArgs p;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      p.help = true;
      continue;
    }
    if (a.size() < 3 || a.compare(0, 2, "--") != 0) {
      p.positional.push_back(a);
      continue;
    }
    std::string name = a.substr(2), value;
    bool inline_value = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inline_value = true;
    }
    const FlagSpec* spec = nullptr;
    for (const auto& s : specs)
      if (s.name == name) spec = &s;
    if (!spec) return Error("unbekannte Option --" + name);
    if (!spec->takes_value) {
      if (inline_value) return Error("die Option --" + name + " nimmt keinen Wert");
      p.switches.insert(name);
      continue;
    }
    if (!inline_value) {
      if (i + 1 >= args.size()) return Error("der Option --" + name + " fehlt ihr Wert");
      value = args[++i];
    }
    p.values[name] = value;
  }
  return p;
}

void HideSecretArguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    for (auto flag : kSecretFlags) {
      if (a == flag && i + 1 < argc) {
        std::memset(argv[i + 1], 0, std::strlen(argv[i + 1]));
      } else if (a.size() > flag.size() && a.substr(0, flag.size()) == flag && a[flag.size()] == '=') {
        std::memset(argv[i] + flag.size() + 1, 0, a.size() - flag.size() - 1);
      }
    }
  }
}

}  // namespace kolm::tool
