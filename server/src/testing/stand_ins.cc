#include "testing/stand_ins.h"

namespace test_support {
namespace {

std::string _file_name(const std::string& program) {
  size_t slash = program.rfind('/');
  return slash == std::string::npos ? program : program.substr(slash + 1);
}

std::string _key(const std::vector<std::string>& argv) {
  std::string key = argv.empty() ? "" : _file_name(argv[0]);
  for (size_t i = 1; i < argv.size(); ++i) {
    if (!argv[i].empty() && argv[i][0] == '-') continue;
    return key + "-" + argv[i];
  }
  return key;
}

}  // namespace

StandIns::StandIns(Recorder& rec) : rec_(rec) {
  rec_.run = [this](const std::vector<std::string>& argv) { return _run(argv); };
}

sys::ProcResult StandIns::_run(const std::vector<std::string>& argv) {
  sys::ProcResult r;
  r.status = 0;
  auto it = answers_.find(_key(argv));
  if (it == answers_.end()) return r;
  Answer& a = it->second;
  r.out = a.out;
  r.err = a.err;
  if (!a.statuses.empty()) {
    r.status = a.statuses.front();
    if (a.statuses.size() > 1) a.statuses.erase(a.statuses.begin());
  }
  return r;
}

void StandIns::answer(const std::string& key, const std::vector<int>& statuses,
                      const std::string& out, const std::string& err) {
  answers_[key] = Answer{statuses, out, err};
}

std::vector<std::string> StandIns::calls() const {
  std::vector<std::string> lines;
  for (const auto& argv : rec_.runs) {
    std::string line = argv.empty() ? "" : _file_name(argv[0]);
    for (size_t i = 1; i < argv.size(); ++i) line += " " + argv[i];
    lines.push_back(line);
  }
  return lines;
}

void StandIns::clear_calls() { rec_.runs.clear(); }

}  // namespace test_support
