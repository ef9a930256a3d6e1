/* The demo's game client. It prints the arguments it was started with on
 * standard output and then does what every game client owes the launcher's
 * crash detection: once it has started well, it removes bootname.txt from the
 * launcher's configuration folder, the folder that holds executables/, where
 * this image lies. A client that crashes before that leaves the file, and the
 * next start of the launcher passes over its image while an older one exists.
 * The file is only removed while it still names this image, so a boot written
 * there since by another launcher is kept. The demo client has nothing more
 * to start than its lines of output, so it has started well once they are
 * out. Exits with 0; a failure to find or remove the file is printed. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* Cut the last "/" component off `path` in place; returns that component, or
 * NULL when there is none to cut. */
static char* cut_last_component(char* path)
{
    char* slash = strrchr(path, '/');
    if (!slash || slash == path)
        return NULL;
    *slash = 0;
    return slash + 1;
}

/* The name of the image the launcher booted last, from the first line of
 * `path`, into `name` (at most `size` - 1 bytes). 1 when read. */
static int read_boot_name(const char* path, char* name, size_t size)
{
    FILE* f = fopen(path, "r");
    if (!f)
        return 0;
    int got = fgets(name, (int)size, f) != NULL;
    fclose(f);
    if (got)
        name[strcspn(name, "\n")] = 0;
    return got;
}

/* Clear the crash detection for this image; prints what it did. */
static void clear_crash_detection(void)
{
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        printf("Cannot find this image's own file: %s.\n", strerror(errno));
        return;
    }
    path[n] = 0;
    char image[4096];
    const char* own = cut_last_component(path);
    snprintf(image, sizeof image, "%s", own ? own : "");
    const char* folder = cut_last_component(path);
    if (!own || !folder || strcmp(folder, "executables") != 0) {
        printf("Not started from a launcher's executables folder, bootname.txt left alone.\n");
        return;
    }
    char boot_file[4096 + 16];
    snprintf(boot_file, sizeof boot_file, "%s/bootname.txt", path);
    char booted[4096];
    if (!read_boot_name(boot_file, booted, sizeof booted)) {
        printf("No %s to remove.\n", boot_file);
        return;
    }
    if (strcmp(booted, image) != 0) {
        printf("%s names another image ('%s'), left as it is.\n", boot_file, booted);
        return;
    }
    if (unlink(boot_file) != 0) {
        printf("Cannot remove %s: %s.\n", boot_file, strerror(errno));
        return;
    }
    printf("Started well: removed %s.\n", boot_file);
}

int main(int argc, char** argv)
{
    printf("Quill Moor demo client started with %d argument%s:\n", argc, argc == 1 ? "" : "s");
    for (int i = 0; i < argc; i++)
        printf("  argv[%d] = '%s'\n", i, argv[i]);
    clear_crash_detection();
    fflush(stdout);
    return 0;
}
