// The engine's complete update run: fetch the server's list, leave out the
// names of the exclude list, and install what differs. Part of
// pelu_file_updater (pelu_file_updater.h).
#include <stdio.h>
#include <string.h>

#include "pelu_file_updater.h"
#include "pelu_remote_list.h"
#include "vorn_line_reader.h"
#include "vorn_log.h"
#include "vorn_text_buffer.h"

// Builds an in-memory list of excluded names from a text file, then runs an update that compares
// each fetched record with it. The list is shared state: update_from_remote reads it through
// is_excluded but does not load it, so load_exclude_manifest_file has to be called first for
// exclusions to apply. Records that are not excluded and that needs_update selects are gathered
// and passed to update_files, whose result becomes the result of the run.
enum { EXCLUDE_LINE_SIZE = 1024 };

static void free_entry_list(pelu_manifest_entry** head)
{
    pelu_manifest_entry* e = *head;
    // The next pointer is read before the delete, since the node's memory is gone afterwards.
    while (e) {
        pelu_manifest_entry* next = e->next;
        e->release();
        delete e;
        e = next;
    }
    *head = nullptr;
}

// Returns the number of names kept, or -1 for a null path or a file that can't be opened. A file
// holding "# old", an empty line and "  a.dat" gives 1, with the name stored as "a.dat".
int pelu_file_updater::read_exclude_file(const char* path)
{
    // The old list goes before the open is tried, so a failed load leaves no exclusions rather
    // than the previous ones.
    free_entry_list(&exclude_list);
    FILE* f = path ? fopen(path, "rbe") : nullptr;
    if (!f)
        return -1;
    // Pointing at the link to fill next keeps file order and needs no special case for the first
    // entry.
    pelu_manifest_entry** tail = &exclude_list;
    int count = 0;
    char line[EXCLUDE_LINE_SIZE];
    while (fget_line(f, line, sizeof line)) {
        const char* p = line;
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p == 0 || *p == '#')
            continue;
        pelu_manifest_entry* e = new pelu_manifest_entry;
        e->clear();
        e->name = safe_strdup(p);
        if (!e->name) {
            delete e;
            continue;
        }
        *tail = e;
        tail = &e->next;
        count++;
    }
    fclose(f);
    return count;
}

int pelu_file_updater::load_exclude_manifest_file(const char* path)
{
    int count = read_exclude_file(path);
    // Only -1 is a failure; a file with no names counts 0 and still reports success.
    if (count < 0)
        return 0;
    if (verbose) {
        char head[256];
        snprintf(head, sizeof head, "Loaded %d entries from current exclude manifest file '", count);
        vorn_text_buffer text;
        text.clear();
        text.append(head);
        text.append(path);
        text.append("'.");
        send_message(text.text);
    }
    return 1;
}

int pelu_file_updater::is_excluded(const pelu_manifest_entry* record)
{
    if (!record || !record->name)
        return 0;
    // Names must match exactly, including case.
    for (const pelu_manifest_entry* e = exclude_list; e; e = e->next) {
        if (e->name && strcmp(e->name, record->name) == 0)
            return 1;
    }
    return 0;
}

// The fetcher calls back with its own user_data, which is the engine; the relay swaps in the
// engine's user_data for the callback.
void pelu_file_updater::remote_list_progress_relay(void* engine, int received, int total)
{
    pelu_file_updater* self = (pelu_file_updater*)engine;
    if (self->file_progress_callback)
        self->file_progress_callback(self->user_data, received, total);
}

pelu_update_result pelu_file_updater::update_from_remote(
    const char* host, const char* root_path, const char* list_name)
{
    if (!manifest_path) {
        send_message("No manifest filename set.");
        return PELU_UPDATE_NO_MANIFEST_FILE;
    }
    if (!temporary_path) {
        send_message("No temporary download filename set.");
        return PELU_UPDATE_NO_TEMP_FILE;
    }
    if (!destination_path) {
        send_message("No destination path set to store downloaded files.");
        return PELU_UPDATE_NO_DESTINATION;
    }

    http_fetch_remote_manifest_data fetcher;
    fetcher.user_data = this;
    fetcher.progress_callback = remote_list_progress_relay;
    vorn_text_buffer url;
    url.clear();
    url.append(root_path);
    url.append("/");
    url.append(list_name);

    // The list comes the way the files do: the port and TLS use of the build.
    if (fetcher.fetch(host, server_port, use_ssl, url.text) == -1) {
        send_named("Error fetching update file '", list_name, "' from remote server, aborting update.");
        return PELU_UPDATE_FETCH_FAILED;
    }
    records_fetched = fetcher.record_count;
    char text[256];
    if (verbose) {
        snprintf(text, sizeof text, "Retrieved %d records from remote server.", records_fetched);
        send_message(text);
    }

    vorn_pointer_vector list;
    list.init();
    // The vector stores pointers to the fetcher's records, so the fetcher must outlive the
    // update_files call.
    for (pelu_manifest_entry* record = fetcher.records; record; record = record->next) {
        // Exclusion is tested first, so an excluded file counts as skipped even when it is already
        // current.
        if (is_excluded(record)) {
            send_named("Skipping file '", record->name, "'.");
            files_skipped++;
        } else if (needs_update(record)) {
            list.push_back(record);
        }
    }

    pelu_update_result result = PELU_UPDATE_OK;
    files_to_update = list.count;
    if (files_to_update == 0) {
        if (verbose)
            send_message("Everything appears to be up to date already.");
    } else {
        if (files_to_update == 1) {
            send_message("One file to update.");
        } else {
            snprintf(text, sizeof text, "%d files to update.", files_to_update);
            send_message(text);
        }
        result = update_files(host, root_path, &list);
    }
    list.dispose();
    return result;
}
