#include "testing/store_dir.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "store/location.h"

namespace test_support {

ScopedStoreDir::ScopedStoreDir(const std::string& dir) : previous_(store::STORE_DIR()) {
  store::set_store_dir(dir);
}

ScopedStoreDir::~ScopedStoreDir() { store::set_store_dir(previous_); }

StoreDir::StoreDir() : scope_(dir_.path().string()) {}

void StoreDir::write_runtime(const std::string& content) const {
  std::string tmp = path() + "/runtime.json.tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
  }
  std::filesystem::rename(tmp, path() + "/runtime.json");
}

void StoreDir::publish(int port, const std::string& token) const {
  nlohmann::ordered_json doc{{"port", port}};
  if (!token.empty()) doc["token"] = token;
  write_runtime(doc.dump());
}

}  // namespace test_support
