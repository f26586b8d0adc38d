#pragma once
// The bridge run as a plain process, where no service manager answers: what the server
// writes (the definition, in place of a unit file) and what `tandrel-link process` reads
// to start, stop and look for it. Both programs read the format from here.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ossvc {

// The name the service manager goes by in the bridge's environment (WHATSAPP_SERVICE_MANAGER)
// and in whatsapp_status.
inline constexpr char PROCESS_MANAGER[] = "process";

struct ProcessDefinition {
  std::filesystem::path program;
  std::filesystem::path working_dir;
  std::filesystem::path log_path;  // standard output and error are appended to it
  std::filesystem::path pid_file;  // the running bridge's process id
  // The whole environment of the bridge, in this order; nothing else is inherited.
  std::vector<std::pair<std::string, std::string>> env;
};

inline nlohmann::ordered_json process_definition_json(const ProcessDefinition& d) {
  nlohmann::ordered_json env = nlohmann::ordered_json::array();
  for (const auto& [name, value] : d.env) env.push_back({name, value});
  return {{"program", d.program.string()},
          {"working_directory", d.working_dir.string()},
          {"log", d.log_path.string()},
          {"pid_file", d.pid_file.string()},
          {"environment", env}};
}

// Nothing when `text` is not a definition with every member: absolute paths, and an
// environment of [name, value] pairs of text.
inline std::optional<ProcessDefinition> parse_process_definition(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  ProcessDefinition d;
  for (auto [key, field] :
       {std::pair{"program", &d.program}, std::pair{"working_directory", &d.working_dir},
        std::pair{"log", &d.log_path}, std::pair{"pid_file", &d.pid_file}}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
    if (!field->is_absolute()) return std::nullopt;
  }
  auto env = j.find("environment");
  if (env == j.end() || !env->is_array()) return std::nullopt;
  for (const auto& pair : *env) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      return std::nullopt;
    }
    d.env.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return d;
}

}  // namespace ossvc
