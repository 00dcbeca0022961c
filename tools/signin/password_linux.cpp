/*
 * Prompts on the controlling terminal itself, so redirected standard streams do not matter, and
 * keeps echo off while it reads.
 */
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "password.h"

std::optional<std::string> PromptPassword() {
  const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty < 0) return std::nullopt;
  termios old{};
  const bool isTerm = ::tcgetattr(tty, &old) == 0;
  if (isTerm) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(tty, TCSAFLUSH, &quiet);
  }
  (void)!::write(tty, "Password: ", 10);
  std::string line;
  char c;
  while (::read(tty, &c, 1) == 1 && c != '\n') line += c;
  // Terminal settings outlive the process; without this the user's shell would be left with echo
  // off.
  if (isTerm) ::tcsetattr(tty, TCSAFLUSH, &old);
  (void)!::write(tty, "\n", 1);
  ::close(tty);
  return line;
}
