#include "cli/option_table.h"

#include "base/i18n.h"
#include "cli/help.h"
#include "drives/disk_images.h"
#include "imaging/image_job.h"
#include "platform/platform.h"
#include "remote/remote_backend.h"

namespace host {

namespace {

CLI::Option* add_partition_option(CLI::App* app, std::string& partition) {
    return app
        ->add_option("--partition", partition,
                     tr("only this partition: its number as layout shows it, or Linux's name (p5); --offset and "
                        "--block count from its start"))
        ->type_name("N");
}

}  // namespace

void range_texts::add(CLI::App* app) {
    offset_opt = app->add_option("--offset", offset, tr("first byte (units K, M, G, T; 0x hex)"))->type_name("BYTES");
    block_opt = app->add_option("--block", block, tr("first block, in units of --block-size"))->type_name("N");
    offset_opt->excludes(block_opt);
    length_opt = app->add_option("--length", length, tr("number of bytes"))->type_name("BYTES");
    count_opt = app->add_option("--count", count, tr("number of blocks"))->type_name("N");
    length_opt->excludes(count_opt);
    block_size_opt = app->add_option("--block-size", block_size, tr("block size (default: the drive's sector size)"))
                         ->type_name("BYTES");
    partition_opt = add_partition_option(app, partition);
}


void range_texts::show_defaults(const char* length) {
    offset_opt->default_str("0");
    block_opt->default_str("0");
    length_opt->default_str(tr(length));
    partition_opt->default_str(tr("the whole drive"));
}

range_options range_texts::get() const {
    range_options r;
    if (offset_opt->count()) r.offset = offset;
    if (block_opt->count()) r.block = block;
    if (length_opt->count()) r.length = length;
    if (count_opt->count()) r.count = count;
    if (block_size_opt->count()) r.block_size = block_size;
    if (partition_opt->count()) r.partition = partition;
    return r;
}

namespace {

void add_drive_number(CLI::App& app, command_options& c) {
    app.add_option("N", c.drive, tr("drive number, as list shows it"))->required();
}

void set_up_list(CLI::App& app, command_options& c) {
    app.add_flag("--partitions", c.list_partitions,
                 tr("also each drive's partitions with their file systems (type, label, UUID)"));
    app.add_flag("--long,-l", c.list_long,
                 tr("also each drive's model, transport, removable, read-only and rotational flags and mount points"));
}

void set_up_layout(CLI::App& app, command_options& c) {
    add_drive_number(app, c);
    app.footer(tr("Partition numbers: # is Windows' number (the primary partitions, then the logical drives, from 1); "
                  "Linux names the MBR's slots p1 to p4 and the logical drives p5, p6 ... in their chain's order, a "
                  "GPT's partitions by their place in its table (p1 ...), and /dev/sda5 is partition p5 of /dev/sda. "
                  "--partition takes either."));
}

void set_up_read(CLI::App& app, command_options& c) {
    add_drive_number(app, c);
    c.read_range.add(&app);
    c.read_range.show_defaults(N_("one block"));
    c.raw_flag = app.add_flag("--raw", c.raw, tr("write the bytes themselves to stdout (a file or a pipe)"));
}

void check_read(const command_options& c, bool json) {
    if (json && c.raw_flag->count()) throw CLI::ValidationError("--raw", tr("--raw and --json cannot be combined"));
}

void set_up_image(CLI::App& app, command_options& c) {
    add_drive_number(app, c);
    app.add_option("FILE", c.image.file, tr("the image file to write, or - for standard output"))->required();
    c.image_range.add(&app);
    c.image_range.show_defaults(N_("to the end of the drive or partition"));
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
    app.add_option("--hash", c.image.hashes, tr("the hashes: sha256, sha1, md5, comma-separated, or none"))
        ->type_name("LIST")
        ->default_str("sha256");
    c.retries_option =
        app.add_option("--retries", c.image.retries,
                       tr("passes over the bad sectors after scraping (with --map or --skip-errors)"))
            ->type_name("N")
            ->check(CLI::Range(0u, 1000u))
            ->capture_default_str();
    app.add_flag("--sparse", c.image.sparse,
                 tr("leave holes in FILE for blocks of zeros (the hashes still cover every byte)"));
}

// FILE "-": the copy goes to standard output, which cannot be sought.
void check_image_to_stdout(const command_options& c) {
    if (c.image.file != standard_output_name) return;
    if (c.map_option->count())
        throw CLI::ValidationError("--map", tr("--map rescues into a file in place, which standard output is not: "
                                               "give a FILE"));
    if (c.image.skip_errors)
        throw CLI::ValidationError("--skip-errors", tr("--skip-errors fills in what could not be read afterwards, "
                                                       "which standard output cannot take: give a FILE"));
    if (c.image.sparse)
        throw CLI::ValidationError("--sparse", tr("--sparse leaves holes in a file; standard output has none: give "
                                                  "a FILE"));
}

void check_image(const command_options& c, bool) {
    check_image_to_stdout(c);
    if (c.map_option->count() && c.image.skip_errors)
        throw CLI::ValidationError("--map", tr("--map and --skip-errors cannot be combined: a rescue leaves what it "
                                               "cannot read for a later run"));
    if (c.retries_option->count() && !c.map_option->count() && !c.image.skip_errors)
        throw CLI::ValidationError("--retries", tr("--retries goes with --map or --skip-errors: without them the first "
                                                   "bad sector ends the copy"));
}

void run_image(environment& env, command_options& c) {
    c.image.range = c.image_range.get();
    if (c.progress_option->count()) c.image.progress_fd = c.progress_fd;
    if (c.map_option->count()) c.image.map = c.map_file;
    image_command(env, c.drive, c.image);
}

void set_up_verify(CLI::App& app, command_options& c) {
    add_drive_number(app, c);
    app.add_option("FILE", c.verify.file, tr("the image file to compare with, or - for standard input"))->required();
    c.verify_range.add(&app);
    app.add_flag("--no-progress", c.verify.no_progress, tr("no progress bar on the terminal"));
    c.verify_progress_option = app.add_option("--progress", c.verify_progress_fd,
                                              tr("write progress lines \"DONE TOTAL\" to descriptor FD"))
                                   ->type_name("FD");
    app.footer(tr("Exit status: 0 when the drive (or the range) and FILE are equal, 3 when they differ (a byte, or "
                  "their lengths), 1 when either cannot be read, 2 for bad usage."));
}

void run_verify(environment& env, command_options& c) {
    c.verify.range = c.verify_range.get();
    if (c.verify_progress_option->count()) c.verify.progress_fd = c.verify_progress_fd;
    verify_command(env, c.drive, c.verify);
}

void set_up_map(CLI::App& app, command_options& c) {
    app.add_option("MAPFILE", c.map.file, tr("a mapfile of kalo image --map or GNU ddrescue"))->required();
    c.svg_option = app.add_option("--svg", c.svg, tr("also write the picture as SVG to OUT"))->type_name("OUT");
    app.add_flag("--force", c.map.force, tr("replace OUT if it exists"));
}

void run_map(environment& env, command_options& c) {
    if (c.svg_option->count()) c.map.svg = c.svg;
    map_command(env, c.map);
}

void set_up_serve(CLI::App& app, command_options& c) {
    add_drive_number(app, c);
    serve_options& o = c.serve;
    c.socket_option = app.add_option("--socket", o.socket, tr("serve on this Unix socket"))->type_name("PATH");
    c.port_option = app.add_option("--port", o.port, tr("serve on this TCP port, on the loopback address unless --listen says otherwise"))
                        ->type_name("PORT")
                        ->check(CLI::Range(1, 65535));
    c.socket_option->excludes(c.port_option);
    c.listen_option = app.add_option("--listen", o.listen,
                                     tr("with --port, listen on ADDRESS instead of localhost (0.0.0.0 or :: for every "
                                        "address; without TLS anyone who reaches it reads the drive)"))
                          ->type_name("ADDRESS");
    c.listen_option->excludes(c.socket_option);
    app.add_option("--export-name", o.export_name, tr("the name clients ask for (default: the empty name)"))
        ->type_name("NAME");
    auto* psk = app.add_option("--tls-psk", o.tls_psk, tr("require TLS with the pre-shared keys in FILE"))
                    ->type_name("FILE");
    auto* certificates =
        app.add_option("--tls-certificates", o.tls_certificates, tr("require TLS with the certificates in DIR"))
            ->type_name("DIR");
    psk->excludes(certificates);
    c.serve_partition_option =
        app.add_option("--partition", c.serve_partition,
                       tr("export only this partition: its number as layout shows it, or Linux's name (p5)"))
            ->type_name("N");
}

void check_serve(const command_options& c, bool) {
    if (!c.socket_option->count() && !c.port_option->count())
        throw CLI::ValidationError(tr("serve needs --socket PATH or --port PORT"));
    if (c.socket_option->count() && c.serve.socket.empty()) throw CLI::ValidationError(tr("--socket needs a path"));
    if (c.listen_option->count() && !c.port_option->count())
        throw CLI::ValidationError("--listen", tr("--listen goes with --port: a Unix socket has no address"));
    if (c.listen_option->count() && !valid_listen_address(c.serve.listen))
        throw CLI::ValidationError("--listen", trf("--listen %1%: not an IP address or host name", c.serve.listen));
    if (c.serve.export_name.size() > export_name_limit)
        throw CLI::ValidationError(trf("--export-name holds at most %1% bytes", export_name_limit));
}

void run_serve_plan(environment& env, command_options& c) {
    if (c.serve_partition_option->count()) c.serve.partition = c.serve_partition;
    c.planned_serve = plan_serve(env, c.drive, c.serve, *c.source);
}

void set_up_ui(CLI::App& app, command_options& c) {
    app.add_option("--port", c.ui.port, tr("serve the page on this TCP port (default: one the system picks)"))
        ->type_name("PORT")
        ->check(CLI::Range(0, 65535));
    app.add_option("--listen", c.ui.listen,
                   tr("serve the page on this IP address of the machine (default: 127.0.0.1, this machine only)"))
        ->type_name("ADDRESS");
    app.add_option("--jobs-dir", c.ui.jobs_dir,
                   tr("let the page start images and rescues that write into this folder (default: the page only reads)"))
        ->type_name("DIR");
}

void run_ui(environment& env, command_options& c) {
    c.ui.json = env.json;
    ui::ui_command(env.session, env.remote, c.ui);
}

const subcommand subcommands[] = {
    {"list", N_("list the drives"), set_up_list, nullptr,
     [](environment& env, command_options& c) { list_command(env, c.list_partitions, c.list_long); }},
    {"layout", N_("show the partition table of drive N"), set_up_layout, nullptr,
     [](environment& env, command_options& c) { layout_command(env, c.drive); }},
    {"read", N_("show bytes of drive N as hex, or write them raw"), set_up_read, check_read,
     [](environment& env, command_options& c) { read_command(env, c.drive, c.read_range.get(), c.raw); }},
    {"image", N_("copy drive N (or a range of it) to FILE"), set_up_image, check_image, run_image},
    {"map", N_("draw a rescue's mapfile: what was copied, what is bad"), set_up_map, nullptr, run_map},
    {"serve", N_("export drive N read-only over NBD (nbdkit) until stopped"),
     set_up_serve, check_serve, run_serve_plan},
    {"ui", N_("show the drives' tree, partitions and sectors in a browser until stopped"), set_up_ui, nullptr, run_ui},
    {"verify", N_("compare drive N (or a range of it) with an image FILE"), set_up_verify, nullptr, run_verify},
    {"info", N_("show what drive N is: model, serial number, firmware, bus, sector sizes, SMART"), add_drive_number,
     nullptr, [](environment& env, command_options& c) { info_command(env, c.drive); }},
};

// The notes below the help: what this build of kalo cannot do.
void add_footer(CLI::App& app) {
    std::string notes;
    if (!disk_images_available())
        notes += tr("--disk is not available on this platform: the plug-in reads the machine's own drives "
                    "(\\\\.\\PhysicalDriveN); give image files to --remote.") + "\n";
    if (!nbd_available()) notes += tr("This kalo was built without NBD: --remote takes image files only.") + "\n";
    if (!notes.empty()) {
        notes.pop_back();
        app.footer(notes);
    }
}

void add_global_options(CLI::App& app, options& o) {
    app.add_option("--plugin", o.source.plugin, tr("the plug-in library (default: the one built with kalo)"))->type_name("PATH");
    app.add_option("--log", o.source.log, tr("append the plug-in's log to FILE instead of stderr"))->type_name("FILE");
    app.add_flag("--verbose", o.source.verbose,
                 tr("print each line of the plug-in's log on stderr (default: one warning for each kind of line)"));
    app.add_option("--disk", o.source.disks, tr("serve an image file as a local drive (repeatable; IMAGE@4096 for 4K sectors)"))
        ->type_name("IMAGE");
    app.add_option("--remote", o.source.remotes,
                   tr("browse disks through the remote disk service: an image path or nbd://, nbds://, nbd+unix:// "
                      "URI (repeatable; drive N is the N-th)"))
        ->type_name("URI");
    app.add_option("--io-timeout", o.source.io_timeout, tr("seconds to wait for an NBD server before giving up"))
        ->type_name("SECONDS")
        ->check(CLI::Range(1, 86400))
        ->capture_default_str();
    app.add_option("--connections", o.source.connections,
                   tr("the most connections to an NBD server that allows several (multi-conn)"))
        ->type_name("N")
        ->check(CLI::Range(1, 16))
        ->capture_default_str();
    app.add_flag("--json", o.json, tr("print one JSON document on stdout"));
    app.set_version_flag(
        "-V,--version", [&o] { return version_text(loaded_plugin(o.source)); },
        tr("print kalo's version and the plug-in it loads, then exit"));

}

}  // namespace

std::string loaded_plugin(const source_options& source) {
    return source.plugin.empty() ? platform::default_plugin_path() : source.plugin;
}

command_parsers set_up_command_line(CLI::App& app, options& o, const std::string& only) {
    set_up_help(app);
    app.require_subcommand(1, 1);
    app.fallthrough();
    // Paths may start with '/' on every platform: no "/option" forms.
    app.allow_windows_style_options(false);
    add_footer(app);
    add_global_options(app, o);
    command_parsers parsers;
    for (const auto& command : subcommands) {
        if (!only.empty() && only != command.name) continue;
        CLI::App* sub = app.add_subcommand(command.name, tr(command.description));
        command.set_up(*sub, o.arguments);
        parsers.emplace_back(&command, sub);
    }
    o.help_command = add_help_command(app, o.help_topic);
    name_command_group(app);
    return parsers;
}

void pick_command(const command_parsers& parsers, options& o) {
    for (const auto& [command, sub] : parsers)
        if (sub->parsed()) {
            o.command = command;
            if (command->check) command->check(o.arguments, o.json);
        }
}

std::string command_word(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        for (const char* with_value : {"--plugin", "--log", "--disk", "--remote", "--io-timeout", "--connections"})
            if (a == with_value) {
                ++i;
                a.clear();
            }
        if (!a.empty() && a[0] != '-') return a;
    }
    return {};
}

std::string unknown_command(int argc, char** argv) {
    std::string word = command_word(argc, argv);
    for (const auto& command : subcommands)
        if (word == command.name) return {};
    if (word == "help") return {};
    return word;
}

std::string only_command(int argc, char** argv) {
    const std::string word = command_word(argc, argv);
    for (const auto& command : subcommands)
        if (word == command.name) return word;
    return {};
}

}  // namespace host
