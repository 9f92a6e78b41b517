// kalo: lists, inspects, reads and images disks through the comp plug-in.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "failure.h"
#include "i18n.h"
#include "platform/drives.h"
#include "platform/platform.h"
#include "plugin_host.h"
#include "remote_backend.h"
#include "remote_service.h"

namespace {

using namespace host;

struct options {
    std::string plugin;
    std::string log;
    std::vector<std::string> disks;
    std::vector<std::string> remotes;
    bool json = false;
    int io_timeout = 30;

    std::string command;
    std::uint32_t drive = 0;
    bool raw = false;
    image_options image;
    range_options range;
};

// Range options shared by read and image; kept as texts until the drive is
// known.
struct range_texts {
    std::string offset, block, length, count, block_size;
    CLI::Option *offset_opt, *block_opt, *length_opt, *count_opt, *block_size_opt;

    void add(CLI::App* app) {
        offset_opt = app->add_option("--offset", offset, tr("first byte (units K, M, G, T; 0x hex)"))->type_name("BYTES");
        block_opt = app->add_option("--block", block, tr("first block, in units of --block-size"))->type_name("N");
        offset_opt->excludes(block_opt);
        length_opt = app->add_option("--length", length, tr("number of bytes"))->type_name("BYTES");
        count_opt = app->add_option("--count", count, tr("number of blocks"))->type_name("N");
        length_opt->excludes(count_opt);
        block_size_opt = app->add_option("--block-size", block_size, tr("block size (default: the drive's sector size)"))
                             ->type_name("BYTES");
    }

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

void report(const std::string& message, int code, bool json) {
    std::fprintf(stderr, "kalo: %s\n", message.c_str());
    if (json) print_json(json::object({{"error", message}, {"exit_code", code}}));
}

// The first word of the command line that is neither an option, an
// option's value nor a command; empty when there is none.
std::string unknown_command(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        for (const char* with_value : {"--plugin", "--log", "--disk", "--remote", "--io-timeout"})
            if (a == with_value) {
                ++i;
                a.clear();
            }
        if (a.empty() || a[0] == '-') continue;
        if (a == "list" || a == "layout" || a == "read" || a == "image") return {};
        return a;
    }
    return {};
}

int run(options& o) {
    std::FILE* log = stderr;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> log_file(nullptr, std::fclose);
    if (!o.log.empty()) {
        log_file.reset(std::fopen(o.log.c_str(), "a"));
        if (!log_file)
            throw failure(trf("--log %1%: %2%", o.log, std::error_code(errno, std::generic_category()).message()),
                          exit_usage);
        log = log_file.get();
    }
    if (!o.disks.empty() && !o.remotes.empty())
        throw failure(tr("--disk and --remote cannot be combined: give image files to --remote as well"), exit_usage);
    // Checked without opening: a FIFO would block an open for ever.
    for (const auto& image : o.disks) {
        std::string path = image;
        check_disk_file(path, split_sector_size(path), exit_usage);
    }
    if (!o.disks.empty()) add_disk_images(o.disks);

    host_context context(log);
    std::unique_ptr<remote_publication> publication;
    if (!o.remotes.empty()) {
        backend_options bo;
        bo.io_timeout_ms = o.io_timeout * 1000;
        std::vector<std::shared_ptr<disk_backend>> backends;
        for (const auto& uri : o.remotes) backends.push_back(open_backend(uri, bo));
        publication = std::make_unique<remote_publication>(std::move(backends));
        context.set_remote(publication->cookie());
    }

    int code = 0;
    {
        // The plug-in's objects end before the service they may hold.
        plugin_session session(o.plugin.empty() ? platform::default_plugin_path() : o.plugin, context);
        environment env{session, publication.get(), o.json};
        if (o.command == "list")
            list_command(env);
        else if (o.command == "layout")
            layout_command(env, o.drive);
        else if (o.command == "read")
            read_command(env, o.drive, o.range, o.raw);
        else if (o.command == "image")
            image_command(env, o.drive, o.image);
    }
    publication.reset();
    if (long left = live_com_objects(); left != 0) {
        std::fprintf(stderr, "kalo: %s\n", trf("%1% objects of the remote disk service were not released", left).c_str());
        code = exit_failure;
    }
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    install_user_locale();
    const char* locale_dir = std::getenv("KALO_LOCALEDIR");
    std::string exe_dir = platform::executable_dir();
    open_catalogs(locale_dir ? std::string(locale_dir) : exe_dir + "/../share/locale");

    bool json_wanted = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--json") == 0) json_wanted = true;

    options o;
    CLI::App app{tr("kalo lists, inspects, reads and images disks through the comp plug-in."), "kalo"};
    app.require_subcommand(1, 1);
    app.fallthrough();
    // Paths may start with '/' on every platform: no "/option" forms.
    app.allow_windows_style_options(false);
    std::string notes;
    if (!disk_images_available())
        notes += tr("--disk is not available on this platform: the plug-in reads the machine's own drives "
                    "(\\\\.\\PhysicalDriveN); give image files to --remote.") + "\n";
    if (!nbd_available()) notes += tr("This kalo was built without NBD: --remote takes image files only.") + "\n";
    if (!notes.empty()) {
        notes.pop_back();
        app.footer(notes);
    }
    app.add_option("--plugin", o.plugin, tr("the plug-in library (default: the one built with kalo)"))->type_name("PATH");
    app.add_option("--log", o.log, tr("append the plug-in's log to FILE instead of stderr"))->type_name("FILE");
    app.add_option("--disk", o.disks, tr("serve an image file as a local drive (repeatable; IMAGE@4096 for 4K sectors)"))
        ->type_name("IMAGE");
    app.add_option("--remote", o.remotes,
                   tr("browse disks through the remote disk service: an image path or nbd://, nbds://, nbd+unix:// "
                      "URI (repeatable; drive N is the N-th)"))
        ->type_name("URI");
    app.add_option("--io-timeout", o.io_timeout, tr("seconds to wait for an NBD server before giving up"))
        ->type_name("SECONDS")
        ->check(CLI::Range(1, 86400));
    app.add_flag("--json", o.json, tr("print one JSON document on stdout"));

    auto* list = app.add_subcommand("list", tr("list the drives"));
    auto* layout = app.add_subcommand("layout", tr("show the partition table of drive N"));
    layout->add_option("N", o.drive, tr("drive number, as list shows it"))->required();
    auto* read = app.add_subcommand("read", tr("show bytes of drive N as hex, or write them raw"));
    read->add_option("N", o.drive, tr("drive number, as list shows it"))->required();
    range_texts read_range;
    read_range.add(read);
    auto* raw = read->add_flag("--raw", o.raw, tr("write the bytes themselves to stdout (a file or a pipe)"));
    auto* image = app.add_subcommand("image", tr("copy drive N (or a range of it) to FILE"));
    image->add_option("N", o.drive, tr("drive number, as list shows it"))->required();
    image->add_option("FILE", o.image.file, tr("the image file to write"))->required();
    range_texts image_range;
    image_range.add(image);
    image->add_flag("--force", o.image.force, tr("replace FILE if it exists"));
    image->add_flag("--skip-errors", o.image.skip_errors, tr("fill unreadable sectors with zeros and list them"));
    image->add_flag("--no-progress", o.image.no_progress, tr("no progress bar on the terminal"));
    int progress_fd = -1;
    auto* progress = image->add_option("--progress", progress_fd, tr("write progress lines \"DONE TOTAL\" to descriptor FD"))
                         ->type_name("FD");

    try {
        app.parse(argc, argv);
        if (o.json && raw->count()) throw CLI::ValidationError("--raw", tr("--raw and --json cannot be combined"));
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::string word = unknown_command(argc, argv);
        std::string message = word.empty() ? std::string(e.what())
                                           : trf("unknown command '%1%' (the commands are list, layout, read and image)", word);
        report(message + " " + tr("(see kalo --help)"), exit_usage, json_wanted);
        return exit_usage;
    }
    for (auto* sub : {list, layout, read, image})
        if (sub->parsed()) o.command = sub->get_name();
    if (read->parsed()) o.range = read_range.get();
    if (image->parsed()) {
        o.image.range = image_range.get();
        if (progress->count()) o.image.progress_fd = progress_fd;
    }

    int code;
    try {
        code = run(o);
    } catch (const failure& f) {
        report(f.what(), f.code(), o.json);
        code = f.code();
    } catch (const std::exception& e) {
        report(trf("unexpected error: %1%", e.what()), exit_failure, o.json);
        code = exit_failure;
    }
    close_catalogs();
    return code;
}
