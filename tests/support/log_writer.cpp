// An instance of the control center reduced to its log, for the tests of
// several instances sharing one log file. Commands on standard input, one a
// line, each answered with "done" on standard output once it is through:
//
//   open              opens the log as the start-up does
//                     ($LOCALAPPDATA/Vantorel/logs/vantorel.log)
//   log <tag> <n>     logs the entries "<tag> 0" to "<tag> <n - 1>", each
//                     padded with dots to about 100 bytes in the file, as
//                     the program's threads do
//   write <tag> <n>   the same, then waits until they are in the file
//   flush             waits until the entries logged are in the file
//   ring              prints the lines the diagnostics view shows, newest
//                     first
//
// It ends as the program does when its standard input ends.

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "logging.h"

int main() {
  for (std::string command; std::getline(std::cin, command);) {
    std::istringstream words(command);
    std::string verb;
    words >> verb;
    if (verb == "open") {
      if (auto failure = open_log()) std::cerr << failure->folder << ": " << failure->error << '\n';
    } else if (verb == "log" || verb == "write") {
      std::string tag;
      int count = 0;
      words >> tag >> count;
      for (int i = 0; i < count; ++i) {
        const std::string message = tag + " " + std::to_string(i) + " ";
        log_line(message + std::string(message.size() < 72 ? 72 - message.size() : 0, '.'));
      }
      if (verb == "write") flush_log();
    } else if (verb == "flush") {
      flush_log();
    } else if (verb == "ring") {
      std::cout << log_snapshot() << '\n';
    }
    std::cout << "done" << std::endl;
  }
  finish_log();
  return 0;
}
