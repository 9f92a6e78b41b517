// The line kalo says about a command line it cannot take: CLI11's own
// messages in the user's language, with the option or command the user
// probably meant when a word was misspelt.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

namespace host {

// The message for e, CLI11's refusal of the line argv. app is kalo's whole
// command line, whose options and commands are the candidates for a word
// it does not know.
std::string usage_message(const CLI::App& app, const CLI::ParseError& e, int argc, char** argv);

// "unknown command 'word'", the commands there are and the one word
// probably meant.
std::string unknown_command_message(const CLI::App& app, const std::string& word);

// CLI11's message put in the user's language; text that is none of the
// forms CLI11 writes comes back as it is.
std::string translated_parse_error(const std::string& text);

}  // namespace host
