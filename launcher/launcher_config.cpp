#include "launcher_config.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "vorn_config_dir.h"
#include "vorn_debug_logfile.h"
#include "vorn_file.h"
#include "vorn_line_reader.h"
#include "vorn_log.h"
#include "vorn_text_buffer.h"
#include "vorn_words.h"
#include "vorn_xml_reader.h"
#include "vorn_xml_writer.h"

const char launcher_version_text[] = "1.098-gtk-rc4";

std::atomic<int> beta_test_mode{0};
char* config_file_version = nullptr;

namespace {

const char kFileName[] = "/launcher.cfg";
const char kRoot[] = "launcher_config";
const char kVersion[] = "launcher_version";
const char kBeta[] = "beta_test_enable";

enum {
    TAG_SIZE = 1000,
    LINE_SIZE = 1000,
    NUMBER_SIZE = 100,
    UNKNOWN_TAGS_LOGGED = 1 // unknown top-level tags named in the log; the rest are counted
};

// The settings file's path; 0 (and `path` unusable) when it does not fit.
int compose_path(vorn_text_buffer* path, const char* dir, const char* suffix)
{
    // The buffer is emptied first because append adds to what is there; the single check at the
    // end covers all the pieces.
    path->clear();
    path->append(dir);
    path->append(kFileName);
    if (suffix)
        path->append(suffix);
    return !path->is_full();
}

// Write the document; 1 when every byte reached the stream without error.
int write_document(vorn_xml_writer* writer, FILE* stream)
{
    char number[NUMBER_SIZE];
    writer->write_tag(kRoot, 1, nullptr);
    writer->write_tag(kVersion, 0, nullptr);
    writer->write_string(launcher_version_text);
    writer->end_tag(kVersion, 0);
    writer->write_tag(kBeta, 0, nullptr);
    snprintf(number, sizeof number, "%d", beta_test_mode.load());
    writer->write_string(number);
    writer->end_tag(kBeta, 0);
    writer->end_tag(kRoot, 1);
    writer->write_newline();
    return !writer->failed && !ferror(stream) && fflush(stream) == 0;
}

} // namespace

void save_system_config_file()
{
    const char* dir = vorn_client_get_config_directory();
    if (!dir) {
        if (vorn_log_level > 0)
            vorn_client_debug_printf("Unable to save system config - no config file directory.\n");
        return;
    }
    vorn_text_buffer path;
    vorn_text_buffer temp;
    // The new content goes to a private temporary file beside the old one
    // and is renamed over it only once it is complete.
    if (!compose_path(&path, dir, nullptr) || !compose_path(&temp, dir, ".XXXXXX")) {
        if (vorn_log_level > 0)
            vorn_client_debug_printf(
                "Unable to save system config - cannot open config file '%s'.\n", path.text);
        return;
    }
    // mkstemp replaces the X's in temp.text with the name it chose, so the later unlink and rename
    // act on the file really created.
    int fd = mkstemp(temp.text);
    FILE* stream = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!stream) {
        // When fdopen fails, the descriptor is still open and the empty file exists; no stream
        // owns them, so both are cleaned up here.
        if (fd >= 0) {
            close(fd);
            unlink(temp.text);
        }
        if (vorn_log_level > 0)
            vorn_client_debug_printf(
                "Unable to save system config - cannot open config file '%s'.\n", path.text);
        return;
    }
    vorn_xml_file_writer* writer = new vorn_xml_file_writer(stream);
    int ok = writer->write_header() > 0;
    if (ok) {
        if (vorn_log_level > 2)
            vorn_client_debug_printf("Saving system config to file '%s'.\n", path.text);
        ok = write_document(writer, stream);
    }
    // The stream is used again below, so deleting the writer must leave it open.
    delete writer;
    // The data must be on disk before the name points at it.
    if (ok)
        ok = fsync(fileno(stream)) == 0;
    // Runs after a failure too, since it also releases the descriptor; an error reported only at
    // closing still counts as a failed save.
    if (fclose(stream) != 0)
        ok = 0;
    if (ok && rename(temp.text, path.text) != 0)
        ok = 0;
    if (!ok) {
        unlink(temp.text);
        if (vorn_log_level > 0)
            vorn_client_debug_printf(
                "Error in save_system_config_file(), unable to write to system config file '%s'.\n",
                path.text);
    }
    fflush(nullptr);
}

