// What kalo tells about itself: the help of kalo and of each command in the
// user's language, with every option's default, `kalo help [COMMAND]`, and
// the version, as text or as a JSON document.
#pragma once

#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

namespace host {

// Before any option is added: the formatter with kalo's translated labels
// and defaults, the help flag and the option and command groups.
void set_up_help(CLI::App& app);

// Once every command is added: the commands' group in the help.
void name_command_group(CLI::App& app);

// The `help [COMMAND]` command; the word it was given is kept in topic.
CLI::App* add_help_command(CLI::App& app, std::string& topic);

// The help of kalo, or of the command named topic; nothing when there is
// no such command.
std::optional<std::string> help_text(const CLI::App& app, const std::string& topic);

// What --version prints: kalo's version and the plug-in it loads, as text
// lines or as the JSON document.
std::string version_text(const std::string& plugin);
nlohmann::ordered_json version_json(const std::string& plugin);

}  // namespace host
