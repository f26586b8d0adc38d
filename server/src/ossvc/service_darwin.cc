// The launchd backend: a per-user agent in the user's GUI domain, defined by a property
// list in ~/Library/LaunchAgents and driven by `launchctl`.
#include <plist/plist.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ossvc/labels.h"
#include "ossvc/select.h"
#include "sys/files.h"
#include "sys/text.h"

namespace fs = std::filesystem;

namespace ossvc {
namespace {

const char* const LABEL = LAUNCHD_LABEL;
const char* const _PATH = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
const char* const _WHERE = "a launchd property list";

// The poll after bootout: launchd removes a booted-out job asynchronously and ignores a
// bootstrap of a label it is still removing.
const int _POLL_ATTEMPTS = 40;
const double _POLL_INTERVAL = 0.25;

struct PlistFree {
  void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using Plist = std::unique_ptr<void, PlistFree>;

fs::path _data_dir(const sys::Sys& s) {
  return sys::home_dir(s) / "Library" / "Application Support" / "tandrel";
}

fs::path _service_file(const sys::Sys& s) {
  return sys::home_dir(s) / "Library" / "LaunchAgents" / (std::string(LABEL) + ".plist");
}

// libplist writes strings as they are: a control character or a byte that is not UTF-8
// would make a file that launchd cannot parse.
plist_t _string(std::string_view what, const std::string& value) {
  sys::check_plain_text(_WHERE, what, value);
  return plist_new_string(value.c_str());
}

Plist _desired(const fs::path& program, const Env& env, const fs::path& working_dir,
               const fs::path& log_path) {
  // Inserting in key order is what makes libplist write the keys sorted.
  std::map<std::string, plist_t> items;
  auto add = [&](const std::string& key, plist_t value) { items[key] = value; };
  auto free_all = [&] {
    for (auto& [key, value] : items) plist_free(value);
  };
  try {
    std::map<std::string, std::string> environment(env.begin(), env.end());
    environment["PATH"] = _PATH;
    plist_t vars = plist_new_dict();
    add("EnvironmentVariables", vars);
    for (const auto& [name, value] : environment) {
      sys::check_plain_text(_WHERE, "the environment variable name", name);
      plist_dict_set_item(vars, name.c_str(), _string("EnvironmentVariables " + name, value));
    }
    plist_t args = plist_new_array();
    add("ProgramArguments", args);
    plist_array_append_item(args, _string("ProgramArguments", program.string()));
    add("Label", plist_new_string(LABEL));
    add("WorkingDirectory", _string("WorkingDirectory", working_dir.string()));
    add("RunAtLoad", plist_new_bool(1));
    add("KeepAlive", plist_new_bool(1));
    add("StandardOutPath", _string("StandardOutPath", log_path.string()));
    add("StandardErrorPath", _string("StandardErrorPath", log_path.string()));
  } catch (...) {
    free_all();
    throw;
  }
  Plist dict(plist_new_dict());
  for (auto& [key, value] : items) plist_dict_set_item(dict.get(), key.c_str(), value);
  return dict;
}

std::string _string_val(plist_t node) {
  char* raw = nullptr;
  plist_get_string_val(node, &raw);
  std::string value = raw ? raw : "";
  std::free(raw);
  return value;
}

// Equality as values: the same keys with equal values, in any order.
bool _equal(plist_t a, plist_t b) {
  plist_type type = plist_get_node_type(a);
  if (type != plist_get_node_type(b)) return false;
  switch (type) {
    case PLIST_DICT: {
      if (plist_dict_get_size(a) != plist_dict_get_size(b)) return false;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(a, &it);
      bool same = true;
      for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(a, it, &key, &value);
        if (value == nullptr) {
          std::free(key);
          break;
        }
        plist_t other = plist_dict_get_item(b, key);
        std::free(key);
        if (other == nullptr || !_equal(value, other)) {
          same = false;
          break;
        }
      }
      std::free(it);
      return same;
    }
    case PLIST_ARRAY: {
      uint32_t n = plist_array_get_size(a);
      if (n != plist_array_get_size(b)) return false;
      for (uint32_t i = 0; i < n; ++i) {
        if (!_equal(plist_array_get_item(a, i), plist_array_get_item(b, i))) return false;
      }
      return true;
    }
    case PLIST_STRING:
      return _string_val(a) == _string_val(b);
    case PLIST_BOOLEAN: {
      uint8_t x = 0, y = 0;
      plist_get_bool_val(a, &x);
      plist_get_bool_val(b, &y);
      return (x != 0) == (y != 0);
    }
    default:
      return plist_compare_node_value(a, b) != 0;
  }
}

// The definition on disk, XML or binary; nothing when it is missing or does not parse.
Plist _current(const fs::path& file) {
  sys::Expected<std::string> content = sys::read_file(file);
  if (!content || content->empty() || content->size() > UINT32_MAX) return nullptr;
  plist_t parsed = nullptr;
  plist_from_memory(content->data(), static_cast<uint32_t>(content->size()), &parsed);
  return Plist(parsed);
}

std::string _xml(plist_t dict) {
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(dict, &xml, &length);
  if (xml == nullptr) throw std::runtime_error("cannot write the launchd property list");
  std::string text(xml, length);
  plist_to_xml_free(xml);
  return text;
}

bool _install_service(const sys::Sys& s, const fs::path& program, const Env& env,
                      const fs::path& working_dir, const fs::path& log_path) {
  Plist desired = _desired(program, env, working_dir, log_path);
  fs::path file = _service_file(s);
  Plist current = _current(file);
  if (current && _equal(current.get(), desired.get())) return false;
  sys::or_throw(sys::make_dirs(file.parent_path(), 0755));
  sys::or_throw(sys::write_file_replacing(file, _xml(desired.get()), 0644));
  return true;
}

// The exit status of a launchctl run, its output discarded. Throws only when launchctl
// cannot be started.
int _launchctl(const sys::Sys& s, std::vector<std::string> args) {
  args.insert(args.begin(), "launchctl");
  return s.run(args).status;
}

bool _service_loaded(const sys::Sys& s) {
  try {
    return _launchctl(s, {"list", LABEL}) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

void _reload_service(const sys::Sys& s) {
  std::string domain = "gui/" + std::to_string(s.user_id());
  std::string target = domain + "/" + LABEL;
  // A loaded job is restarted in place: booting it out and in again would race with
  // launchd's asynchronous removal. The restart keeps the definition launchd holds.
  if (_service_loaded(s) && _launchctl(s, {"kickstart", "-k", target}) == 0) return;
  _launchctl(s, {"bootout", target});
  for (int i = 0; i < _POLL_ATTEMPTS; ++i) {
    if (!_service_loaded(s)) break;
    s.sleep(_POLL_INTERVAL);
  }
  _launchctl(s, {"bootstrap", domain, _service_file(s).string()});
}

void _dequarantine(const sys::Sys& s, const fs::path& path) {
  // A file without the mark makes xattr fail; that is fine.
  s.run({"xattr", "-dr", "com.apple.quarantine", path.string()});
}

}  // namespace

Backend launchd_backend() {
  return Backend{
      .LABEL = LABEL,
      .MANAGER = "launchd",
      .bridge_exe_name = "tandrel-link",
      .data_dir = _data_dir,
      .service_file = _service_file,
      .dequarantine = _dequarantine,
      .install_service = _install_service,
      .service_loaded = _service_loaded,
      .reload_service = _reload_service,
  };
}

}  // namespace ossvc
