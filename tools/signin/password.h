#pragma once
#include <optional>
#include <string>

// Reads one line from the terminal with echo off; none without a terminal.
std::optional<std::string> PromptPassword();
