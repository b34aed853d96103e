#pragma once
// Starting an outside program from one command line, as the daily backup
// starts its archiver: the line is split into arguments by the rules a
// Windows program applies to its own command line (quotes and backslashes),
// never handed to a shell.

#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// The arguments of `command_line`. The first (the program) ends at the
// first blank, or at its closing quote when it starts with one; the others
// follow the quoting rules: blanks and tabs separate arguments outside
// quotes; 2n backslashes before a quote give n backslashes and the quote
// opens or closes a quoted piece, 2n+1 give n backslashes and a literal
// quote; inside quotes "" gives one quote; other backslashes are literal.
std::vector<std::string> SplitCommandLine(std::string_view command_line);

// Where `program` would be started from: a name with a '/' as it is;
// otherwise the first executable file of that name in `folders` and then in
// the folders of PATH. Empty when there is none.
std::string FindProgram(std::string_view program, const std::vector<std::string>& folders = {});

struct TRunResult {
  bool started = false;
  // The process's exit status (0 to 255), or 128 + the signal that ended it.
  int exit_status = -1;
  std::string error;  // why it could not be started
};

// Starts the command line as a new process and waits until it has ended.
// The process gets a process group of its own, this process's environment
// and folder, standard input and output on /dev/null, this process's
// standard error, and no other descriptor. The program (the first
// argument) is looked for as FindProgram does, `program_folders` first.
TRunResult RunAndWait(std::string_view command_line,
                      const std::vector<std::string>& program_folders = {});

}  // namespace velmora
