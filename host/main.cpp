// kalo: lists, inspects, reads and images disks through the comp plug-in.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "drive_source.h"
#include "failure.h"
#include "i18n.h"
#include "output.h"
#include "platform/drives.h"
#include "platform/platform.h"
#include "plugin_host.h"
#include "remote_backend.h"
#include "remote_service.h"
#include "serve_command.h"

namespace {

using namespace host;

// Range options shared by read and image; kept as texts until the drive is
// known.
struct range_texts {
    std::string offset, block, length, count, block_size;
    // Set by add, so get may be called only after it. After the parse, their count() tells whether
    // the user gave the option.
    CLI::Option *offset_opt, *block_opt, *length_opt, *count_opt, *block_size_opt;

    void add(CLI::App* app) {
        offset_opt = app->add_option("--offset", offset, tr("first byte (units K, M, G, T; 0x hex)"))->type_name("BYTES");
        block_opt = app->add_option("--block", block, tr("first block, in units of --block-size"))->type_name("N");
        // The parser refuses a line with both, so at most one of the two ever reaches get; the
        // same goes for --length and --count.
        offset_opt->excludes(block_opt);
        length_opt = app->add_option("--length", length, tr("number of bytes"))->type_name("BYTES");
        count_opt = app->add_option("--count", count, tr("number of blocks"))->type_name("N");
        length_opt->excludes(count_opt);
        block_size_opt = app->add_option("--block-size", block_size, tr("block size (default: the drive's sector size)"))
                             ->type_name("BYTES");
    }

