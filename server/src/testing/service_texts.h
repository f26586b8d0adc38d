#pragma once
// For tests: the service definitions the backends write, spelled out whole, for the tests of
// the backends and of the bootstrap that installs through them.
#include <string>

namespace test_support {

// The systemd user unit for a bridge installed under `app` (app/bin/tandrel-link run in
// app/store, logging to app/bridge.log) with the environment the bootstrap passes: the
// store, the application directory, `anchor`, the unit's own path and the label.
std::string expected_unit(const std::string& app, const std::string& anchor,
                          const std::string& unit_file);

}  // namespace test_support
