// qv_test_server: the test database server as a program of its own.
//
//   qv_test_server [--port N] [--user NAME] [--database NAME[:TABLE,TABLE...]]...
//                  [--folder NAME=PATH]... [--server-version N] [--no-version]
//
// --folder answers the cursor requests on database NAME from the tables in
// the folder PATH, through a local session of the engine, and runs the SQL
// statements on it. --server-version (the version times 10000, 30900 for
// 3.09) decides the layouts, among them where a SELECT's result is handed
// over: with the execute's reply before 3.09, with the prepare's from 3.09.
//
// The login's password comes from the environment variable
// QV_TEST_SERVER_PASSWORD, never from the command line. The server prints
// "port N" once it listens and serves until its standard input closes.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "tools/test_server/TestDatabaseServer.h"

namespace {

// A whole decimal number within [low, high], or false.
bool ParseNumber(const char* text, long long low, long long high, long long& value) {
  errno = 0;
  char* end = nullptr;
  value = std::strtoll(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && value >= low && value <= high;
}

}  // namespace

int main(int argc, char** argv) {
  TTestServerOptions options;
  uint16_t port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    long long number = 0;
    if (arg == "--port" && hasValue) {
      if (!ParseNumber(argv[++i], 0, 65535, number)) {
        std::cerr << "--port wants a number from 0 to 65535\n";
        return 2;
      }
      port = uint16_t(number);
    } else if (arg == "--user" && hasValue) {
      options.user = argv[++i];
    } else if (arg == "--server-version" && hasValue) {
      // Fixed-point with four decimals: 3.09 is 30900.
      if (!ParseNumber(argv[++i], 1, 999999, number)) {
        std::cerr << "--server-version wants the version times 10000, such as 30900 for 3.09\n";
        return 2;
      }
      options.version = number;
    } else if (arg == "--no-version") {
      options.sendVersion = false;
    } else if (arg == "--database" && hasValue) {
      std::string entry = argv[++i];
      const size_t colon = entry.find(':');
      auto& tables = options.databases[entry.substr(0, colon)];
      for (size_t at = colon; at != std::string::npos && at < entry.size();) {
        const size_t comma = entry.find(',', at + 1);
        tables.insert(entry.substr(at + 1, comma == std::string::npos ? std::string::npos : comma - at - 1));
        at = comma;
      }
    } else if (arg == "--folder" && hasValue) {
      const std::string entry = argv[++i];
      const size_t equals = entry.find('=');
      if (equals == std::string::npos || equals == 0 || equals + 1 == entry.size()) {
        std::cerr << "--folder wants NAME=PATH\n";
        return 2;
      }
      std::string path = entry.substr(equals + 1);
      if (path.back() != '/') path += '/';
      options.folders[entry.substr(0, equals)] = path;
    } else {
      std::cerr << "unknown argument: " << arg << "\n";
      return 2;
    }
  }
  if (const char* password = std::getenv("QV_TEST_SERVER_PASSWORD")) options.password = password;
  try {
    TTestDatabaseServer server(options);
    server.Listen(port);
    server.Start();
    std::cout << "port " << server.Port() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server.Stop();
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