    // Copies only what was given, so that an explicit "--offset 0" stays distinct from no
    // --offset. The texts are not checked or converted here.
    range_options get() const {
        range_options r;
        if (offset_opt->count()) r.offset = offset;
        if (block_opt->count()) r.block = block;
        if (length_opt->count()) r.length = length;
        if (count_opt->count()) r.count = count;
        if (block_size_opt->count()) r.block_size = block_size;
        return r;
    }
};

// What the subcommands' arguments fill in.
struct command_options {
    // Shared by the subcommands that take a drive number. That works because main lets exactly one
    // subcommand through.
    std::uint32_t drive = 0;
    range_texts read_range;
    bool raw = false;
    // The option pointers in this struct stay null until the set_up of the subcommand that owns
    // them has run; main runs every set_up before it parses.
    CLI::Option* raw_flag = nullptr;
    range_texts image_range;
    image_options image;
    int progress_fd = -1;
    CLI::Option* progress_option = nullptr;
    std::string map_file;
    CLI::Option* map_option = nullptr;
    CLI::Option* retries_option = nullptr;
    map_options map;
    std::string svg;
    CLI::Option* svg_option = nullptr;
    serve_options serve;
    // Filled by the run function of serve, which only plans; run() carries the plan out after the
    // drive source is closed.
    std::optional<serve_plan> planned_serve;
    // Null while the line is parsed and checked; run() points it at the global options before any
    // command runs.
    const source_options* source = nullptr;
};

// One subcommand of kalo: its name, its line in the help, the arguments it
// adds to the command line, what it refuses once the whole line is parsed
// (or null) and what it runs.
struct subcommand {
    const char* name;
    const char* description;  // translated when the command line is set up
    // Called for each subcommand before the parse, whichever one the user wants, so it may only
    // declare options and bind them to fields of c.
    void (*set_up)(CLI::App& app, command_options& c);
    // Called only for the chosen subcommand, after the parse. It refuses by throwing a CLI11
    // error, which main reports as a usage error.
    void (*check)(const command_options& c, bool json);
    void (*run)(environment& env, command_options& c);
};

void add_drive_number(CLI::App& app, command_options& c) {
    app.add_option("N", c.drive, tr("drive number, as list shows it"))->required();
}

void set_up_read(CLI::App& app, command_options& c) {
    add_drive_number(app, c);
    c.read_range.add(&app);
    c.raw_flag = app.add_flag("--raw", c.raw, tr("write the bytes themselves to stdout (a file or a pipe)"));
}

void check_read(const command_options& c, bool json) {
    // Both want standard output: one for bare bytes, the other for a single JSON document.
    if (json && c.raw_flag->count()) throw CLI::ValidationError("--raw", tr("--raw and --json cannot be combined"));
}

void set_up_image(CLI::App& app, command_options& c) {
    add_drive_number(app, c);
    app.add_option("FILE", c.image.file, tr("the image file to write"))->required();
    c.image_range.add(&app);
    app.add_flag("--force", c.image.force, tr("replace FILE if it exists"));
    app.add_flag("--skip-errors", c.image.skip_errors, tr("fill unreadable sectors with zeros and list them"));
    app.add_flag("--no-progress", c.image.no_progress, tr("no progress bar on the terminal"));
    c.progress_option = app.add_option("--progress", c.progress_fd,
                                       tr("write progress lines \"DONE TOTAL\" to descriptor FD"))
                            ->type_name("FD");
    c.map_option = app.add_option("--map", c.map_file,
                                  tr("rescue into FILE in place, keeping GNU ddrescue's mapfile MAPFILE; an "
                                     "existing MAPFILE resumes"))
                       ->type_name("MAPFILE");
    // default_str changes only what the help shows. Without --hash, c.image.hashes keeps the value
    // image_options gave it, so the two have to agree.
    app.add_option("--hash", c.image.hashes, tr("the hashes: sha256, sha1, md5, comma-separated, or none"))
        ->type_name("LIST")
        ->default_str("sha256");
    c.retries_option =
        app.add_option("--retries", c.image.retries,
                       tr("passes over the bad sectors after scraping (with --map or --skip-errors)"))
            ->type_name("N")
            ->check(CLI::Range(0u, 1000u));
}

void check_image(const command_options& c, bool) {
    if (c.map_option->count() && c.image.skip_errors)
        throw CLI::ValidationError("--map", tr("--map and --skip-errors cannot be combined: a rescue leaves what it "
                                               "cannot read for a later run"));
    // "image 0 out.img --retries 3" is refused here, while adding --map or --skip-errors makes it
    // valid. "--retries 0" alone is refused as well, since what counts is that the option was
    // given, not its value.
    if (c.retries_option->count() && !c.map_option->count() && !c.image.skip_errors)
        throw CLI::ValidationError("--retries", tr("--retries goes with --map or --skip-errors: without them the first "
                                                   "bad sector ends the copy"));
}

// Moves the parsed values into image_options just before the run. The descriptor and the mapfile
// are passed on only when their options were given, so the -1 and the empty text that stand for
// "none" here do not reach image_command.
void run_image(environment& env, command_options& c) {
    c.image.range = c.image_range.get();
    if (c.progress_option->count()) c.image.progress_fd = c.progress_fd;
    if (c.map_option->count()) c.image.map = c.map_file;
    image_command(env, c.drive, c.image);
}

void set_up_map(CLI::App& app, command_options& c) {
    app.add_option("MAPFILE", c.map.file, tr("a mapfile of kalo image --map or GNU ddrescue"))->required();
    c.svg_option = app.add_option("--svg", c.svg, tr("also write the picture as SVG to OUT"))->type_name("OUT");
}

void run_map(environment& env, command_options& c) {
    if (c.svg_option->count()) c.map.svg = c.svg;
    map_command(env, c.map);
}

// The one list of commands: main builds the parsers from it in this order, and unknown_command
// looks names up in it. The message for an unknown command spells the names out itself, so a new
// entry has to be added there too. The lambdas capture nothing, as they must to become plain
// function pointers.
const subcommand subcommands[] = {
    {"list", N_("list the drives"), [](CLI::App&, command_options&) {}, nullptr,
     [](environment& env, command_options&) { list_command(env); }},
    {"layout", N_("show the partition table of drive N"), add_drive_number, nullptr,
     [](environment& env, command_options& c) { layout_command(env, c.drive); }},
    {"read", N_("show bytes of drive N as hex, or write them raw"), set_up_read, check_read,
     [](environment& env, command_options& c) { read_command(env, c.drive, c.read_range.get(), c.raw); }},
    {"image", N_("copy drive N (or a range of it) to FILE"), set_up_image, check_image, run_image},
    {"map", N_("draw a rescue's mapfile: what was copied, what is bad"), set_up_map, nullptr, run_map},
    {"serve", N_("export drive N read-only over NBD (nbdkit) until stopped"),
     [](CLI::App& app, command_options& c) { set_up_serve(app, c.drive, c.serve); },
     [](const command_options& c, bool) { check_serve(c.serve); },
     [](environment& env, command_options& c) { c.planned_serve = plan_serve(env, c.drive, c.serve, *c.source); }},
};

struct options {
    // CLI11 keeps references to these fields from set-up until the parse, so the object must stay
    // where it is during that time.
    source_options source;
    bool json = false;