void read_launcher_config(vorn_xml_reader* reader)
{
    char tag[TAG_SIZE];
    while (reader->read_tag(tag, sizeof tag)) {
        if (arg_equal(tag, kVersion)) {
            char text[TAG_SIZE];
            text[0] = 0;
            // A refused text (logged by the reader) leaves no version, so
            // the file is written anew.
            int read = reader->read_data(text, sizeof text);
            safe_free(&config_file_version);
            if (read)
                config_file_version = safe_strdup(text);
        } else if (arg_equal(tag, kBeta)) {
            int flag = beta_test_mode;
            reader->read_data(&flag);
            beta_test_mode = flag;
        } else {
            reader->skip_data();
        }
    }
}

void load_system_config_file()
{
    const char* dir = vorn_client_get_config_directory();
    if (!dir) {
        if (vorn_log_level > 0)
            vorn_client_debug_printf("Unable to load system config - no config file directory.\n");
        return;
    }
    vorn_text_buffer path;
    int fits = compose_path(&path, dir, nullptr);
    int rewrite = 0;
    if (vorn_log_level > 2)
        vorn_client_debug_printf(
            "load_system_config_file() - using core config file name '%s'.\n", path.text);
    // A named pipe or another special file standing there must not block
    // the start: it is refused, and the save below replaces it.
    int not_regular = 0;
    FILE* stream = fits ? vorn_open_regular_file(path.text, &not_regular) : nullptr;
    if (!stream) {
        if (vorn_log_level > 0 && not_regular)
            vorn_client_debug_printf(
                "Unable to load system config - config file '%s' is not a regular file.\n", path.text);
        else if (vorn_log_level > 0)
            vorn_client_debug_printf(
                "Unable to load system config - cannot open config file '%s'.\n", path.text);
    } else {
        // An empty file leaves the line empty: a bad header like any other.
        char line[LINE_SIZE];
        line[0] = 0;
        fget_line(stream, line, sizeof line);
        vorn_xml_file_reader* reader = new vorn_xml_file_reader(stream);
        if (!vorn_xml_reader::check_xml_header_string(line)) {
            if (vorn_log_level > 0)
                vorn_client_debug_printf("Warning in load_system_config_file() - bad XML header, bailing.\n");
        } else {
            // The document may go on on the declaration's own line: read
            // on right after its "?>" (the line was read from the start of
            // the file, so its bytes stand at the same offsets).
            const char* close = strstr(line, "?>");
            if (close)
                fseek(stream, (long)(close + 2 - line), SEEK_SET);
            const int flag_before = beta_test_mode;
            char tag[TAG_SIZE];
            int unknown = 0;
            while (reader->read_tag(tag, sizeof tag)) {
                if (arg_equal(tag, kRoot)) {
                    read_launcher_config(reader);
                } else {
                    if (vorn_log_level > 0 && unknown < UNKNOWN_TAGS_LOGGED)
                        vorn_client_debug_printf("load_system_config_file() got unknown tag '%s'\n", tag);
                    unknown++;
                    reader->skip_data();
                }
            }
            if (vorn_log_level > 0 && unknown > UNKNOWN_TAGS_LOGGED)
                vorn_client_debug_printf("load_system_config_file() skipped %d more unknown tags.\n",
                    unknown - UNKNOWN_TAGS_LOGGED);
            if (reader->failed) {
                // The reader gave the document up (it said why): nothing in
                // it is trusted, and it is written anew.
                if (vorn_log_level > 0)
                    vorn_client_debug_printf(
                        "Warning in load_system_config_file() - file refused, using the defaults.\n");
                beta_test_mode = flag_before;
                safe_free(&config_file_version);
            } else if (reader->tag_stack) {
                // Cut short: the elements read whole stand, and the file is
                // written anew.
                if (vorn_log_level > 0)
                    vorn_client_debug_printf("Warning in load_system_config_file() - file ends inside an "
                                             "element, rewriting it.\n");
                rewrite = 1;
            }
        }
        fclose(stream);
        delete reader;
    }
    if (!rewrite && config_file_version && strcmp(config_file_version, launcher_version_text) == 0)
        return;
    save_system_config_file();
}

int get_beta_test_mode()
{
    return beta_test_mode;
}

void set_beta_test_mode(int mode)
{
    int old = beta_test_mode;
    beta_test_mode = mode;
    // The exact numbers are compared, so going from 1 to 2 saves again although both mean "on".
    if (old != mode)
        save_system_config_file();
}

const char* get_config_file_version()
{
    // The pointer stays valid only until the next version element is read, which frees this copy.
    return config_file_version;
}

const char* get_launcher_version()
{
    return launcher_version_text;
}
