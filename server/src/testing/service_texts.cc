#include "testing/service_texts.h"

namespace test_support {

std::string expected_unit(const std::string& app, const std::string& anchor,
                          const std::string& unit_file) {
  return "[Unit]\n"
         "Description=Tandrel bridge\n"
         "After=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         app +
         "/bin/tandrel-link\n"
         "WorkingDirectory=" +
         app +
         "/store\n"
         "Environment=\"WHATSAPP_DB_DIR=" +
         app +
         "/store\"\n"
         "Environment=\"WHATSAPP_APP_DIR=" +
         app +
         "\"\n"
         "Environment=\"WHATSAPP_ANCHOR=" +
         anchor +
         "\"\n"
         "Environment=\"WHATSAPP_SERVICE_FILE=" +
         unit_file +
         "\"\n"
         "Environment=\"WHATSAPP_LABEL=tandrel-bridge\"\n"
         "Environment=\"WHATSAPP_SERVICE_MANAGER=systemd\"\n"
         "Environment=\"PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin\"\n"
         "Restart=always\n"
         "RestartSec=2\n"
         "StandardOutput=append:" +
         app +
         "/bridge.log\n"
         "StandardError=append:" +
         app +
         "/bridge.log\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

}  // namespace test_support
