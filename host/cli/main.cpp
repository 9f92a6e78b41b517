// kalo: lists, inspects, reads and images disks through the comp plug-in.
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/failure.h"
#include "base/i18n.h"
#include "base/output.h"
#include "cli/help.h"
#include "cli/option_table.h"
#include "cli/usage_errors.h"
#include "commands/commands.h"
#include "commands/serve.h"
#include "drives/drive_source.h"
#include "imaging/interrupts.h"
#include "platform/platform.h"

namespace {

using namespace host;

// One line on stderr and, for --json, the error document, unless standard
// output is what failed.
void report(const std::string& message, int code, bool json) {
    print_error(message);
    if (!json || output_lost()) return;
    try {
        print_json(json::object({{"error", message}, {"exit_code", code}}));
    } catch (const failure&) {
        // Told on stderr already; the exit code says the rest.
    }
}

// Standard output flushed and closed: output lost at the end fails the run
// that had succeeded so far, with one line.
int finish(int code, bool json) {
    try {
        finish_output();
    } catch (const failure& f) {
        if (code == 0) {
            report(f.what(), exit_failure, json);
            code = exit_failure;
        }
    }
    return code;
}

// The help or version text CLI11 makes, written as every other text of kalo
// is (whole on a Windows console), and the exit code that goes with it.
int print_cli_text(CLI::App& app, const CLI::Error& e) {
    std::ostringstream text, errors;
    int code = app.exit(e, text, errors);
    try {
        out(text.str());
    } catch (const failure& f) {
        report(f.what(), exit_failure, false);
        code = exit_failure;
    }
    return finish(code, false);
}

int run(options& o) {
    o.arguments.source = &o.source;
    drive_source source(o.source, &interrupted);
    int code = 0;
    {
        environment env{source.session(), source.publication(), o.json, !o.source.disks.empty()};
        o.command->run(env, o.arguments);
        code = env.exit_code;
    }
    if (long left = source.close(); left != 0) {
        print_error(trf("%1% objects of the remote disk service were not released", left));
        code = exit_failure;
    }
    // The server opens the drives itself, once kalo has let them go.
    if (code == 0 && o.arguments.planned_serve) run_serve(*o.arguments.planned_serve, o.json);
    return code;
}

// The program's arguments in UTF-8, whatever code page the system gave
// main, with pointers to them as main's argv has them.
struct utf8_command_line {
    std::vector<std::string> arguments;
    std::vector<char*> pointers;

    utf8_command_line(int argc, char** argv) : arguments(platform::utf8_arguments(argc, argv)) {
        for (auto& a : arguments) pointers.push_back(a.data());
        pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(arguments.size()); }
    char** argv() { return pointers.data(); }
};

// The user's locale and the catalogs shipped with kalo: in the same place
// relative to bin/ in the build tree and once installed.
void set_up_translations() {
    install_user_locale();
    const char* locale_dir = std::getenv("KALO_LOCALEDIR");
    open_catalogs(locale_dir ? std::string(locale_dir) : platform::executable_dir() + "/" KALO_LOCALEDIR_FROM_BIN);
}

// Whether --json is anywhere on the line: a line that does not parse still
// gets its error document.
bool json_wanted(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--json") == 0) return true;
    return false;
}

// Text kalo prints and ends with: the help, the version.
int print_and_finish(const std::string& text) {
    try {
        out(text);
    } catch (const failure& f) {
        report(f.what(), exit_failure, false);
        return finish(exit_failure, false);
    }
    return finish(0, false);
}

// Bad usage: its one line (and the error document) and exit code 2.
int usage_error(const std::string& message, bool json) {
    report(message + " " + tr("(see kalo --help)"), exit_usage, json);
    return finish(exit_usage, json);
}

// `kalo help [COMMAND]`: the help asked for, or bad usage for a command
// that does not exist.
int print_help_command(const CLI::App& app, const options& o, bool json) {
    if (std::optional<std::string> text = help_text(app, o.help_topic)) return print_and_finish(*text);
    return usage_error(unknown_command_message(app, o.help_topic), json);
}

// --version, as text or, with --json anywhere on the line, as JSON.
int print_version(const options& o, bool json) {
    if (!json) return print_and_finish(version_text(loaded_plugin(o.source)) + "\n");
    try {
        print_json(version_json(loaded_plugin(o.source)));
    } catch (const failure& f) {
        report(f.what(), exit_failure, false);
        return finish(exit_failure, false);
    }
    return finish(0, true);
}

// Parses the line into o; the exit code when kalo ends here (help, version,
// bad usage), or nothing to go on.
std::optional<int> parse(CLI::App& app, const command_parsers& parsers, options& o, int argc, char** argv) {
    const bool json = json_wanted(argc, argv);
    try {
        app.parse(argc, argv);
        if (o.help_command->parsed()) return print_help_command(app, o, json);
        pick_command(parsers, o);
        return std::nullopt;
    } catch (const CLI::CallForVersion&) {
        return print_version(o, json);
    } catch (const CLI::CallForHelp& e) {
        return print_cli_text(app, e);
    } catch (const CLI::CallForAllHelp& e) {
        return print_cli_text(app, e);
    } catch (const CLI::ParseError& e) {
        std::string word = unknown_command(argc, argv);
        return usage_error(word.empty() ? usage_message(app, e, argc, argv) : unknown_command_message(app, word), json);
    }
}

// Runs the command; every failure becomes its one line and exit code.
int run_reporting(options& o) {
    try {
        return run(o);
    } catch (const failure& f) {
        report(f.what(), f.code(), o.json);
        return f.code();
    } catch (const std::exception& e) {
        report(trf("unexpected error: %1%", e.what()), exit_failure, o.json);
        return exit_failure;
    }
}

}  // namespace

int main(int argc, char** argv) {
    utf8_command_line line(argc, argv);
    set_up_translations();

    options o;
    CLI::App app{tr("kalo lists, inspects, reads and images disks through the comp plug-in."), "kalo"};
    const command_parsers parsers = set_up_command_line(app, o, only_command(line.argc(), line.argv()));
    if (std::optional<int> code = parse(app, parsers, o, line.argc(), line.argv())) return *code;
    const int code = finish(run_reporting(o), o.json);
    close_catalogs();
    return code;
}