    // Null until the parse has succeeded; main reaches run() only after setting it.
    const subcommand* command = nullptr;
    command_options arguments;
};

// One line on stderr and, for --json, the error document, unless standard
// output is what failed.
void report(const std::string& message, int code, bool json) {
    // Goes first, so the user is told even when printing the JSON document fails.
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
        // A run that had failed already keeps its own code and gets no second message.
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
    // For help and version CLI11 writes to the first stream; collecting it in a string lets out()
    // write it in one go.
    int code = app.exit(e, text, errors);
    try {
        out(text.str());
    } catch (const failure& f) {
        report(f.what(), exit_failure, false);
        code = exit_failure;
    }
    return finish(code, false);
}

// The first word of the command line that is neither an option, an
// option's value nor a command; empty when there is none.
std::string unknown_command(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // These are the global options that take a value. One missing from this list would have
        // its value taken for a command: in "--disk a.img lst" both "--disk" and "a.img" are
        // skipped, and "lst" is returned.
        for (const char* with_value : {"--plugin", "--log", "--disk", "--remote", "--io-timeout", "--connections"})
            if (a == with_value) {
                ++i;
                a.clear();
            }
        // The joined form "--log=FILE" starts with a dash and carries its value with it, so it is
        // skipped here without a further step.
        if (a.empty() || a[0] == '-') continue;
        // A known command means the error lies elsewhere on the line, so the empty answer makes
        // main show the parser's own message.
        for (const auto& command : subcommands)
            if (a == command.name) return {};
        return a;
    }
    return {};
}

