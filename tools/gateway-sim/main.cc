// qevopay-gateway: a gateway simulator for trying the client library and its services.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "gateway.h"
#include "options.h"
#include "server.h"
#include "system.h"

namespace {

using qevopay::gateway_sim::Gateway;
using qevopay::gateway_sim::GatewayConfig;
using qevopay::gateway_sim::Options;
using qevopay::gateway_sim::ParseOptions;
using qevopay::gateway_sim::PrepareForStopRequests;
using qevopay::gateway_sim::RequestLogFile;
using qevopay::gateway_sim::Server;
using qevopay::gateway_sim::ServerOptions;
using qevopay::gateway_sim::StopRequested;

int Run(const Options& options) {
  PrepareForStopRequests();

  GatewayConfig config;
  config.merchants = options.merchants;
  config.prepay_paid_after = options.prepay_paid_after;
  config.ascii_json = options.ascii_json;
  Gateway gateway(std::move(config));

  ServerOptions server_options;
  server_options.hold = std::chrono::seconds(options.hold_seconds);
  if (!options.quiet) {
    server_options.request_log = [](std::string_view line) { std::cout << line << std::endl; };
  }
  // Opened before the simulator listens: a path it must not write stops it at the start.
  RequestLogFile request_log;
  if (!options.request_log.empty()) {
    std::string error;
    if (!request_log.Open(options.request_log, error)) {
      std::cerr << "qevopay-gateway: cannot write request log " << options.request_log << ": "
                << error << "\n";
      return 2;
    }
    // Written line by line, so that a test can read what was sent while the simulator runs.
    server_options.request_record = [&request_log](std::string_view record) {
      request_log.Append(record);
    };
  }
  Server server(gateway, std::move(server_options));
  int port = server.Bind(options.host, options.port);
  if (port < 0) {
    std::cerr << "qevopay-gateway: cannot listen on " << options.host << ":" << options.port
              << " (the port is in use or the address is not available here)\n";
    return 1;
  }
  // An IPv6 address stands in brackets in a URL.
  const bool bracket = options.host.find(':') != std::string::npos;
  std::cout << "listening on http://" << (bracket ? "[" : "") << options.host
            << (bracket ? "]" : "") << ":" << port << std::endl;

  std::atomic<bool> served_ok{true};
  std::atomic<bool> done{false};
  std::thread serving([&] {
    served_ok = server.Serve();
    done = true;
  });
  while (!done) {
    if (StopRequested(std::chrono::milliseconds(100))) break;
  }
  server.Stop();
  serving.join();
  if (!served_ok) {
    std::cerr << "qevopay-gateway: serving on " << options.host << ":" << port << " failed\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    auto parsed = ParseOptions(argc, argv);
    // The order decides what wins: help, then version, then a parse error. If help is set along
    // with an error, the usage is printed and the exit code is 0.
    if (parsed.options.help) {
      std::cout << qevopay::gateway_sim::UsageText();
      return 0;
    }
    if (parsed.options.version) {
      std::cout << "qevopay-gateway " QEVOPAY_GATEWAY_VERSION "\n";
      return 0;
    }
    if (!parsed.error.empty()) {
      std::cerr << "qevopay-gateway: " << parsed.error << "\n"
                << "Try 'qevopay-gateway --help'.\n";
      return 2;
    }
    return Run(parsed.options);
  } catch (const std::exception& error) {
    std::cerr << "qevopay-gateway: " << error.what() << "\n";
    return 1;
  }
}
