/* A small client image for the launcher's tests: prints the arguments it was
 * started with on standard output and, when QM_RECORD_FILE names a file,
 * records there one item a line:
 *   argc=N, argv[i]=..., fd=N (every open descriptor above 2, with what it
 *   points at), cwd=...
 * The file is written aside and renamed, so a reader never sees half of it.
 * It leaves bootname.txt as the launcher wrote it, as a client that crashed
 * before it started well would (the demo's client, qm_demo_client, removes
 * it). Exits with 0. */
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void record_descriptors(FILE* f, int own)
{
    DIR* d = opendir("/proc/self/fd");
    if (!d)
        return;
    int dir_fd = dirfd(d);
    struct dirent* e;
    while ((e = readdir(d)) != NULL) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        int fd = atoi(e->d_name);
        if (fd <= 2 || fd == dir_fd || fd == own)
            continue;
        char link[64], target[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        target[n > 0 ? n : 0] = 0;
        fprintf(f, "fd=%d %s\n", fd, target);
    }
    closedir(d);
}

int main(int argc, char** argv)
{
    printf("Quill Moor demo client started with %d argument%s:\n", argc, argc == 1 ? "" : "s");
    for (int i = 0; i < argc; i++)
        printf("  argv[%d] = '%s'\n", i, argv[i]);
    fflush(stdout);

    const char* out = getenv("QM_RECORD_FILE");
    if (!out || !out[0])
        return 0;
    char tmp[4096];
    snprintf(tmp, sizeof tmp, "%s.part", out);
    FILE* f = fopen(tmp, "w");
    if (!f)
        return 0;
    fprintf(f, "argc=%d\n", argc);
    for (int i = 0; i < argc; i++)
        fprintf(f, "argv[%d]=%s\n", i, argv[i]);
    record_descriptors(f, fileno(f));
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd))
        fprintf(f, "cwd=%s\n", cwd);
    if (fclose(f) == 0)
        rename(tmp, out);
    return 0;
}