int run(options& o) {
    o.arguments.source = &o.source;
    drive_source source(o.source, &interrupted);
    int code = 0;
    {
        // The environment lives only in this block: it is gone before source.close() below ends
        // what it was made from. Its exit code is copied out first.
        environment env{source.session(), source.publication(), o.json, !o.source.disks.empty()};
        o.command->run(env, o.arguments);
        code = env.exit_code;
    }
    // Leftover objects turn even a successful run into a failure, and so also keep a planned
    // server from starting.
    if (long left = source.close(); left != 0) {
        print_error(trf("%1% objects of the remote disk service were not released", left));
        code = exit_failure;
    }
    // The server opens the drives itself, once kalo has let them go.
    if (code == 0 && o.arguments.planned_serve) run_serve(*o.arguments.planned_serve, o.json);
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    // UTF-8 from here on, whatever code page the system gave main.
    std::vector<std::string> arguments = platform::utf8_arguments(argc, argv);
    // These point into the strings of arguments, which must therefore be neither changed nor moved
    // while argv is in use. The null at the end is what C expects of argv; argc does not count it.
    std::vector<char*> argument_pointers;
    for (auto& a : arguments) argument_pointers.push_back(a.data());
    argument_pointers.push_back(nullptr);
    argc = static_cast<int>(arguments.size());
    argv = argument_pointers.data();

    // The locale and the catalogs have to be ready before the first tr() below, since the help
    // texts are translated as the options are declared.
    install_user_locale();
    const char* locale_dir = std::getenv("KALO_LOCALEDIR");
    std::string exe_dir = platform::executable_dir();
    // The same place relative to bin/ in the build tree and once installed.
    open_catalogs(locale_dir ? std::string(locale_dir) : exe_dir + "/" KALO_LOCALEDIR_FROM_BIN);

    // Looked for by hand because a parse that fails may not have set o.json yet, and the usage
    // error still has to come out as JSON when it was asked for.
    bool json_wanted = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--json") == 0) json_wanted = true;

    // Declared before app, which holds references to its fields, so it is also destroyed after
    // app.
    options o;
    CLI::App app{tr("kalo lists, inspects, reads and images disks through the comp plug-in."), "kalo"};
    app.require_subcommand(1, 1);
    // Lets global options follow the subcommand, as in "kalo list --json". Subcommands inherit
    // this and the next setting when they are created, so both must come before add_subcommand.
    app.fallthrough();
    // Paths may start with '/' on every platform: no "/option" forms.
    app.allow_windows_style_options(false);
    std::string notes;
    if (!disk_images_available())
        notes += tr("--disk is not available on this platform: the plug-in reads the machine's own drives "
                    "(\\\\.\\PhysicalDriveN); give image files to --remote.") + "\n";
    if (!nbd_available()) notes += tr("This kalo was built without NBD: --remote takes image files only.") + "\n";
    if (!notes.empty()) {
        // Each note ends in a newline; the last one is dropped.
        notes.pop_back();
        app.footer(notes);
    }
    app.add_option("--plugin", o.source.plugin, tr("the plug-in library (default: the one built with kalo)"))->type_name("PATH");
    app.add_option("--log", o.source.log, tr("append the plug-in's log to FILE instead of stderr"))->type_name("FILE");
    app.add_option("--disk", o.source.disks, tr("serve an image file as a local drive (repeatable; IMAGE@4096 for 4K sectors)"))
        ->type_name("IMAGE");
    app.add_option("--remote", o.source.remotes,
                   tr("browse disks through the remote disk service: an image path or nbd://, nbds://, nbd+unix:// "
                      "URI (repeatable; drive N is the N-th)"))
        ->type_name("URI");
    app.add_option("--io-timeout", o.source.io_timeout, tr("seconds to wait for an NBD server before giving up"))
        ->type_name("SECONDS")
        ->check(CLI::Range(1, 86400));
    app.add_option("--connections", o.source.connections,
                   tr("the most connections to an NBD server that allows several (multi-conn)"))
        ->type_name("N")
        ->check(CLI::Range(1, 16));
    app.add_flag("--json", o.json, tr("print one JSON document on stdout"));
    // A callback rather than a ready text: o.source.plugin is still empty here and is filled only
    // by the parse, so a --plugin on the same line can be named.
    app.set_version_flag(
        "--version",
        [&o] {
            return "kalo " KALO_VERSION "\n" +
                   trf("plug-in: %1%", o.source.plugin.empty() ? platform::default_plugin_path() : o.source.plugin);
        },
        tr("print kalo's version and the plug-in it loads, then exit"));

    // Pairs each table entry with its parser, to find after the parse which one was used.
    std::vector<std::pair<const subcommand*, CLI::App*>> parsers;
    for (const auto& command : subcommands) {
        CLI::App* sub = app.add_subcommand(command.name, tr(command.description));
        command.set_up(*sub, o.arguments);
        parsers.emplace_back(&command, sub);
    }

    try {
        // Throws for help and version as well as for mistakes. In CLI11 those are also kinds of
        // ParseError, so their handlers must stand before that one or they would be reported as
        // usage errors.
        app.parse(argc, argv);
        for (const auto& [command, sub] : parsers)
            if (sub->parsed()) {
                o.command = command;
                // Inside the try block, so that a refusal by check takes the same way out as an
                // error of the parser.
                if (command->check) command->check(o.arguments, o.json);
            }
    } catch (const CLI::CallForVersion& e) {
        return print_cli_text(app, e);
    } catch (const CLI::CallForHelp& e) {
        return print_cli_text(app, e);
    } catch (const CLI::CallForAllHelp& e) {
        return print_cli_text(app, e);
    } catch (const CLI::ParseError& e) {
        std::string word = unknown_command(argc, argv);
        // A mistyped command is named outright, as the parser's own message may be about something
        // else, such as a missing subcommand.
        std::string message = word.empty() ? std::string(e.what())
                                           : trf("unknown command '%1%' (the commands are list, layout, read, image, map and serve)", word);
        report(message + " " + tr("(see kalo --help)"), exit_usage, json_wanted);
        return finish(exit_usage, json_wanted);
    }
    int code;
    try {
        code = run(o);
    } catch (const failure& f) {
        report(f.what(), f.code(), o.json);
        // A failure brings its own exit code, such as 130 for a comparison stopped by SIGINT; any
        // other exception gives exit_failure.
        code = f.code();
    } catch (const std::exception& e) {
        report(trf("unexpected error: %1%", e.what()), exit_failure, o.json);
        code = exit_failure;
    }
    // Output still in the buffer can fail to be written here, which turns a code of 0 into a
    // failure. The catalogs are closed only afterwards, as finish may still have a message to
    // print.
    code = finish(code, o.json);
    close_catalogs();
    return code;
}
