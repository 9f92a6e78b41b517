// kalo's command line: the global options, each command with its options
// and what it refuses once the whole line is parsed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands/commands.h"
#include "commands/serve.h"
#include "drives/drive_source.h"
#include "ui/ui_command.h"

namespace host {

// Range options shared by read and image; kept as texts until the drive is
// known.
struct range_texts {
    std::string offset, block, length, count, block_size, partition;
    CLI::Option *offset_opt, *block_opt, *length_opt, *count_opt, *block_size_opt, *partition_opt;

    void add(CLI::App* app);
    // The defaults the help shows: the range starts at 0 and is length long.
    void show_defaults(const char* length);
    range_options get() const;
};

// What the subcommands' arguments fill in.
struct command_options {
    std::uint32_t drive = 0;
    bool list_partitions = false;
    bool list_long = false;
    range_texts read_range;
    bool raw = false;
    CLI::Option* raw_flag = nullptr;
    range_texts image_range;
    image_options image;
    int progress_fd = -1;
    CLI::Option* progress_option = nullptr;
    std::string map_file;
    CLI::Option* map_option = nullptr;
    CLI::Option* retries_option = nullptr;
    map_options map;
    range_texts verify_range;
    verify_options verify;
    int verify_progress_fd = -1;
    CLI::Option* verify_progress_option = nullptr;
    std::string svg;
    CLI::Option* svg_option = nullptr;
    serve_options serve;
    CLI::Option* socket_option = nullptr;
    CLI::Option* port_option = nullptr;
    std::string serve_partition;
    CLI::Option* serve_partition_option = nullptr;
    CLI::Option* listen_option = nullptr;
    std::optional<serve_plan> planned_serve;
    ui::ui_options ui;
    const source_options* source = nullptr;
};

// One subcommand of kalo: its name, its line in the help, the arguments it
// adds to the command line, what it refuses once the whole line is parsed
// (or null) and what it runs.
struct subcommand {
    const char* name;
    const char* description;  // translated when the command line is set up
    void (*set_up)(CLI::App& app, command_options& c);
    void (*check)(const command_options& c, bool json);
    void (*run)(environment& env, command_options& c);
};

struct options {
    source_options source;
    bool json = false;

    const subcommand* command = nullptr;
    command_options arguments;

    // `kalo help [COMMAND]`, which runs no command.
    CLI::App* help_command = nullptr;
    std::string help_topic;
};

using command_parsers = std::vector<std::pair<const subcommand*, CLI::App*>>;

// Adds kalo's options and commands to app, filling in o when it parses;
// of the commands only `only` when it names one.
command_parsers set_up_command_line(CLI::App& app, options& o, const std::string& only = {});

// The plug-in kalo loads: --plugin, or the one built with kalo.
std::string loaded_plugin(const source_options& source);

// After a parse: the command given in o, once its own check passed (bad
// usage throws CLI::ValidationError).
void pick_command(const command_parsers& parsers, options& o);

// The first word of the command line that is neither an option, an
// option's value nor a command; empty when there is none.
std::string unknown_command(int argc, char** argv);

// The command of the line, the only one kalo needs to parse it (help asked
// before it is that command's help too); empty when the line names none.
// Setting up every command's options costs each start more than the
// shortest commands take.
std::string only_command(int argc, char** argv);


}  // namespace host
