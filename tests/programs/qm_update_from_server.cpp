// links: qm_updater
// Fetch the update server's list and install every file that differs, as
// built: the host, port and TLS choice are the build's defaults
// (QM_UPDATE_SERVER_HOST, QM_UPDATE_SERVER_PORT, QM_UPDATE_USE_HTTPS) unless
// --https asks for verified HTTPS on port 443.
//
//   qm_update_from_server [--https] DESTINATION ROOT_PATH LIST_NAME
//
// Prints the engine's messages, then one line
// "records N updated N download_failures N file_failures N result N".
// Exit status 0 when the list was fetched and nothing failed.
#include <stdio.h>
#include <string.h>

#include <string>

#include "pelu_file_updater.h"
#include "pelu_remote_list.h"
#include "vorn_ssl.h"

static void print_message(void*, const char* text)
{
    printf("%s\n", text);
}

int main(int argc, char** argv)
{
    int port = QM_UPDATE_SERVER_PORT;
    int use_ssl = QM_UPDATE_USE_HTTPS;
    int first = 1;
    if (argc > 1 && strcmp(argv[1], "--https") == 0) {
        port = 443;
        use_ssl = 1;
        first = 2;
    }
    if (argc - first != 3) {
        fprintf(stderr, "usage: %s [--https] DESTINATION ROOT_PATH LIST_NAME\n", argv[0]);
        return 2;
    }
    const char* dest = argv[first];
    const char* root = argv[first + 1];
    const char* list_name = argv[first + 2];
    if (use_ssl && !init_ssl()) {
        fprintf(stderr, "TLS start-up failed\n");
        return 3;
    }
    std::string url = std::string(root) + "/" + list_name;
    http_fetch_remote_manifest_data list;
    int records = list.fetch(QM_UPDATE_SERVER_HOST, port, use_ssl, url.c_str());
    if (records < 0) {
        printf("records -1\n");
        return 1;
    }
    pelu_file_updater u;
    u.server_port = port;
    u.use_ssl = use_ssl;
    u.message_callback = print_message;
    std::string temp = std::string(dest) + "/download.tmp";
    std::string manifest = std::string(dest) + "/update_manifest.lst";
    u.set_destination_path(dest);
    u.set_temporary_file(temp.c_str());
    u.load_manifest_file(manifest.c_str());
    vorn_pointer_vector todo;
    todo.init();
    for (pelu_manifest_entry* e = list.records; e; e = e->next)
        if (u.needs_update(e))
            todo.push_back(e);
    int result = u.update_files(QM_UPDATE_SERVER_HOST, root, &todo);
    todo.dispose();
    printf("records %d updated %d download_failures %d file_failures %d result %d\n", records,
        u.files_updated, u.download_failures, u.file_failures, result);
    return result == 0 && u.download_failures == 0 && u.file_failures == 0 ? 0 : 1;
}
