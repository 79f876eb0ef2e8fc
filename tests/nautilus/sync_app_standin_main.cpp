// The tests' stand-in sync application as a program, for tests that drive a real
// file manager from a script: it serves com.quorvel.mirvane.clientipc.<uid> and
// takes one JSON command per input line, answering each with one JSON line.
//
//   ["paths", [FOLDER...]]          the synced folders
//   ["status", PATH, ID]            the badge identifier of PATH
//   ["menu", {ITEMS}]               the item dictionary for every path
//   ["hold", SELECTOR] / ["release"]  hang calls of SELECTOR / answer them
//   ["refresh", {PATH: ID}]         calls refreshPaths: on the registered extension
//   ["calls", SELECTOR]             the argument lists of every call of SELECTOR so far
//   ["wait", SELECTOR, COUNT, SECONDS]  true once COUNT calls have arrived, false after SECONDS
//
// The first line it prints is {"registered": true|false}. It ends at the end of its input.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "SyncApplicationStandIn.h"

using platform::NSException;
using platform::Value;

namespace {

Value perform(testsupport::SyncApplicationStandIn& app, const Value& command) {
  if (!command.is_array() || command.empty() || !command[0].is_string())
    throw NSException("a command is a JSON array that starts with its name");
  const std::string name = command[0].get<std::string>();
  auto argument = [&](std::size_t index) -> const Value& {
    if (command.size() <= index) throw NSException(name + " lacks an argument");
    return command[index];
  };
  if (name == "paths") {
    app.setSyncingPaths(argument(1));
  } else if (name == "status") {
    app.setFileStatus(argument(1).get<std::string>(), argument(2));
  } else if (name == "menu") {
    app.setMenu(argument(1));
  } else if (name == "hold") {
    app.holdAnswersOf(argument(1).get<std::string>());
  } else if (name == "release") {
    app.releaseAnswers();
  } else if (name == "refresh") {
    app.callExtension("refreshPaths:", {argument(1)});
  } else if (name == "calls") {
    Value answer = Value::array();
    for (const auto& call : app.callsOf(argument(1).get<std::string>())) answer.push_back(call.arguments);
    return answer;
  } else if (name == "wait") {
    auto timeout = std::chrono::milliseconds(static_cast<long long>(argument(3).get<double>() * 1000));
    return app.waitForCalls(argument(1).get<std::string>(), argument(2).get<std::size_t>(), timeout);
  } else {
    throw NSException(name + " is not a command");
  }
  return Value();
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc > 1) {
    std::string first = argv[1];
    std::fprintf(first == "--help" || first == "-h" ? stdout : stderr,
                 "usage: %s < COMMANDS\n"
                 "A stand-in sync application for tests: serves com.quorvel.mirvane.clientipc.<uid> and takes\n"
                 "one JSON command per line (paths, status, menu, hold, release, refresh, calls, wait).\n",
                 argv[0]);
    return first == "--help" || first == "-h" ? 0 : 2;
  }
  testsupport::SyncApplicationStandIn app;
  std::cout << Value{{"registered", app.registered()}}.dump() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    Value answer;
    Value command = Value::parse(line, nullptr, false);
    try {
      if (command.is_discarded()) throw NSException("the line is not valid JSON");
      answer = perform(app, command);
    } catch (const std::exception& e) {
      answer = Value{{"error", e.what()}};
    }
    std::cout << answer.dump(-1, ' ', false, Value::error_handler_t::replace) << std::endl;
  }
  return 0;
}
